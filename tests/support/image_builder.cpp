/*
 * Turns short descriptions of test objects into finished byte images: i386 ELF relocatables, a.out
 * objects and ar archives. Calls on a builder only collect parts such as sections, symbols,
 * relocations or members, and build() then lays them out, computes indexes, offsets and sizes, and
 * writes little-endian fields through the byte helpers at the top. Field overrides go in once the
 * image is laid out, and the ImageEdits patches, appended bytes and cut come last, so a test can
 * break a field without disturbing the layout of the others. Offsets queried from the ELF and ar
 * builders describe the last build(), while the a.out ones are computed from the parts as they
 * stand.
 */
#include "support/image_builder.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace tarvok::test {

// ---------------------------------------------------------------------------------
// Byte helpers

void put_u8(Bytes &b, std::uint8_t v) { b.push_back(v); }

void put_u16(Bytes &b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes &b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// src must be a different vector from b, because insert may not take its range from the vector it
// is growing.
void put_bytes(Bytes &b, const Bytes &src) { b.insert(b.end(), src.begin(), src.end()); }

void put_string(Bytes &b, std::string_view s, bool nul) {
  b.insert(b.end(), s.begin(), s.end());
  if (nul) b.push_back(0);
}

namespace {

// Writes the low `width` bytes of v, lowest first, and grows b with zeros when the field reaches
// past the end. Storing 0x1234 with width 2 at offset 3 of a 2-byte vector gives 5 bytes, the last
// three being 00 34 12.
void store_le(Bytes &b, std::size_t offset, std::uint32_t v, int width) {
  if (b.size() < offset + width) b.resize(offset + width, 0);
  for (int i = 0; i < width; ++i) b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t load_le(const Bytes &b, std::size_t offset, int width) {
  // The offset is compared first so that the subtraction cannot wrap; adding offset and width
  // instead could overflow for a huge offset.
  if (offset > b.size() || b.size() - offset < static_cast<std::size_t>(width))
    throw std::out_of_range("load at " + std::to_string(offset) + " outside image of " +
                            std::to_string(b.size()) + " bytes");
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint32_t{b[offset + i]} << (8 * i);
  return v;
}

// Rounds up to a multiple of align, which need not be a power of two: 53 with align 4 gives 56 / 4
// * 4 = 56. An align of 0 or 1 means no alignment, and returning early also avoids dividing by 0.
std::uint32_t align_up(std::uint32_t v, std::uint32_t align) {
  if (align <= 1) return v;
  return (v + align - 1) / align * align;
}

}  // namespace

void store_u8(Bytes &b, std::size_t offset, std::uint8_t v) { store_le(b, offset, v, 1); }
void store_u16(Bytes &b, std::size_t offset, std::uint16_t v) { store_le(b, offset, v, 2); }
void store_u32(Bytes &b, std::size_t offset, std::uint32_t v) { store_le(b, offset, v, 4); }
std::uint8_t load_u8(const Bytes &b, std::size_t offset) {
  return static_cast<std::uint8_t>(load_le(b, offset, 1));
}
std::uint16_t load_u16(const Bytes &b, std::size_t offset) {
  return static_cast<std::uint16_t>(load_le(b, offset, 2));
}
std::uint32_t load_u32(const Bytes &b, std::size_t offset) { return load_le(b, offset, 4); }

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins digits in pairs, high digit first: `pending` holds the first digit of a byte, or -1
// between bytes. Blanks leave it alone, so "0 f" gives the single byte 0x0F just as "0f" does.
// Other characters and an odd number of digits throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  int pending = -1;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c == ' ' || c == '\n' || c == '\t') continue;
    else throw std::invalid_argument("from_hex: bad character in \"" + std::string(hex) + "\"");
    if (pending < 0) {
      pending = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending << 4 | d));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("from_hex: odd number of digits");
  return out;
}

// ---------------------------------------------------------------------------------
// ImageEdits

