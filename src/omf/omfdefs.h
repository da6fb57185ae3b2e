// Constants of the Object Module Format, declared once.
#pragma once

#include <cstdint>

namespace tarvok {

enum omf_rectype : int {
  OMFRT_THEADR = 0x80,
  OMFRT_COMENT = 0x88,
  OMFRT_COMENT32 = 0x89,
  OMFRT_MODEND = 0x8A,
  OMFRT_MODEND32 = 0x8B,
  OMFRT_EXTDEF = 0x8C,
  OMFRT_EXTDEF32 = 0x8D,
  OMFRT_TYPDEF = 0x8E,
  OMFRT_TYPDEF32 = 0x8F,
  OMFRT_PUBDEF = 0x90,
  OMFRT_PUBDEF32 = 0x91,
  OMFRT_LINNUM = 0x94,
  OMFRT_LINNUM32 = 0x95,
  OMFRT_LNAMES = 0x96,
  OMFRT_LNAMES32 = 0x97,
  OMFRT_SEGDEF = 0x98,
  OMFRT_SEGDEF32 = 0x99,
  OMFRT_GRPDEF = 0x9A,
  OMFRT_GRPDEF32 = 0x9B,
  OMFRT_FIXUPP = 0x9C,
  OMFRT_FIXUPP32 = 0x9D,
  OMFRT_LEDATA = 0xA0,
  OMFRT_LEDATA32 = 0xA1,
  OMFRT_LIDATA = 0xA2,
  OMFRT_LIDATA32 = 0xA3,
  OMFRT_COMDEF = 0xB0,
  OMFRT_COMDEF32 = 0xB1,
  OMFRT_COMDAT = 0xC2,
  OMFRT_COMDAT32 = 0xC3,
  OMFRT_ALIAS = 0xC6,
  OMFRT_ALIAS32 = 0xC7,
  // Internal: a fixup record whose fixups are still unencoded.
  OMFRT_FIXUPPR = 0xD0,
  OMFRT_FIXUPPR32 = 0xD1,
  OMFRT_USER0 = 0xE0,
  OMFRT_USERF = 0xEF,
  OMFRT_LIBHDR = 0xF0,
  OMFRT_LIBEND = 0xF1,
};

// COMENT attribute bits.
constexpr std::uint8_t CMT_NOPURGE = 0x80;
constexpr std::uint8_t CMT_NOLIST = 0x40;

// COMENT classes written by the converter.
constexpr std::uint8_t CLASS_OMFEXT = 0xA0;  // IMPDEF / EXPDEF
constexpr std::uint8_t CLASS_DEBUG = 0xA1;
constexpr std::uint8_t CLASS_PASS = 0xA2;
constexpr std::uint8_t CLASS_WKEXT = 0xA8;
constexpr std::uint8_t CLASS_TIS = 0xAC;
constexpr std::uint8_t CLASS_DBGPACK = 0xAD;
constexpr std::uint8_t CLASS_IDMDLL = 0xAF;
constexpr std::uint8_t CLASS_DEFLIB = 0x9F;

// FIXUP location types.
constexpr int FIX_LOC_LOBYTE = 0;
constexpr int FIX_LOC_OFFSET16 = 1;
constexpr int FIX_LOC_BASE = 2;
constexpr int FIX_LOC_OFFSET32 = 9;

// Frame and target methods.
constexpr int FRAME_SEG = 0;
constexpr int FRAME_GRP = 1;
constexpr int FRAME_TARGET = 5;
constexpr int TARGET_SEG = 4;  // segment index, no displacement
constexpr int TARGET_EXT = 6;  // external index, no displacement

}  // namespace tarvok
