// Constants of the a.out object format and of its stabs entries, declared once.
#pragma once

#include <cstdint>

#include "debug/stabdefs.h"  // the stabs types and N_EXT, N_TEXT, N_DATA, N_BSS

namespace tarvok {

constexpr std::uint16_t OMAGIC = 0x0107;  // relocatable object
constexpr std::uint16_t NMAGIC = 0x0108;
constexpr std::uint16_t ZMAGIC = 0x010B;

constexpr std::uint32_t EXEC_SIZE = 32;           // struct exec
constexpr std::uint32_t NLIST_SIZE = 12;          // struct nlist
constexpr std::uint32_t RELOCATION_INFO_SIZE = 8;  // struct relocation_info

// n_type values of a.out symbols (with the stabs ones of debug/stabdefs.h).
constexpr std::uint8_t N_ABS = 0x02;
constexpr std::uint8_t N_INDR = 0x0A;
constexpr std::uint8_t N_WEAKU = 0x0D;
constexpr std::uint8_t N_WEAKA = 0x0E;
constexpr std::uint8_t N_WEAKT = 0x0F;
constexpr std::uint8_t N_WEAKD = 0x10;
constexpr std::uint8_t N_WEAKB = 0x11;
constexpr std::uint8_t N_SETA = 0x14;
constexpr std::uint8_t N_SETT = 0x16;
constexpr std::uint8_t N_SETD = 0x18;
constexpr std::uint8_t N_SETB = 0x1A;

// OS/2 import and export definitions carried as symbol-table entries.
constexpr std::uint8_t N_IMP1 = 0x69;  // public name of an import
constexpr std::uint8_t N_IMP2 = 0x6B;  // public=module.entry
constexpr std::uint8_t N_EXP = 0x6C;   // exported,ordinal=internal,type

// r_symbolnum of a relocation that is not external: the target section.
constexpr std::uint32_t RELOC_TEXT = N_TEXT;
constexpr std::uint32_t RELOC_DATA = N_DATA;
constexpr std::uint32_t RELOC_BSS = N_BSS;

}  // namespace tarvok
