/*
 * Reads an ELF32 image and answers questions about its sections, symbols and relocation sections.
 * The constructor checks and loads the section header table, and the other methods find their
 * bytes through those headers, checking each range against the image when it is used. String
 * tables are wrapped on first use and kept for later name lookups. The free functions build on
 * this to walk symbols, check the links of a relocation section, find a section by name and name
 * relocation types.
 */
#include "elf/elf.h"

#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <iterator>

#include "support/diag.h"

namespace tarvok {

ElfImage::ElfImage(View image) : img_(image) {
  if (!img_.contains(0, ELF32_EHDR_SIZE))
    error("Truncated: the ELF header needs %u bytes, the file has %zu", ELF32_EHDR_SIZE, img_.size());
  // These are the fixed field offsets of the ELF32 header. The size check above covers them all,
  // as the last field read ends at byte 52.
  e_type_ = img_.u16(16);
  e_machine_ = img_.u16(18);
  std::uint32_t e_shoff = img_.u32(32);
  std::uint16_t e_shnum = img_.u16(48);
  e_shstrndx_ = img_.u16(50);
  // The whole table must be inside the image before any entry is used.
  if (!img_.contains(e_shoff, std::uint64_t{e_shnum} * ELF32_SHDR_SIZE))
    error("Truncated: the section header table (%u entries of %u bytes at offset 0x%x) runs past the end of the "
          "file (0x%zx bytes)",
          e_shnum, ELF32_SHDR_SIZE, e_shoff, img_.size());
  shdrs_.reserve(e_shnum);
  for (std::uint32_t i = 0; i < e_shnum; i++) {
    std::uint64_t o = e_shoff + std::uint64_t{i} * ELF32_SHDR_SIZE;
    Elf32_Shdr s;
    s.sh_name = img_.u32(o);
    s.sh_type = img_.u32(o + 4);
    s.sh_flags = img_.u32(o + 8);
    s.sh_addr = img_.u32(o + 12);
    s.sh_offset = img_.u32(o + 16);
    s.sh_size = img_.u32(o + 20);
    s.sh_link = img_.u32(o + 24);
    s.sh_info = img_.u32(o + 28);
    s.sh_addralign = img_.u32(o + 32);
    s.sh_entsize = img_.u32(o + 36);
    shdrs_.push_back(s);
  }
  // Checked once here, because section_name passes the index to string_table, which does not check
  // it. An image without sections is let through.
  if (e_shnum > 0 && e_shstrndx_ >= e_shnum) error("Bad section name string table index %u", e_shstrndx_);
  // One empty slot per section. string_table returns references into this vector, so it must not
  // be resized later.
  strtabs_.resize(e_shnum);
}

// The index must be below the section count. The fault text is stored with the table on first use,
// so a table that serves both section and symbol names keeps the message of whoever asked first.
const View &ElfImage::string_table(std::uint32_t index, const char *fault) const {
  std::optional<View> &v = strtabs_[index];
  if (!v) v = View(contents(index).bytes(), fault);
  return *v;
}

// The index is the caller's to check. The section type is not looked at, so the range is sh_offset
// and sh_size even for a type that keeps no bytes in the file.
View ElfImage::contents(std::uint32_t index) const {
  const Elf32_Shdr &s = shdrs_[index];
  if (!img_.contains(s.sh_offset, s.sh_size)) truncated_section(index);
  return img_.sub(s.sh_offset, s.sh_size);
}

// Gives "section 5 (`.text')", or just "section 5" when the name cannot be read. It must not use
// string_table: with a truncated name table that would lead through contents and truncated_section
// back here without end.
std::string ElfImage::section_label(std::uint32_t index) const {
  std::string label = "section " + std::to_string(index);
  // Only a name that can be read without a fault: this names the fault.
  if (e_shstrndx_ >= shdrs_.size()) return label;
  const Elf32_Shdr &t = shdrs_[e_shstrndx_];
  std::uint32_t name = shdrs_[index].sh_name;
  if (!img_.contains(t.sh_offset, t.sh_size) || name >= t.sh_size) return label;
  const auto *p = reinterpret_cast<const char *>(img_.data() + t.sh_offset + name);
  // The search stops at the table's end, so an unterminated name is left out rather than read into
  // the bytes behind it.
  const void *nul = std::memchr(p, 0, t.sh_size - name);
  if (!nul) return label;
  return label + " (`" + std::string(p, static_cast<const char *>(nul)) + "')";
}

// Callers go straight on to use the range after this call, so they rely on error() not returning.
void ElfImage::truncated_section(std::uint32_t index) const {
  const Elf32_Shdr &s = shdrs_[index];
  error("Truncated: %s (0x%x bytes at offset 0x%x) runs past the end of the file (0x%zx bytes)",
        section_label(index).c_str(), s.sh_size, s.sh_offset, img_.size());
}

std::string_view ElfImage::section_name(std::uint32_t index) const {
  return string_table(e_shstrndx_, "Bad section name offset").cstr(shdrs_[index].sh_name);
}

elf32_sym ElfImage::symbol(std::uint32_t symtab, std::uint32_t index) const {
  elf32_sym s;
  read_symbol(symtab, index, s);
  return s;
}

// The entry is checked twice, against the section's size and then against the image. Index 3
// starts at byte 48 and needs a section of at least 64 bytes.
void ElfImage::read_symbol(std::uint32_t symtab, std::uint32_t index, elf32_sym &s) const {
  const Elf32_Shdr &sh = shdrs_[symtab];
  std::uint64_t o = std::uint64_t{index} * ELF32_SYM_SIZE;
  if (o + ELF32_SYM_SIZE > sh.sh_size) img_.fail();
  o += sh.sh_offset;
  // Only this entry has to lie in the image, so the leading entries of a table cut short can still
  // be read.
  if (!img_.contains(o, ELF32_SYM_SIZE)) truncated_section(symtab);
  const std::uint8_t *p = img_.data() + o;  // checked above
  if constexpr (std::endian::native == std::endian::little && sizeof(elf32_sym) == ELF32_SYM_SIZE &&
                offsetof(elf32_sym, st_info) == 12 && offsetof(elf32_sym, st_shndx) == 14) {
    // The entry as it lies, in one move: stored field by field (or in
    // halves), it was read back whole before the stores were done.
    std::memcpy(&s, p, sizeof s);
    return;
  }
  // The same entry field by field, for a host whose byte order or struct layout differs from the
  // file's.
  s.st_name = load_le32(p);
  s.st_value = load_le32(p + 4);
  s.st_size = load_le32(p + 8);
  s.st_info = p[12];
  s.st_other = p[13];
  s.st_shndx = load_le16(p + 14);
}

std::string_view ElfImage::symbol_name(std::uint32_t symtab, const elf32_sym &sym) const {
  std::uint32_t link = shdrs_[symtab].sh_link;
  // Section 0 is the reserved null section and cannot be a string table. The upper bound protects
  // the unchecked index in string_table.
  if (link == 0 || link >= shdrs_.size()) error("Bad string table index %u in symbol table", link);
  return string_table(link, "Bad symbol name offset").cstr(sym.st_name);
}

// Section 0 and symbol 0 are reserved null entries, so both loops start at 1. A nonzero result
// from the callback stops the walk and is returned; 0 means that all symbols were visited.
int elf_enum_symbols_impl(const ElfImage &img, int (*cb)(const elf_enum_symbols_info &, void *), void *data) {
  for (std::uint32_t t = 1; t < img.num_sections(); t++) {
    const Elf32_Shdr &sec = img.section(t);
    if (sec.sh_type != SHT_SYMTAB && sec.sh_type != SHT_DYNSYM) continue;
    std::uint32_t n = img.symbol_count(t);
    for (std::uint32_t i = 1; i < n; i++) {
      // The entry goes straight into the record the callback reads.
      elf_enum_symbols_info info{&img, &sec, t, nullptr, {}, i, {}};
      elf32_sym &sym = info.sym;
      img.read_symbol(t, i, sym);
      // For other index values sec_ref stays null, and the callback must allow for that.
      if (elf_ordinary_index(sym.st_shndx)) {
        if (sym.st_shndx >= img.num_sections()) error("Bad section index %u in symbol %u", sym.st_shndx, i);
        info.sec_ref = &img.section(sym.st_shndx);
      }
      info.symname = img.symbol_name(t, sym);
      if (int r = cb(info, data)) return r;
    }
  }
  return 0;
}

// Returns 0 when the section links to no symbol table. sh_info is checked as well, though not
// returned, so that a caller can use it as a section index afterwards.
std::uint32_t elf_relocation_symtab(const ElfImage &img, const Elf32_Shdr &sec) {
  std::uint32_t symtab = 0;
  if (elf_ordinary_index(sec.sh_link)) {
    if (sec.sh_link >= img.num_sections()) error("Bad symbol table index %u in relocation section", sec.sh_link);
    std::uint32_t t = img.section(sec.sh_link).sh_type;
    if (t != SHT_SYMTAB && t != SHT_DYNSYM) error("Bad symbol table index %u in relocation section", sec.sh_link);
    symtab = sec.sh_link;
  }
  if (sec.sh_info >= img.num_sections()) error("Bad target section index %u in relocation section", sec.sh_info);
  return symtab;
}

void elf_bad_relocation_symbol(std::uint32_t symidx, std::uint32_t index) {
  error("Bad symbol index %u in relocation %u", symidx, index);
}

// Returning 1 ends the walk at the first match. The result 0 can mean "not found" because section
// 0 is the null section.
std::uint32_t elf_get_secidx_by_name(const ElfImage &img, std::string_view name) {
  std::uint32_t found = 0;
  elf_enum_sections(img, [&](const elf_enum_sections_info &info) {
    if (info.secname != name) return 0;
    found = info.index;
    return 1;
  });
  return found;
}

// The position in the table is the type number, so the gaps at 12 and 13 must stay: 2 gives
// R_386_PC32, 12 gives "type 12". In the second case the result points into buf and lives no
// longer than it. The longest text, "type 4294967295", fills the 16 bytes exactly with its NUL.
const char *relocation_type_name(unsigned type, char (&buf)[16]) {
  static constexpr const char *names[] = {
      "R_386_NONE",         "R_386_32",           "R_386_PC32",        "R_386_GOT32",        "R_386_PLT32",
      "R_386_COPY",         "R_386_GLOB_DAT",     "R_386_JMP_SLOT",    "R_386_RELATIVE",     "R_386_GOTOFF",
      "R_386_GOTPC",        "R_386_32PLT",        nullptr,             nullptr,              "R_386_TLS_TPOFF",
      "R_386_TLS_IE",       "R_386_TLS_GOTIE",    "R_386_TLS_LE",      "R_386_TLS_GD",       "R_386_TLS_LDM",
      "R_386_16",           "R_386_PC16",         "R_386_8",           "R_386_PC8",          "R_386_TLS_GD_32",
      "R_386_TLS_GD_PUSH",  "R_386_TLS_GD_CALL",  "R_386_TLS_GD_POP",  "R_386_TLS_LDM_32",   "R_386_TLS_LDM_PUSH",
      "R_386_TLS_LDM_CALL", "R_386_TLS_LDM_POP",  "R_386_TLS_LDO_32",  "R_386_TLS_IE_32",    "R_386_TLS_LE_32",
      "R_386_TLS_DTPMOD32", "R_386_TLS_DTPOFF32", "R_386_TLS_TPOFF32", "R_386_SIZE32",       "R_386_TLS_GOTDESC",
      "R_386_TLS_DESC_CALL", "R_386_TLS_DESC",    "R_386_IRELATIVE",   "R_386_GOT32X",
  };
  if (type < std::size(names) && names[type]) return names[type];
  std::snprintf(buf, sizeof buf, "type %u", type);
  return buf;
}

}  // namespace tarvok
