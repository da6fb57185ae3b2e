// Constants of 32-bit ELF as the i386 toolchain writes it, declared once.
#pragma once

#include <cstdint>

#include "debug/stabdefs.h"

namespace tarvok {

// Numbers fixed by the ELF format, compared directly with fields loaded from the object, so none
// may be renumbered.
constexpr std::uint16_t ET_REL = 1;
constexpr std::uint16_t EM_386 = 3;
constexpr std::uint16_t EM_X86_64 = 62;

constexpr std::uint32_t SHT_NULL = 0;
constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint32_t SHT_SYMTAB = 2;
constexpr std::uint32_t SHT_STRTAB = 3;
constexpr std::uint32_t SHT_RELA = 4;
// Occupies no file bytes, so call_frames returns null for such a section before touching its
// contents.
constexpr std::uint32_t SHT_NOBITS = 8;
constexpr std::uint32_t SHT_REL = 9;
constexpr std::uint32_t SHT_DYNSYM = 11;
constexpr std::uint32_t SHT_INIT_ARRAY = 14;
constexpr std::uint32_t SHT_FINI_ARRAY = 15;
constexpr std::uint32_t SHT_PREINIT_ARRAY = 16;
constexpr std::uint32_t SHT_GROUP = 17;

constexpr std::uint32_t GRP_COMDAT = 1;

constexpr std::uint32_t SHF_WRITE = 1;
constexpr std::uint32_t SHF_ALLOC = 2;
constexpr std::uint32_t SHF_EXECINSTR = 4;

constexpr std::uint16_t SHN_UNDEF = 0;
// Indexes from here up are markers, not sections; elf_ordinary_index accepts 1 to 0xFEFF.
constexpr std::uint16_t SHN_LORESERVE = 0xFF00;
constexpr std::uint16_t SHN_ABS = 0xFFF1;
// Here st_value is an alignment, so read_dwarf_relocations uses 0 instead.
constexpr std::uint16_t SHN_COMMON = 0xFFF2;

constexpr std::uint32_t ELF32_EHDR_SIZE = 52;
constexpr std::uint32_t ELF32_SHDR_SIZE = 40;
constexpr std::uint32_t ELF32_SYM_SIZE = 16;
// Two 32-bit words; RELA adds a third for the addend. A 40-byte REL section thus holds 5 entries.
constexpr std::uint32_t ELF32_REL_SIZE = 8;
constexpr std::uint32_t ELF32_RELA_SIZE = 12;

enum symbol_type { SYMT_NOTYPE = 0, SYMT_OBJECT = 1, SYMT_FUNC = 2, SYMT_SECTION = 3, SYMT_FILE = 4 };
// The upper four bits of st_info, above symbol_type: 0x12 is a global function.
enum symbol_bind {
  SYMB_LOCAL = 0,
  SYMB_GLOBAL = 1,
  SYMB_WEAK = 2,
  SYMB_GNU_UNIQUE = 10,
  SYMB_LOPROC = 13,
  SYMB_MIPROC = 14,
  SYMB_HIPROC = 15
};
// The low byte of r_info, below the symbol index: 0x502 is RELT_386_PC32 against symbol 5.
enum relocation_type {
  RELT_386_NONE = 0,
  RELT_386_32 = 1,
  RELT_386_PC32 = 2,
  RELT_386_GOT32 = 3,
  RELT_386_PLT32 = 4,
  RELT_386_COPY = 5,
  RELT_386_GLOB_DAT = 6,
  RELT_386_JMP_SLOT = 7,
  RELT_386_RELATIVE = 8,
  RELT_386_GOTOFF = 9,
  RELT_386_GOTPC = 10,
  RELT_386_16 = 20,
  RELT_386_PC16 = 21,
  RELT_386_8 = 22,
  RELT_386_PC8 = 23,
};

// The name of an i386 relocation type as the ABI spells it ("R_386_GOTOFF"),
// or "type N" for a number the ABI does not define.
const char *relocation_type_name(unsigned type, char (&buf)[16]);


}  // namespace tarvok
