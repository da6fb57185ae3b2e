// Read-only access to a 32-bit little-endian ELF relocatable image held in
// memory.  Every field is loaded through the checked view; section indexes,
// string offsets, symbol indexes and table extents are validated before the
// walks hand them out, so a hostile image ends in error(), never in a read
// outside the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf/elfdefs.h"
#include "support/view.h"

namespace tarvok {

struct Elf32_Shdr {
  std::uint32_t sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign,
      sh_entsize;
};

struct elf32_sym {
  std::uint32_t st_name, st_value, st_size;
  std::uint8_t st_info, st_other;
  std::uint16_t st_shndx;
};

struct elf32_rela {
  std::uint32_t r_offset, r_info;
  std::int32_t r_addend;  // only for SHT_RELA entries
};

class ElfImage {
 public:
  explicit ElfImage(View image);

  const View &image() const { return img_; }
  std::uint16_t e_type() const { return e_type_; }
  std::uint16_t e_machine() const { return e_machine_; }
  std::uint32_t num_sections() const { return static_cast<std::uint32_t>(shdrs_.size()); }
  const Elf32_Shdr &section(std::uint32_t index) const { return shdrs_[index]; }
  std::string_view section_name(std::uint32_t index) const;
  // The section's bytes; "Truncated" when they lie outside the image.
  View contents(std::uint32_t index) const;
  // "section N (`name')" for messages, the name left out when it cannot be read.
  std::string section_label(std::uint32_t index) const;
  // The section's bytes run past the end of the file.
  [[noreturn]] void truncated_section(std::uint32_t index) const;

  // A symbol table's entries and their string table.
  std::uint32_t symbol_count(std::uint32_t symtab) const { return shdrs_[symtab].sh_size / ELF32_SYM_SIZE; }
  elf32_sym symbol(std::uint32_t symtab, std::uint32_t index) const;
  void read_symbol(std::uint32_t symtab, std::uint32_t index, elf32_sym &out) const;
  std::string_view symbol_name(std::uint32_t symtab, const elf32_sym &sym) const;

 private:
  const View &string_table(std::uint32_t index, const char *fault) const;

  View img_;
  std::uint16_t e_type_ = 0, e_machine_ = 0, e_shstrndx_ = 0;
  // String tables by section index, made on first use.
  mutable std::vector<std::optional<View>> strtabs_;
  std::vector<Elf32_Shdr> shdrs_;
};

// True for an ordinary section index (not SHN_UNDEF, not reserved).
inline bool elf_ordinary_index(std::uint32_t idx) { return idx >= 1 && idx < SHN_LORESERVE; }

struct elf_enum_sections_info {
  const ElfImage *hdr;
  const Elf32_Shdr *sec;
  std::uint32_t index;
  std::string_view secname;
};

struct elf_enum_symbols_info {
  const ElfImage *hdr;
  const Elf32_Shdr *sec;      // the symbol table
  std::uint32_t sec_index;    // its section index
  const Elf32_Shdr *sec_ref;  // the section named by st_shndx, or null
  elf32_sym sym;
  std::uint32_t index;
  std::string_view symname;
};

struct elf_enum_relocations_info {
  const ElfImage *hdr;
  const Elf32_Shdr *sec;        // the relocation section
  std::uint32_t sec_index;
  const Elf32_Shdr *sec_ref;    // the section the relocations apply to
  std::uint32_t sec_ref_index;
  bool has_sym;                 // a symbol entry is named
  std::uint32_t symtab_index;   // the symbol table, when has_sym
  std::uint32_t sym_index;      // entry index in that table, when has_sym
  elf32_rela rel;
  std::uint32_t index;
  int is_rela;
};

template <class Fn>
int elf_enum_sections(const ElfImage &img, Fn &&fn) {
  for (std::uint32_t i = 1; i < img.num_sections(); i++) {
    elf_enum_sections_info info{&img, &img.section(i), i, img.section_name(i)};
    if (int r = fn(info)) return r;
  }
  return 0;
}

int elf_enum_symbols_impl(const ElfImage &img, int (*cb)(const elf_enum_symbols_info &, void *), void *data);
// A relocation table's header, checked: the symbol table it names (0 for
// none).  Defined out of line; the walk over the entries is in the header,
// so that the caller's step is compiled into it.
std::uint32_t elf_relocation_symtab(const ElfImage &img, const Elf32_Shdr &sec);
[[noreturn]] void elf_bad_relocation_symbol(std::uint32_t symidx, std::uint32_t index);

template <class Fn>
int elf_enum_symbols(const ElfImage &img, Fn &&fn) {
  return elf_enum_symbols_impl(
      img, [](const elf_enum_symbols_info &info, void *d) { return (*static_cast<Fn *>(d))(info); }, &fn);
}

// With `wanted`, the entries of a table are enumerated only when its
// target section's flag is set; every table's header is checked anyway.
template <class Fn>
int elf_enum_relocations(const ElfImage &img, Fn &&fn, const std::vector<bool> *wanted = nullptr) {
  for (std::uint32_t s = 1; s < img.num_sections(); s++) {
    const Elf32_Shdr &sec = img.section(s);
    if (sec.sh_type != SHT_RELA && sec.sh_type != SHT_REL) continue;
    const bool rela = sec.sh_type == SHT_RELA;
    const std::uint32_t symtab = elf_relocation_symtab(img, sec);
    const View entries = img.contents(s);
    if (wanted && (sec.sh_info >= wanted->size() || !(*wanted)[sec.sh_info])) continue;
    const std::uint32_t stride = rela ? ELF32_RELA_SIZE : ELF32_REL_SIZE;
    const std::uint32_t n = sec.sh_size / stride;
    const std::uint32_t nsyms = symtab ? img.symbol_count(symtab) : 0;
    elf_enum_relocations_info info{};
    info.hdr = &img;
    info.sec = &sec;
    info.sec_index = s;
    info.sec_ref = &img.section(sec.sh_info);
    info.sec_ref_index = sec.sh_info;
    info.is_rela = rela;
    // All n entries lie in the section's contents, checked as a whole.
    const std::uint8_t *e = n ? entries.at(0, std::uint64_t{n} * stride) : nullptr;
    for (std::uint32_t i = 0; i < n; i++, e += stride) {
      info.rel.r_offset = load_le32(e);
      info.rel.r_info = load_le32(e + 4);
      info.rel.r_addend = rela ? static_cast<std::int32_t>(load_le32(e + 8)) : 0;
      info.index = i;
      const std::uint32_t symidx = info.rel.r_info >> 8;
      info.has_sym = symidx != 0 && symtab;
      info.symtab_index = info.has_sym ? symtab : 0;
      info.sym_index = info.has_sym ? symidx : 0;
      if (info.has_sym && symidx >= nsyms) elf_bad_relocation_symbol(symidx, i);
      if (int r = fn(static_cast<const elf_enum_relocations_info &>(info))) return r;
    }
  }
  return 0;
}

std::uint32_t elf_get_secidx_by_name(const ElfImage &img, std::string_view name);

}  // namespace tarvok