void ImageEdits::patch(std::size_t offset, const Bytes &bytes) { patches_.emplace_back(offset, bytes); }
void ImageEdits::patch_u8(std::size_t offset, std::uint8_t v) { patch(offset, Bytes{v}); }
void ImageEdits::patch_u16(std::size_t offset, std::uint16_t v) {
  Bytes b;
  put_u16(b, v);
  patch(offset, b);
}
void ImageEdits::patch_u32(std::size_t offset, std::uint32_t v) {
  Bytes b;
  put_u32(b, v);
  patch(offset, b);
}
void ImageEdits::append(const Bytes &bytes) { put_bytes(tail_, bytes); }
// Only the last size given counts, unlike patches and appended bytes, which accumulate.
void ImageEdits::truncate(std::size_t size) { truncate_ = size; }

// With a 10-byte image, a 2-byte patch at 12 grows it to 14 with bytes 10 and 11 zero; 3 appended
// bytes make it 17, and truncate(16) then drops the last of them. Because the cut comes last it
// can remove patched and appended bytes too.
void ImageEdits::apply(Bytes &image) const {
  for (const auto &[offset, bytes] : patches_) {
    if (image.size() < offset + bytes.size()) image.resize(offset + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  put_bytes(image, tail_);
  if (truncate_ && image.size() > *truncate_) image.resize(*truncate_);
}

// ---------------------------------------------------------------------------------
// ElfBuilder

namespace {
constexpr std::uint32_t kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3, kShtRela = 4,
                        kShtNobits = 8, kShtRel = 9;
constexpr std::uint32_t kShfInfoLink = 0x40;
constexpr std::uint8_t kStbLocal = 0, kSttSection = 3;
constexpr std::uint32_t kEhdrSize = 52, kShdrSize = 40;

// A string table that stores each distinct string once; offset 0 is the empty string.
class StringTable {
 public:
  StringTable() : bytes_{0} {}
  // Returns the offset of s, adding it only when it is new. After the leading zero byte, "a" gets
  // 1 and "bc" gets 3; asking for "a" again gives 1. Only whole strings are shared, not common
  // endings.
  std::uint32_t add(const std::string &s) {
    if (s.empty()) return 0;
    auto it = offsets_.find(s);
    if (it != offsets_.end()) return it->second;
    auto off = static_cast<std::uint32_t>(bytes_.size());
    put_string(bytes_, s, true);
    offsets_.emplace(s, off);
    return off;
  }
  const Bytes &bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::map<std::string, std::uint32_t> offsets_;
};
}  // namespace

// The null section takes index 0, so real sections start at 1 and 0 can stand for "no section" in
// stab_index_ and in the locals of build().
ElfBuilder::ElfBuilder() { sections_.push_back(Section{"", 0, 0, 0, 0, 0, 0, {}, 0}); }

// Sections are appended, so indexes already handed out stay valid. References into sections_ do
// not, since push_back may move the elements.
int ElfBuilder::new_section(Section s) {
  sections_.push_back(std::move(s));
  return static_cast<int>(sections_.size()) - 1;
}

int ElfBuilder::add_section(const std::string &name, std::uint32_t sh_type, std::uint32_t sh_flags,
                            const Bytes &bytes, std::uint32_t link, std::uint32_t info,
                            std::uint32_t entsize, std::uint32_t addralign) {
  return new_section(Section{name, sh_type, sh_flags, link, info, entsize, addralign, bytes, 0});
}

int ElfBuilder::add_nobits(const std::string &name, std::uint32_t size, std::uint32_t sh_flags,
                           std::uint32_t addralign) {
  return new_section(Section{name, kShtNobits, sh_flags, 0, 0, 0, addralign, {}, size});
}

void ElfBuilder::set_section_bytes(int index, const Bytes &bytes) { sections_.at(index).bytes = bytes; }

// st_info packs the binding into the high four bits and the type into the low four: bind 1 and
// type 2 give 0x12. The handle is the position in symbols_, which differs from the final table
// index.
ElfBuilder::SymRef ElfBuilder::add_symbol(const std::string &name, std::uint32_t value,
                                          std::uint32_t size, std::uint8_t bind, std::uint8_t type,
                                          std::uint16_t shndx, std::uint8_t other) {
  symbols_.push_back(Symbol{name, value, size, static_cast<std::uint8_t>(bind << 4 | (type & 0xF)),
                            other, shndx, std::nullopt});
  return SymRef{static_cast<int>(symbols_.size()) - 1, 0};
}

ElfBuilder::SymRef ElfBuilder::add_section_symbol(int index) {
  return add_symbol("", 0, 0, kStbLocal, kSttSection, static_cast<std::uint16_t>(index));
}

// Computes the position the symbol gets in build(), where locals precede all others. For symbols
// added as global A, local B, local C, global D, the index of D is 1 for the null entry, plus 2
// locals, plus 1 earlier non-local, so 4. A later local symbol shifts every non-local index, so
// the result is final only when all symbols are in.
std::uint32_t ElfBuilder::symbol_index(SymRef sym) const {
  if (sym.handle < 0) return sym.raw_index;
  auto is_local = [](const Symbol &s) { return (s.info >> 4) == kStbLocal; };
  bool local = is_local(symbols_.at(sym.handle));
  std::uint32_t index = 1;
  if (!local) index += static_cast<std::uint32_t>(std::count_if(symbols_.begin(), symbols_.end(), is_local));
  for (int i = 0; i < sym.handle; ++i)
    if (is_local(symbols_[i]) == local) ++index;
  return index;
}

// The symbol's own name is then not added to .strtab on its account. Needs a handle from
// add_symbol; a raw or none reference has handle -1, which at() rejects.
void ElfBuilder::set_symbol_name_offset(SymRef sym, std::uint32_t st_name) {
  symbols_.at(sym.handle).name_offset = st_name;
}

// Finds the relocation section for this target and kind, or creates it on first use; REL and RELA
// for one target are kept apart. The returned reference points into rels_ and holds only until
// another relocation section is created, so callers push their entry at once.
ElfBuilder::RelSection &ElfBuilder::rel_section(int target, bool rela) {
  for (auto &r : rels_)
    if (sections_[r.index].info == static_cast<std::uint32_t>(target) && r.rela == rela) return r;
  const std::string &tname = sections_.at(target).name;
  // tname refers into sections_, which new_section may reallocate, but the name has been copied
  // into the argument before that happens. The target stored in sh_info is also what the lookup
  // above compares. Entries take 12 bytes with an addend and 8 without.
  int index = new_section(Section{(rela ? ".rela" : ".rel") + tname, rela ? kShtRela : kShtRel, kShfInfoLink, 0,
                                  static_cast<std::uint32_t>(target), rela ? 12u : 8u, 4, {}, 0});
  rels_.push_back(RelSection{index, rela, {}});
  return rels_.back();
}

// The addend of 0 is never written, as a REL entry has no field for it; the addend of such a
// relocation lives in the bytes of the target section.
void ElfBuilder::add_rel(int target_section, std::uint32_t offset, std::uint8_t type, SymRef sym) {
  rel_section(target_section, false).entries.push_back(Reloc{offset, type, sym, 0});
}

void ElfBuilder::add_rela(int target_section, std::uint32_t offset, std::uint8_t type, SymRef sym,
                          std::int32_t addend) {
  rel_section(target_section, true).entries.push_back(Reloc{offset, type, sym, addend});
}

// Returns the offset of s in .stabstr, whose byte 0 is the empty string. Adding "int" gives 1 and
// "char" gives 5; a second "int" finds the entry at 1. The walk compares entry by entry from NUL
// to NUL, so "nt" does not match the tail of "int" and gets its own entry.
std::uint32_t ElfBuilder::stab_string(const std::string &s) {
  if (stabstr_.empty()) stabstr_.push_back(0);
  if (s.empty()) return 0;
  // Equal strings are stored once: search the table for a whole entry.
  for (std::size_t off = 1; off < stabstr_.size();) {
    std::size_t end = off;
    while (end < stabstr_.size() && stabstr_[end] != 0) ++end;
    if (std::string(stabstr_.begin() + static_cast<std::ptrdiff_t>(off),
                    stabstr_.begin() + static_cast<std::ptrdiff_t>(end)) == s)
      return static_cast<std::uint32_t>(off);
    off = end + 1;
  }
  auto off = static_cast<std::uint32_t>(stabstr_.size());
  put_string(stabstr_, s, true);
  return off;
}

// Creates the two sections together, so that .stabstr is always at stab_index_ + 1; the link here
// and the filling in build() depend on that.
void ElfBuilder::ensure_stab_sections() {
  if (stab_index_ != 0) return;
  stab_index_ = new_section(Section{".stab", kShtProgbits, 0, 0, 0, 12, 4, {}, 0});
  new_section(Section{".stabstr", kShtStrtab, 0, 0, 0, 0, 1, {}, 0});
  sections_[stab_index_].link = static_cast<std::uint32_t>(stab_index_ + 1);
}

// Strings enter .stabstr at once but the entries are serialized only in build(), when their number
// and the final string table size are known.
void ElfBuilder::add_stab(const std::string &str, std::uint8_t n_type, std::uint8_t n_other,
                          std::uint16_t n_desc, std::uint32_t n_value) {
  ensure_stab_sections();
  stabs_.push_back(Stab{stab_string(str), n_type, n_other, n_desc, n_value});
}

void ElfBuilder::stab_header(const std::string &file_name) {
  ensure_stab_sections();
  stab_file_strx_ = stab_string(file_name);
}

void ElfBuilder::set_header(Header field, std::uint32_t value) { header_overrides_.emplace_back(field, value); }

void ElfBuilder::set_section_field(int index, Field field, std::uint32_t value) {
  field_overrides_.push_back(FieldOverride{index, "", field, value});
}

// Index -1 marks an override to be resolved by name in build(), so it can name sections that do
// not exist yet, such as .symtab.
void ElfBuilder::set_section_field(const std::string &name, Field field, std::uint32_t value) {
  field_overrides_.push_back(FieldOverride{-1, name, field, value});
}

// The search starts at 1 to pass over the null section, and the first match wins when names
// repeat.
int ElfBuilder::section_index(const std::string &name) const {
  for (std::size_t i = 1; i < sections_.size(); ++i)
    if (sections_[i].name == name) return static_cast<int>(i);
  return -1;
}

std::uint32_t ElfBuilder::section_offset(int index) const { return sections_.at(index).file_offset; }

std::uint32_t ElfBuilder::section_header_offset(int index) const {
  return shoff_ + kShdrSize * static_cast<std::uint32_t>(index);
}

Bytes ElfBuilder::build() {
  // Removes the tables the previous build() appended so that a second call does not add another
  // set. This relies on those tables still being the last entries of sections_.
  sections_.resize(sections_.size() - builtin_sections_);
  builtin_sections_ = 0;

  // 0 means the table is omitted; it then also serves as the value of sh_link and e_shstrndx.
  int symtab = 0, strtab = 0, shstrtab = 0;
  if (!omit_symtab_) {
    symtab = new_section(Section{".symtab", kShtSymtab, 0, 0, 0, 16, 4, {}, 0});
    strtab = new_section(Section{".strtab", kShtStrtab, 0, 0, 0, 0, 1, {}, 0});
    builtin_sections_ += 2;
  }
  if (!omit_shstrtab_) {
    shstrtab = new_section(Section{".shstrtab", kShtStrtab, 0, 0, 0, 0, 1, {}, 0});
    builtin_sections_ += 1;
  }

  if (symtab) {
    StringTable names;
    Bytes table(16, 0);
    // Starts at 1 to count the null entry, so that after both passes it is the index of the first
    // non-local symbol, which ELF wants in the sh_info of a symbol table.
    std::uint32_t locals = 1;
    // Pass 0 writes the locals and pass 1 the rest, each in the order added. symbol_index() counts
    // by the same rule, and the two must change together or relocations will name the wrong
    // symbols.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Symbol &s : symbols_) {
        bool local = (s.info >> 4) == kStbLocal;
        if (local != (pass == 0)) continue;
        if (local) ++locals;
        put_u32(table, s.name_offset ? *s.name_offset : names.add(s.name));
        put_u32(table, s.value);
        put_u32(table, s.size);
        put_u8(table, s.info);
        put_u8(table, s.other);
        put_u16(table, s.shndx);
      }
    }
    sections_[symtab].bytes = std::move(table);
    sections_[symtab].link = static_cast<std::uint32_t>(strtab);
    sections_[symtab].info = locals;
    sections_[strtab].bytes = names.bytes();
  }

  // Relocations are resolved only here because adding a local symbol moves the indexes of
  // non-locals. r_info holds the index above the 8-bit type: index 4 with type 2 gives 0x402.
  for (const RelSection &r : rels_) {
    Bytes b;
    for (const Reloc &e : r.entries) {
      put_u32(b, e.offset);
      put_u32(b, symbol_index(e.sym) << 8 | e.type);
      if (r.rela) put_u32(b, static_cast<std::uint32_t>(e.addend));
    }
    sections_[r.index].bytes = std::move(b);
    sections_[r.index].link = static_cast<std::uint32_t>(symtab);
  }

  if (stab_index_) {
    Bytes b;
    // The header entry counts only the entries behind it, so it is not part of stabs_. The count
    // is stored in 16 bits.
    if (stab_file_strx_) {
      put_u32(b, *stab_file_strx_);
      put_u8(b, 0);
      put_u8(b, 0);
      put_u16(b, static_cast<std::uint16_t>(stabs_.size()));
      put_u32(b, static_cast<std::uint32_t>(stabstr_.size()));
    }
    for (const Stab &s : stabs_) {
      put_u32(b, s.strx);
      put_u8(b, s.type);
      put_u8(b, s.other);
      put_u16(b, s.desc);
      put_u32(b, s.value);
    }
    sections_[stab_index_].bytes = std::move(b);
    sections_[stab_index_ + 1].bytes = stabstr_;
  }

  if (shstrtab) {
    StringTable names;
    // All sections must exist by now, as .shstrtab has to hold every name, its own included. Its
    // size is settled here, before the layout uses it.
    for (Section &s : sections_) s.name_offset = names.add(s.name);
    sections_[shstrtab].bytes = names.bytes();
  }

  // Layout.
  std::uint32_t offset = kEhdrSize;
  // A NOBITS section gets an aligned file offset but does not advance past it, so the next section
  // may start at the same place. Offsets never decrease in index order, which the writing loop
  // needs.
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    Section &s = sections_[i];
    offset = align_up(offset, s.addralign);
    s.file_offset = offset;
    if (s.type != kShtNobits) offset += static_cast<std::uint32_t>(s.bytes.size());
  }
  shoff_ = align_up(offset, 4);

  Bytes image;
  put_bytes(image, Bytes{0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  put_u16(image, 1);  // ET_REL
  put_u16(image, 3);  // EM_386
  put_u32(image, 1);  // EV_CURRENT
  put_u32(image, 0);  // e_entry
  put_u32(image, 0);  // e_phoff
  put_u32(image, shoff_);
  put_u32(image, 0);  // e_flags
  put_u16(image, static_cast<std::uint16_t>(kEhdrSize));
  put_u16(image, 0);  // e_phentsize
  put_u16(image, 0);  // e_phnum
  put_u16(image, static_cast<std::uint16_t>(kShdrSize));
  put_u16(image, static_cast<std::uint16_t>(sections_.size()));
  put_u16(image, static_cast<std::uint16_t>(shstrtab));

  for (std::size_t i = 1; i < sections_.size(); ++i) {
    const Section &s = sections_[i];
    // Fills the alignment gap with zeros; as offsets only go up, the resize never cuts off
    // contents already written.
    image.resize(s.file_offset, 0);
    if (s.type != kShtNobits) put_bytes(image, s.bytes);
  }
  image.resize(shoff_, 0);
  for (const Section &s : sections_) {
    // The null section went through no layout, so its name and offset are written as plain zeros.
    bool null = &s == &sections_[0];
    put_u32(image, null ? 0 : s.name_offset);
    put_u32(image, s.type);
    put_u32(image, s.flags);
    put_u32(image, 0);  // sh_addr
    put_u32(image, null ? 0 : s.file_offset);
    // A NOBITS section has no bytes to measure, so its size comes from the number given to
    // add_nobits().
    put_u32(image, s.type == kShtNobits ? s.nobits_size : static_cast<std::uint32_t>(s.bytes.size()));
    put_u32(image, s.link);
    put_u32(image, s.info);
    put_u32(image, s.addralign);
    put_u32(image, s.entsize);
  }

  // Offset and width of each ELF header field, indexed by the Header enum, so both must keep the
  // same order. For example e_shnum is enumerator 11 and maps to offset 48, width 2; a wider value
  // loses its upper bits.
  static constexpr struct {
    std::uint8_t offset, width;
  } header_layout[] = {{16, 2}, {18, 2}, {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4},
                       {40, 2}, {42, 2}, {44, 2}, {46, 2}, {48, 2}, {50, 2}};
  for (const auto &[field, value] : header_overrides_) {
    const auto &h = header_layout[static_cast<int>(field)];
    store_le(image, h.offset, value, h.width);
  }
  for (const FieldOverride &o : field_overrides_) {
    int index = o.index;
    if (index < 0) {
      index = section_index(o.name);
      if (index < 0) throw std::invalid_argument("ElfBuilder: no section named " + o.name);
    }
    // Every section header field is 4 bytes wide and Field follows their order: sh_size is
    // enumerator 5 and lies 20 bytes into the header. The position comes from the computed shoff_,
    // so overriding e_shoff does not move where these writes land.
    store_le(image, section_header_offset(index) + 4 * static_cast<std::size_t>(o.field), o.value, 4);
  }
  edits_.apply(image);
  return image;
}

// ---------------------------------------------------------------------------------
// ArBuilder

namespace {

// Appends text padded with blanks to exactly width bytes. Text that is too long throws, since it
// would shift every later field of the 60-byte header.
void put_field(Bytes &b, const std::string &text, std::size_t width, const char *what) {
  if (text.size() > width)
    throw std::invalid_argument(std::string("ArBuilder: ") + what + " field \"" + text + "\" longer than " +
                                std::to_string(width));
  put_string(b, text);
  b.insert(b.end(), width - text.size(), ' ');
}

}  // namespace

void ArBuilder::add_member(const std::string &name_field, const Bytes &data, const Header &h) {
  if (name_field.size() > 16) throw std::invalid_argument("ArBuilder: name field longer than 16: " + name_field);
  entries_.push_back(Entry{Kind::member, name_field, data, h});
}

// The reference is the table offset at which the entry is about to start, so it must be taken
// before appending. If the first long name has 20 characters, its entry takes 22 with "/\n": it
// gets "/0" and the next one "/22".
std::string ArBuilder::gnu_long_name(const std::string &name) {
  std::string ref("/");
  ref += std::to_string(gnu_names_.size());
  gnu_names_ += name + "/\n";
  return ref;
}

// Works like the GNU form but with one terminating byte per entry, so after a first name of 20
// characters the next reference is " 21".
std::string ArBuilder::bsd_long_name(const std::string &name) {
  std::string ref(" ");
  ref += std::to_string(bsd_names_.size());
  bsd_names_ += name + "\n";
  return ref;
}

void ArBuilder::add_gnu_member(const std::string &name, const Bytes &data, const Header &h) {
  // The limit is 15 because the closing "/" has to fit into the 16-character field as well.
  add_member(name.size() <= 15 ? name + "/" : gnu_long_name(name), data, h);
}

void ArBuilder::add_bsd_member(const std::string &name, const Bytes &data, const Header &h) {
  add_member(name.size() <= 15 ? name : bsd_long_name(name), data, h);
}

// Repeated calls add to one symbol list and share a single "/" entry. That entry goes to the front
// whenever the call comes, and it does not shift member numbers because only entries of kind
// member are counted.
void ArBuilder::add_gnu_symbol_table(const std::vector<std::pair<std::string, int>> &symbols) {
  gnu_symbols_.insert(gnu_symbols_.end(), symbols.begin(), symbols.end());
  bool present = std::any_of(entries_.begin(), entries_.end(),
                             [](const Entry &e) { return e.kind == Kind::gnu_symtab; });
  if (!present) entries_.insert(entries_.begin(), Entry{Kind::gnu_symtab, "/", {}, {}});
}

void ArBuilder::add_bsd_symdef(const Bytes &data) { add_member("__.SYMDEF", data); }

// Only the position is fixed here. The contents are taken in build(), so names added after this
// call still end up in the table.
void ArBuilder::place_long_names(LongNames form) {
  entries_.push_back(Entry{Kind::long_names, form == LongNames::gnu ? "//" : "ARFILENAMES/", {}, {}, form});
  (form == LongNames::gnu ? gnu_placed_ : bsd_placed_) = true;
}

void ArBuilder::add_raw(const Bytes &bytes) { entries_.push_back(Entry{Kind::raw, "", bytes, {}}); }

Bytes ArBuilder::build() {
  // Works on a copy, so tables inserted automatically do not stay in entries_ and a repeated
  // build() does not insert them twice.
  std::vector<Entry> order = entries_;
  if (!gnu_names_.empty() && !gnu_placed_) {
    auto pos = order.begin();
    // A GNU symbol table has to stay the first member, so the long names go right behind it.
    if (pos != order.end() && pos->kind == Kind::gnu_symtab) ++pos;
    order.insert(pos, Entry{Kind::long_names, "//", {}, {}, LongNames::gnu});
  }
  if (!bsd_names_.empty() && !bsd_placed_) {
    auto pos = order.begin();
    if (pos != order.end() && pos->kind == Kind::member && pos->name_field == "__.SYMDEF") ++pos;
    order.insert(pos, Entry{Kind::long_names, "ARFILENAMES/", {}, {}, LongNames::bsd});
  }
  for (Entry &e : order) {
    if (e.kind == Kind::long_names) e.data = to_bytes(e.form == LongNames::gnu ? gnu_names_ : bsd_names_);
    if (e.kind == Kind::gnu_symtab) {
      e.data.clear();
      put_u32(e.data, 0);
      // Reserves the count and one 4-byte offset per symbol. The values depend on where the
      // members land, which in turn depends on the size of this table, so the size is fixed first
      // and the values are written in the output loop.
      e.data.resize(4 + 4 * gnu_symbols_.size(), 0);  // offsets filled in below
      for (const auto &s : gnu_symbols_) put_string(e.data, s.first, true);
    }
  }

  // Offsets of every entry's header.
  std::vector<std::size_t> offsets;
  member_offsets_.clear();
  // Members begin behind the 8-byte magic. A first member with 5 data bytes has its header at 8
  // and ends at 8 + 60 + 5 = 73, so with the pad byte the next header is at 74.
  std::size_t pos = 8;
  for (const Entry &e : order) {
    offsets.push_back(pos);
    // Raw bytes get neither header nor padding and do not count as a member. The output loop
    // treats them alike; any difference between the two loops would make the recorded offsets
    // wrong.
    if (e.kind == Kind::raw) {
      pos += e.data.size();
      continue;
    }
    if (e.kind == Kind::member) member_offsets_.push_back(pos);
    pos += 60 + e.data.size();
    if (pos % 2 && e.header.pad) ++pos;
  }

  Bytes out = to_bytes("!<arch>\n");
  for (Entry &e : order) {
    if (e.kind == Kind::raw) {
      put_bytes(out, e.data);
      continue;
    }
    if (e.kind == Kind::gnu_symtab) {
      // The symbol table is big-endian, unlike what the put_ and store_ helpers write, so the
      // bytes are placed by hand, highest first.
      auto be32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) e.data[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
      };
      be32(0, static_cast<std::uint32_t>(gnu_symbols_.size()));
      // Each symbol gets the header offset of its member. A member number out of range makes at()
      // throw.
      for (std::size_t i = 0; i < gnu_symbols_.size(); ++i)
        be32(4 + 4 * i, static_cast<std::uint32_t>(member_offsets_.at(gnu_symbols_[i].second)));
    }
    const Header &h = e.header;
    put_field(out, e.name_field, 16, "name");
    put_field(out, h.date.value_or("0"), 12, "date");
    put_field(out, h.uid.value_or("0"), 6, "uid");
    put_field(out, h.gid.value_or("0"), 6, "gid");
    put_field(out, h.mode.value_or("644"), 8, "mode");
    // An overridden size changes only the text of the field; the data is written in full and the
    // layout still follows its real length.
    put_field(out, h.size.value_or(std::to_string(e.data.size())), 10, "size");
    put_field(out, h.fmag.value_or("`\n"), 2, "fmag");
    put_bytes(out, e.data);
    if (out.size() % 2 && h.pad) out.push_back('\n');
  }
  edits_.apply(out);
  return out;
}

