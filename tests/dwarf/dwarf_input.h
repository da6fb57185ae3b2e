// The DWARF reader's input taken from an ELF object, as the converter will
// hand it over: each debug section's bytes and its R_386_32 relocations,
// resolved to (symbol's section, symbol's value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dwarf/dwarf.h"
#include "elf/elf.h"

namespace tarvok::test {

struct DwarfObject {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<ElfImage> elf;
  DwarfInput input;
  std::uint32_t symtab = 0;
};

inline bool dwarf_sect_by_name(std::string_view name, DwarfSect &out) {
  for (std::size_t i = 0; i < DWARF_SECT_COUNT; i++)
    if (name == dwarf_sect_name(static_cast<DwarfSect>(i))) {
      out = static_cast<DwarfSect>(i);
      return true;
    }
  return false;
}

// Fills obj.input from obj.bytes.  An object may hold several .debug_info
// sections (clang's type units, each in a COMDAT group of its own): the
// reader reads one at a time, and `info` chooses which; returns how many
// there are.
inline std::uint32_t dwarf_input_from_elf(DwarfObject &obj, std::uint32_t info = 0) {
  View image(std::span<const std::uint8_t>(obj.bytes.data(), obj.bytes.size()), "Truncated");
  obj.elf = std::make_unique<ElfImage>(image);
  const ElfImage &img = *obj.elf;
  std::uint32_t infos = 0;
  elf_enum_sections(img, [&](const elf_enum_sections_info &s) {
    DwarfSect d;
    if (dwarf_sect_by_name(s.secname, d) && (d != DwarfSect::info || infos++ == info)) {
      obj.input[d].bytes = img.contents(s.index);
      obj.input[d].index = static_cast<std::int32_t>(s.index);
    }
    if (s.sec->sh_type == SHT_SYMTAB) obj.symtab = s.index;
    return 0;
  });
  elf_enum_relocations(img, [&](const elf_enum_relocations_info &r) {
    DwarfSect d;
    if (!dwarf_sect_by_name(img.section_name(r.sec_ref_index), d)) return 0;
    if (static_cast<std::int32_t>(r.sec_ref_index) != obj.input[d].index) return 0;
    if ((r.rel.r_info & 0xFF) != RELT_386_32 || !r.has_sym) return 0;
    elf32_sym sym = img.symbol(r.symtab_index, r.sym_index);
    DwarfReloc rel;
    rel.offset = r.rel.r_offset;
    rel.target_section = sym.st_shndx == SHN_ABS || sym.st_shndx == SHN_UNDEF ? DWARF_ABS : sym.st_shndx;
    rel.symbol_value = sym.st_value;
    obj.input[d].relocs.push_back(rel);
    return 0;
  });
  return infos;
}

}  // namespace tarvok::test
