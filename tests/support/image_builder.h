// Builders for test inputs: i386 ELF relocatable objects, a.out OMAGIC objects and
// ar archives, each stated in a few lines, with raw overrides for hostile images.
// They are written from the file formats alone and share no code with the converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian stores and loads on a byte vector. put_* appends; store_* overwrites
// (and grows the vector when the offset lies behind its end); load_* throws
// std::out_of_range when the field does not lie within the vector.
void put_u8(Bytes &b, std::uint8_t v);
void put_u16(Bytes &b, std::uint16_t v);
void put_u32(Bytes &b, std::uint32_t v);
void put_bytes(Bytes &b, const Bytes &src);
void put_string(Bytes &b, std::string_view s, bool nul = false);
void store_u8(Bytes &b, std::size_t offset, std::uint8_t v);
void store_u16(Bytes &b, std::size_t offset, std::uint16_t v);
void store_u32(Bytes &b, std::size_t offset, std::uint32_t v);
std::uint8_t load_u8(const Bytes &b, std::size_t offset);
std::uint16_t load_u16(const Bytes &b, std::size_t offset);
std::uint32_t load_u32(const Bytes &b, std::size_t offset);
// The bytes of a string, without a terminating NUL.
Bytes to_bytes(std::string_view s);
// Bytes from hex text such as "0f 1e 2d"; blanks are ignored.
Bytes from_hex(std::string_view hex);

// Edits applied to a finished image, in this order: patches (each in the order it was
// given; a patch behind the end grows the image with zero bytes), appended bytes,
// truncation.
class ImageEdits {
 public:
  void patch(std::size_t offset, const Bytes &bytes);
  void patch_u8(std::size_t offset, std::uint8_t v);
  void patch_u16(std::size_t offset, std::uint16_t v);
  void patch_u32(std::size_t offset, std::uint32_t v);
  void append(const Bytes &bytes);
  // Cuts the image to `size` bytes (no effect when it is not longer).
  void truncate(std::size_t size);
  void apply(Bytes &image) const;

 private:
  std::vector<std::pair<std::size_t, Bytes>> patches_;
  Bytes tail_;
  std::optional<std::size_t> truncate_;
};

// ---------------------------------------------------------------------------------
// ElfBuilder: a 32-bit little-endian i386 relocatable (ET_REL, EM_386) image.
//
// Section indexes: 0 is the null section. Every section gets the next index at the
// moment it is created, never changed later: add_section/add_nobits create one; the
// first add_rel (add_rela) aimed at a section creates ".rel<name>" (".rela<name>",
// SHT_REL/SHT_RELA, SHF_INFO_LINK, sh_link = .symtab, sh_info = the target); the first
// add_stab or stab_header creates ".stab" and ".stabstr" (in that order, .stab's
// sh_link = .stabstr; add_rel on stab_section() gives ".rel.stab"). build() then
// appends ".symtab" (sh_link = .strtab, sh_info = first non-local index), ".strtab" and
// ".shstrtab", each unless omitted. section_index(name) tells any index after build().
//
// Symbol indexes: entry 0 is the null symbol; then every STB_LOCAL symbol in the order
// added, then every other symbol in the order added. add_symbol returns a handle;
// symbol_index(handle) gives its index in the table as it stands (final once the last
// symbol has been added). Relocations name symbols by handle and are resolved at
// build(); SymRef::raw(i) puts index i into r_info unchanged.
//
// File layout: ELF header (52 bytes), then the contents of sections 1.. in index order,
// each at an offset aligned to its sh_addralign (SHT_NOBITS occupy no bytes), then the
// section header table at the next multiple of 4. build() may be called repeatedly;
// each call lays the image out anew and applies the overrides and edits.
class ElfBuilder {
 public:
  struct SymRef {
    int handle = -1;           // from add_symbol, or -1
    std::uint32_t raw_index = 0;  // used when handle is -1
    static SymRef none() { return {}; }
    static SymRef raw(std::uint32_t index) { return {-1, index}; }
  };

  enum class Header { e_type, e_machine, e_version, e_entry, e_phoff, e_shoff, e_flags,
                      e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx };
  enum class Field { sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link,
                     sh_info, sh_addralign, sh_entsize };

  ElfBuilder();

  int add_section(const std::string &name, std::uint32_t sh_type, std::uint32_t sh_flags,
                  const Bytes &bytes, std::uint32_t link = 0, std::uint32_t info = 0,
                  std::uint32_t entsize = 0, std::uint32_t addralign = 4);
  // A SHT_NOBITS section of `size` bytes (default flags: SHF_WRITE | SHF_ALLOC).
  int add_nobits(const std::string &name, std::uint32_t size, std::uint32_t sh_flags = 3,
                 std::uint32_t addralign = 4);
  // Replaces the contents of a section created by add_section.
  void set_section_bytes(int index, const Bytes &bytes);