// ---------------------------------------------------------------------------------
// AoutBuilder

std::uint32_t AoutBuilder::reloc_word(const Reloc &r) {
  // Packs the fields from bit 0 up: 24 bits of symbol number, 1 of pcrel, 2 of length, 1 of
  // external and 4 of pad. Symbol 5 with pcrel, length 2 and external gives 0x0D000005. Values too
  // wide are masked so they cannot spill into neighbouring fields.
  return (r.symbolnum & 0xFFFFFF) | std::uint32_t{r.pcrel} << 24 | std::uint32_t{r.length & 3u} << 25 |
         std::uint32_t{r.external} << 27 | std::uint32_t{r.pad & 0xFu} << 28;
}

// strings_ begins with 4 bytes kept for the size word, so the first string gets offset 4 and an
// offset of 0 can mean "no name".
std::uint32_t AoutBuilder::add_string(const std::string &s) {
  auto off = static_cast<std::uint32_t>(strings_.size());
  put_string(strings_, s, true);
  return off;
}

int AoutBuilder::add_symbol(const std::string &name, std::uint8_t n_type, std::uint8_t n_other,
                            std::int16_t n_desc, std::uint32_t n_value) {
  return add_symbol_strx(name.empty() ? 0 : add_string(name), n_type, n_other, n_desc, n_value);
}

int AoutBuilder::add_symbol_strx(std::uint32_t n_strx, std::uint8_t n_type, std::uint8_t n_other,
                                 std::int16_t n_desc, std::uint32_t n_value) {
  syms_.push_back(Nlist{n_strx, n_type, n_other, n_desc, n_value});
  return static_cast<int>(syms_.size()) - 1;
}

void AoutBuilder::set_header(Header field, std::uint32_t value) { header_overrides_.emplace_back(field, value); }

// Each offset builds on the one before, following the order in which build() writes the parts,
// with no alignment between them. With 10 bytes of text, 6 of data and one text relocation, data
// is at 42, text relocations at 48 and data relocations at 56. Adding to an earlier part moves all
// later offsets.
std::uint32_t AoutBuilder::data_offset() const { return 32 + static_cast<std::uint32_t>(text_.size()); }
std::uint32_t AoutBuilder::trel_offset() const { return data_offset() + static_cast<std::uint32_t>(data_.size()); }
std::uint32_t AoutBuilder::drel_offset() const { return trel_offset() + 8 * static_cast<std::uint32_t>(trel_.size()); }
std::uint32_t AoutBuilder::sym_offset() const { return drel_offset() + 8 * static_cast<std::uint32_t>(drel_.size()); }
std::uint32_t AoutBuilder::str_offset() const { return sym_offset() + 12 * static_cast<std::uint32_t>(syms_.size()); }