  SymRef add_symbol(const std::string &name, std::uint32_t value, std::uint32_t size,
                    std::uint8_t bind, std::uint8_t type, std::uint16_t shndx,
                    std::uint8_t other = 0);
  // An STT_SECTION local symbol without a name for section `index`.
  SymRef add_section_symbol(int index);
  // Index of a symbol in the table (0 for SymRef::none(), the raw index for raw refs).
  std::uint32_t symbol_index(SymRef sym) const;
  // Gives one symbol an st_name of its own choosing (e.g. outside .strtab).
  void set_symbol_name_offset(SymRef sym, std::uint32_t st_name);

  void add_rel(int target_section, std::uint32_t offset, std::uint8_t type, SymRef sym);
  void add_rela(int target_section, std::uint32_t offset, std::uint8_t type, SymRef sym,
                std::int32_t addend);

  // One 12-byte .stab entry; `str` goes into .stabstr (offset 0, the empty string, when
  // `str` is empty; equal strings are stored once). With stab_header(), entry 0 is the
  // header entry gas writes: n_strx of `file_name`, n_type 0, n_desc = number of the
  // other entries, n_value = size of .stabstr. Either call creates the two sections.
  void add_stab(const std::string &str, std::uint8_t n_type, std::uint8_t n_other,
                std::uint16_t n_desc, std::uint32_t n_value);
  void stab_header(const std::string &file_name);
  int stab_section() const { return stab_index_; }  // 0 before the first add_stab

  void omit_symtab() { omit_symtab_ = true; }      // no .symtab and .strtab
  void omit_shstrtab() { omit_shstrtab_ = true; }  // no .shstrtab; e_shstrndx 0

  // Overrides applied after layout. A section is named by index, or by name (the first
  // section of that name in index order, resolved at build(); an unknown name throws).
  void set_header(Header field, std::uint32_t value);
  void set_section_field(int index, Field field, std::uint32_t value);
  void set_section_field(const std::string &name, Field field, std::uint32_t value);
  ImageEdits &edits() { return edits_; }

  Bytes build();

  // Layout of the last build() (before edits): index of a section by name (-1 if
  // none), file offset of a section's contents and of its header, number of sections.
  int section_index(const std::string &name) const;
  std::uint32_t section_offset(int index) const;
  std::uint32_t section_header_offset(int index) const;
  int section_count() const { return static_cast<int>(sections_.size()); }

 private:
  struct Section {
    std::string name;
    std::uint32_t type, flags, link, info, entsize, addralign;
    Bytes bytes;
    std::uint32_t nobits_size = 0;
    // filled at build
    std::uint32_t name_offset = 0, file_offset = 0;
  };
  struct Symbol {
    std::string name;
    std::uint32_t value, size;
    std::uint8_t info, other;
    std::uint16_t shndx;
    std::optional<std::uint32_t> name_offset;
  };
  struct Reloc {
    std::uint32_t offset;
    std::uint8_t type;
    SymRef sym;
    std::int32_t addend;
  };
  struct RelSection {
    int index;
    bool rela;
    std::vector<Reloc> entries;
  };
  struct Stab {
    std::uint32_t strx;
    std::uint8_t type, other;
    std::uint16_t desc;
    std::uint32_t value;
  };

  int new_section(Section s);
  RelSection &rel_section(int target, bool rela);
  std::uint32_t stab_string(const std::string &s);
  void ensure_stab_sections();

  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<RelSection> rels_;
  std::vector<Stab> stabs_;
  Bytes stabstr_;
  std::optional<std::uint32_t> stab_file_strx_;
  int stab_index_ = 0;
  std::size_t builtin_sections_ = 0;  // how many of sections_ were added by build()
  bool omit_symtab_ = false, omit_shstrtab_ = false;
  std::vector<std::pair<Header, std::uint32_t>> header_overrides_;
  struct FieldOverride {
    int index;
    std::string name;
    Field field;
    std::uint32_t value;
  };
  std::vector<FieldOverride> field_overrides_;
  std::uint32_t shoff_ = 0;
  ImageEdits edits_;
};

// ---------------------------------------------------------------------------------
// ArBuilder: an ar archive, "!<arch>\n" followed by members in the order added, each a
// 60-byte header and its data, the next header at the next even offset (a "\n" pad byte
// behind odd-sized data).
//
// GNU form: add_gnu_symbol_table() puts a "/" member first (big-endian count, offsets of
// the member headers, NUL-terminated names); add_gnu_member() writes "name/" for names
// of up to 15 characters, otherwise "/NNN" referring to the "//" long-name table
// (entries "name/\n"), which sits right behind the symbol table (or first).
// BSD form: add_bsd_symdef() adds a "__.SYMDEF" member; add_bsd_member() writes
// names of up to 15 characters as they are, longer ones as " NNN" (a blank and the
// decimal offset) into the "ARFILENAMES/" table (entries ended by "\n"), which sits
// right behind a leading "__.SYMDEF" (or first).
// place_long_names() puts the long-name table of that form at the current position
// instead. A long-name table is written only when some name went into it or it was
// placed explicitly.
// Raw header fields of one member; unset ones get their normal values (date, uid, gid
// "0", mode "644", size: the data size, fmag "`\n"). Texts longer than the field throw.
struct ArHeader {
  std::optional<std::string> date{}, uid{}, gid{}, mode{}, size{}, fmag{};
  bool pad = true;  // add the pad byte behind odd-sized data
};