Bytes AoutBuilder::build() const {
  Bytes image;
  put_u32(image, 0x0107);
  put_u32(image, static_cast<std::uint32_t>(text_.size()));
  put_u32(image, static_cast<std::uint32_t>(data_.size()));
  put_u32(image, bss_);
  put_u32(image, 12 * static_cast<std::uint32_t>(syms_.size()));
  put_u32(image, entry_);
  put_u32(image, 8 * static_cast<std::uint32_t>(trel_.size()));
  put_u32(image, 8 * static_cast<std::uint32_t>(drel_.size()));
  put_bytes(image, text_);
  put_bytes(image, data_);
  for (const auto *table : {&trel_, &drel_}) {
    for (const Reloc &r : *table) {
      put_u32(image, static_cast<std::uint32_t>(r.address));
      put_u32(image, reloc_word(r));
    }
  }
  for (const Nlist &n : syms_) {
    put_u32(image, n.strx);
    put_u8(image, n.type);
    put_u8(image, n.other);
    // The cast keeps the bit pattern of a negative n_desc: -1 is written as 0xFFFF.
    put_u16(image, static_cast<std::uint16_t>(n.desc));
    put_u32(image, n.value);
  }
  if (!omit_strings_) {
    // The size word is filled in on a copy, which keeps build() const. The size includes the word
    // itself, so a table without strings says 4.
    Bytes strings = strings_;
    store_u32(strings, 0, strsize_override_.value_or(static_cast<std::uint32_t>(strings.size())));
    put_bytes(image, strings);
  }
  // The exec header is eight 4-byte words in the order of the Header enum, so a_syms, enumerator
  // 4, is at offset 16. Only the word changes; the parts stay where the real sizes put them.
  for (const auto &[field, value] : header_overrides_) store_u32(image, 4 * static_cast<std::size_t>(field), value);
  edits_.apply(image);
  return image;
}

}  // namespace tarvok::test