class ArBuilder {
 public:
  using Header = ArHeader;

  // `name_field` is written verbatim, padded with blanks to 16 characters (longer
  // text throws).
  void add_member(const std::string &name_field, const Bytes &data, const Header &h = {});
  void add_gnu_member(const std::string &name, const Bytes &data, const Header &h = {});
  void add_bsd_member(const std::string &name, const Bytes &data, const Header &h = {});
  // Symbols for the "/" member: name and the index of the member it lives in. Members
  // are counted from 0 in the order added by add_member, add_gnu_member,
  // add_bsd_member and add_bsd_symdef (symbol and long-name tables and raw bytes are
  // not counted).
  void add_gnu_symbol_table(const std::vector<std::pair<std::string, int>> &symbols);
  void add_bsd_symdef(const Bytes &data = Bytes(8, 0));
  enum class LongNames { gnu, bsd };
  void place_long_names(LongNames form);
  // Raw bytes at the current position (e.g. a header cut short at the end of file).
  void add_raw(const Bytes &bytes);
  ImageEdits &edits() { return edits_; }

  Bytes build();
  // After build(): file offset of the header of member `i` (counted as for
  // add_gnu_symbol_table).
  std::size_t member_offset(int i) const { return member_offsets_.at(i); }

 private:
  enum class Kind { member, gnu_symtab, long_names, raw };
  struct Entry {
    Kind kind;
    std::string name_field;
    Bytes data;
    Header header;
    LongNames form = LongNames::gnu;
  };
  std::string gnu_long_name(const std::string &name);
  std::string bsd_long_name(const std::string &name);

  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, int>> gnu_symbols_;
  std::string gnu_names_, bsd_names_;
  bool gnu_placed_ = false, bsd_placed_ = false;
  std::vector<std::size_t> member_offsets_;
  ImageEdits edits_;
};

// ---------------------------------------------------------------------------------
// AoutBuilder: an a.out OMAGIC (0x0107) relocatable image: the 32-byte exec header, text,
// data, text relocations, data relocations, symbol table (12-byte nlist), string table
// (its first 4 bytes hold its size including those 4 bytes; strings from offset 4).
// The header fields are computed from the parts; set_header() overrides any of them.
class AoutBuilder {
 public:
  enum class Header { a_info, a_text, a_data, a_bss, a_syms, a_entry, a_trsize, a_drsize };
  struct Reloc {
    std::int32_t address = 0;
    std::uint32_t symbolnum = 0;  // 24 bits
    bool pcrel = false;
    std::uint8_t length = 2;      // 2 bits: field of 1 << length bytes
    bool external = false;
    std::uint8_t pad = 0;         // 4 bits
  };
  // The second word of a relocation_info entry.
  static std::uint32_t reloc_word(const Reloc &r);

  void set_text(const Bytes &b) { text_ = b; }
  void set_data(const Bytes &b) { data_ = b; }
  void set_bss(std::uint32_t size) { bss_ = size; }
  void set_entry(std::uint32_t entry) { entry_ = entry; }
  void add_text_reloc(const Reloc &r) { trel_.push_back(r); }
  void add_data_reloc(const Reloc &r) { drel_.push_back(r); }

  // Appends `s` and its NUL to the string table (no sharing) and returns its offset.
  std::uint32_t add_string(const std::string &s);
  // Adds an nlist entry and returns its index. A non-empty name is added with
  // add_string; an empty one gets n_strx 0.
  int add_symbol(const std::string &name, std::uint8_t n_type, std::uint8_t n_other,
                 std::int16_t n_desc, std::uint32_t n_value);
  int add_symbol_strx(std::uint32_t n_strx, std::uint8_t n_type, std::uint8_t n_other,
                      std::int16_t n_desc, std::uint32_t n_value);

  void set_header(Header field, std::uint32_t value);
  // Value written into the string table's size word instead of its real size.
  void set_string_table_size(std::uint32_t value) { strsize_override_ = value; }
  void omit_string_table() { omit_strings_ = true; }  // not even the size word
  ImageEdits &edits() { return edits_; }

  Bytes build() const;
  // Offsets in the image (from the parts, not from overrides).
  std::uint32_t text_offset() const { return 32; }
  std::uint32_t data_offset() const;
  std::uint32_t trel_offset() const;
  std::uint32_t drel_offset() const;
  std::uint32_t sym_offset() const;
  std::uint32_t str_offset() const;

 private:
  Bytes text_, data_;
  std::uint32_t bss_ = 0, entry_ = 0;
  std::vector<Reloc> trel_, drel_;
  struct Nlist {
    std::uint32_t strx;
    std::uint8_t type, other;
    std::int16_t desc;
    std::uint32_t value;
  };
  std::vector<Nlist> syms_;
  Bytes strings_ = Bytes(4, 0);
  std::vector<std::pair<Header, std::uint32_t>> header_overrides_;
  std::optional<std::uint32_t> strsize_override_;
  bool omit_strings_ = false;
  ImageEdits edits_;
};

}  // namespace tarvok::test
