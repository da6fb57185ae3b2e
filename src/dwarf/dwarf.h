// A reader of the DWARF debugging information (versions 2 to 5, 32-bit
// DWARF, 4-byte addresses) of one i386 relocatable object.
//
// The input is a set of debug sections, each a checked view of its bytes
// plus its R_386_32 relocations, already resolved by the caller into
// (target section, symbol value); the stored addend is taken from the field
// itself, as ELF REL relocations keep it.  The reader knows nothing of ELF:
// it applies the relocations while it reads, so an address comes out as
// (section index, offset) and an offset into a debug section as a plain
// number.
//
// Everything is read through the checked views.  A fault in the input ends
// in error() ("DWARF .debug_info offset 0x1c: ..."), never in a read
// outside a section, a loop without end, or an allocation out of proportion
// to the input.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dwarf/dwarfdefs.h"
#include "support/bigalloc.h"
#include "support/budget.h"
#include "support/view.h"

namespace tarvok {

// The debug sections the reader takes (.debug_aranges is not needed).
enum class DwarfSect : std::uint8_t {
  info, abbrev, line, str, line_str, str_offsets, addr, ranges, rnglists, loc, loclists, count
};
inline constexpr std::size_t DWARF_SECT_COUNT = static_cast<std::size_t>(DwarfSect::count);
// ".debug_info" and so on.
const char *dwarf_sect_name(DwarfSect s);

// A section index that stands for "no section": an absolute value.
inline constexpr std::int32_t DWARF_ABS = -1;
// Below it, the indexes that stand for a symbol without a section (a
// common or undefined variable): the front end numbers such symbols from
// 0 and hands -2 - n to the reader, and the offset counts from the symbol.
inline constexpr std::int32_t DWARF_SYMBOL_REF = -2;
inline constexpr std::int32_t dwarf_symbol_ref(std::uint32_t n) { return DWARF_SYMBOL_REF - static_cast<std::int32_t>(n); }
inline constexpr bool dwarf_is_symbol_ref(std::int32_t section) { return section <= DWARF_SYMBOL_REF; }
inline constexpr std::uint32_t dwarf_symbol_ref_number(std::int32_t section) {
  return static_cast<std::uint32_t>(DWARF_SYMBOL_REF - section);
}

// One R_386_32 relocation: the 32-bit field at `offset` gets the target's
// address added, the target being `symbol_value` in section
// `target_section` (DWARF_ABS for an absolute symbol).
struct DwarfReloc {
  std::uint32_t offset = 0;
  std::int32_t target_section = DWARF_ABS;
  std::uint32_t symbol_value = 0;
};

struct DwarfSectionInput {
  View bytes;                        // empty when the object lacks the section
  std::int32_t index = DWARF_ABS;    // its own section index, for relocations against it
  std::vector<DwarfReloc> relocs;    // any order
};

struct DwarfInput {
  std::array<DwarfSectionInput, DWARF_SECT_COUNT> sections;
  // Leave out the attributes that only describe: where in the source a DIE
  // was declared or called from, DW_AT_sibling, DW_AT_external,
  // DW_AT_prototyped and the call-site summaries (DW_AT_call_all_*,
  // DW_AT_GNU_all_*): read past, not kept.  A converter that never asks
  // for them saves more than half of the attribute table.
  bool drop_descriptive = false;
  // What the reader's tables may take (none: no limit); it is asked before
  // each is allocated, and past it the reader ends in error().  The
  // converter above takes its tables from the same budget.
  DebugBudget *budget = nullptr;
  DwarfSectionInput &operator[](DwarfSect s) { return sections[static_cast<std::size_t>(s)]; }
  const DwarfSectionInput &operator[](DwarfSect s) const { return sections[static_cast<std::size_t>(s)]; }
};

// An address: an offset in a section of the object, or an absolute value.
struct DwarfAddr {
  std::int32_t section = DWARF_ABS;
  std::uint32_t offset = 0;
  bool operator==(const DwarfAddr &) const = default;
};

// A run of bytes in a debug section: a block or a location expression.  The
// position is kept so that relocations inside it (DW_OP_addr) can be found.
struct DwarfBytes {
  DwarfSect sect = DwarfSect::info;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// An attribute's value after decoding.
enum class DwarfValue : std::uint8_t {
  unsigned_constant,  // data1/2/4/8, udata (u)
  signed_constant,    // sdata, implicit_const (u, see sval())
  string,             // string, strp, line_strp, strx* (str)
  reference,          // ref1/2/4/8/udata, ref_addr: a DIE (die)
  signature,          // ref_sig8 (u): a type unit's signature
  supplementary,      // ref_sup4/8, strp_sup, GNU_ref_alt, GNU_strp_alt (u): an offset into another file
  address,            // addr, addrx* (addr)
  block,              // block, block1/2/4, data16 (bytes)
  exprloc,            // exprloc (bytes)
  flag,               // flag, flag_present (u: 0 or 1)
  section_offset,     // sec_offset, or data4/data8 with a relocation into a debug section (u)
  loclist_index,      // loclistx (u)
  rnglist_index,      // rnglistx (u)
};

// A module holds hundreds of thousands of these, so each value shares
// one word and a 32-bit field, as its kind says:
//   constants, flags, offsets, indexes, signatures: u
//   string: u the address of its first byte, aux its length
//   address: u the offset, aux the section (DwarfAddr)
//   reference: u the .debug_info offset as read, aux the DIE
//   block, exprloc: u the offset, aux the size, sect the section
// Read it through the accessors of its kind.
struct DwarfAttr {
  std::uint64_t u = 0;    // signed constants as two's complement: see sval()
  std::uint32_t offset = 0;  // of the value in .debug_info
  std::uint32_t aux = 0;
  std::uint16_t name = 0;   // DW_AT_*
  std::uint16_t form = 0;   // DW_FORM_* as read (after DW_FORM_indirect)
  DwarfValue kind = DwarfValue::unsigned_constant;
  DwarfSect sect = DwarfSect::info;

  std::int64_t sval() const { return static_cast<std::int64_t>(u); }
  bool is_constant() const {
    return kind == DwarfValue::unsigned_constant || kind == DwarfValue::signed_constant;
  }
  std::string_view str() const {
    return std::string_view(reinterpret_cast<const char *>(static_cast<std::uintptr_t>(u)), aux);
  }
  DwarfAddr addr() const { return DwarfAddr{static_cast<std::int32_t>(aux), static_cast<std::uint32_t>(u)}; }
  std::uint32_t die() const { return aux; }
  DwarfBytes bytes() const { return DwarfBytes{sect, static_cast<std::uint32_t>(u), aux}; }

  // (Strings are bounded by their 32-bit section offsets.)
  void set_str(std::string_view s) {
    u = reinterpret_cast<std::uintptr_t>(s.data());
    aux = static_cast<std::uint32_t>(s.size());
  }
  void set_addr(DwarfAddr a) {
    u = a.offset;
    aux = static_cast<std::uint32_t>(a.section);
  }
  void set_die(std::uint32_t d) { aux = d; }
  void set_bytes(const DwarfBytes &b) {
    sect = b.sect;
    u = b.offset;
    aux = b.size;
  }
};
static_assert(sizeof(DwarfAttr) <= 24);

inline constexpr std::uint32_t DWARF_NO_DIE = 0xFFFFFFFFu;

struct DwarfDie {
  std::uint32_t offset = 0;  // in .debug_info
  std::uint16_t tag = 0;
  std::uint32_t unit = 0;    // index into Dwarf::units()
  std::uint32_t parent = DWARF_NO_DIE, first_child = DWARF_NO_DIE, next_sibling = DWARF_NO_DIE;
  std::uint32_t attr_begin = 0, attr_count = 0;  // into Dwarf::attrs()
  std::uint32_t depth = 0;
  // For a DIE with many attributes: its abbreviation's sorted names
  // (Dwarf::attr searches them); 0 for the others.
  std::uint32_t lookup = 0;
  // A bit for each attribute the DIE has (dwarf_attr_bit): most lookups
  // are of attributes a DIE lacks, and end here.
  std::uint64_t attr_bits = 0;
};
static_assert(sizeof(DwarfDie) <= 48);

// An attribute's name and its place among its DIE's attributes.
struct DwarfAttrPlace {
  std::uint16_t name;
  std::uint32_t place;
};

// A DIE with more attributes than this has them looked up by name.
inline constexpr std::uint32_t MANY_ATTRIBUTES = 16;

// The most entries a table is given room for ahead (address space, not
// memory: a mapping larger than a machine could refuse); past them it
// grows as it fills.
inline constexpr std::uint64_t MAX_RESERVE_AHEAD = std::uint64_t{1} << 24;

inline constexpr std::uint64_t dwarf_attr_bit(std::uint16_t name) {
  return std::uint64_t{1} << ((name ^ (name >> 6)) & 63);
}

struct DwarfUnit {
  std::uint32_t offset = 0;  // of the header in .debug_info
  std::uint32_t end = 0;     // one past the unit's last byte
  std::uint16_t version = 0;
  std::uint8_t unit_type = 0;  // DW_UT_*; DWARF 2-4 compile units are DW_UT_compile
  std::uint8_t address_size = 4;
  std::uint32_t abbrev_offset = 0;
  std::uint64_t signature = 0;       // type and split units
  std::uint32_t type_offset = 0;     // type units: unit-relative offset of the type
  std::uint64_t dwo_id = 0;          // skeleton and split units
  // A skeleton, a split unit, or a DWARF 4 unit with DW_AT_GNU_dwo_name:
  // its real content lives in a .dwo file the reader does not see.
  bool split = false;
  std::uint32_t die_begin = 0, die_end = 0;  // into Dwarf::dies(); die_begin is the unit DIE
  // From the unit DIE (0 when absent).
  std::uint64_t str_offsets_base = 0, addr_base = 0, rnglists_base = 0, loclists_base = 0;
  bool has_str_offsets_base = false, has_addr_base = false, has_rnglists_base = false, has_loclists_base = false;
  DwarfAddr low_pc;  // base address of the unit's lists
};

// ---- Line number programs ----
// The longest file path a line table may give.
inline constexpr std::size_t DWARF_MAX_PATH = 4096;

struct DwarfLineFile {
  std::string_view name;
  std::uint64_t dir = 0;  // directory index as the table numbers them
  bool has_md5 = false;
  std::array<std::uint8_t, 16> md5{};
};

struct DwarfLineRow {
  DwarfAddr address;
  std::uint32_t file = 1, line = 1, column = 0, discriminator = 0;
  bool is_stmt = false, basic_block = false, end_sequence = false, prologue_end = false,
       epilogue_begin = false;
};

struct DwarfLineTable {
  std::uint32_t offset = 0;
  std::uint16_t version = 0;
  std::string_view comp_dir;  // the unit's DW_AT_comp_dir: directory 0 before DWARF 5
  std::vector<std::string_view> dirs;  // DWARF 5: dirs[0] is the compilation directory
  std::vector<DwarfLineFile> files;    // DWARF 5: from index 0; before: file 1 is files[0]
  std::vector<DwarfLineRow> rows;

  // The file a row's file number names, or null when there is none.
  const DwarfLineFile *file(std::uint64_t index) const;
  // Its name joined to its directory (unless the name is absolute); empty
  // when the index names no file.  Made on request: many files may share
  // one long directory.  A path longer than DWARF_MAX_PATH is an error.
  std::string path(std::uint64_t index) const;
};

// Takes a line table's rows one by one, as its program makes them.
class DwarfRowSink {
 public:
  virtual void row(const DwarfLineTable &t, const DwarfLineRow &r) = 0;

 protected:
  ~DwarfRowSink() = default;
};

// ---- Range and location lists, expressions ----
struct DwarfRange {
  DwarfAddr begin, end;  // end is one past the last byte, in begin's section
};

struct DwarfLocation {
  bool is_default = false;  // DW_LLE_default_location: wherever no range applies
  DwarfAddr begin, end;
  DwarfBytes expr;
};

struct DwarfOp {
  std::uint8_t code = 0;      // DW_OP_*
  std::uint32_t offset = 0;   // in the expression's section
  std::uint64_t a = 0, b = 0; // operands (signed ones as two's complement)
  DwarfAddr addr;             // DW_OP_addr, DW_OP_addrx, DW_OP_GNU_addr_index
  DwarfBytes block;           // DW_OP_entry_value (a nested expression), DW_OP_implicit_value, const_type
};

struct DwarfExpr {
  std::vector<DwarfOp> ops;
  // An operation the reader does not know ends the decoding: its operands'
  // size is unknown.  The caller warns and treats the location as unknown.
  bool complete = true;
  std::uint8_t unknown_code = 0;
  std::uint32_t unknown_offset = 0;
};

// The deepest DIE nesting the reader accepts.
inline constexpr std::uint32_t DWARF_MAX_DEPTH = 1000;

class Dwarf {
 public:
  // Reads every unit of .debug_info with its DIEs (errors on a fault).  The
  // sections' bytes must outlive the reader: strings and blocks point into
  // them.  The relocation lists are copied.
  explicit Dwarf(const DwarfInput &input);
  // The same, taking the relocation lists over instead of copying them.
  explicit Dwarf(DwarfInput &&input);
  // Another .debug_info of the same object (clang puts each type unit in a
  // section of its own, in a COMDAT group) read with the other sections of
  // `other`, whose relocations are not sorted and checked again.  Nothing of
  // `other` but those sections is shared; it need not outlive this reader.
  Dwarf(const Dwarf &other, const DwarfSectionInput &info);
  Dwarf(const Dwarf &) = delete;
  Dwarf &operator=(const Dwarf &) = delete;
  ~Dwarf();

  const std::vector<DwarfUnit> &units() const { return units_; }
  std::span<const DwarfDie> dies() const { return dies_; }
  const DwarfDie &die(std::uint32_t index) const { return dies_[index]; }
  std::span<const DwarfAttr> attrs(const DwarfDie &d) const {
    return std::span<const DwarfAttr>(attrs_).subspan(d.attr_begin, d.attr_count);
  }
  const DwarfUnit &unit_of(const DwarfDie &d) const { return units_[d.unit]; }

  // The DIE's attribute `name`, or null.
  const DwarfAttr *attr(const DwarfDie &d, std::uint16_t name) const;
  [[gnu::cold]] const DwarfAttr *attr_by_name(const DwarfDie &d, std::uint16_t name) const;
  // DW_AT_name as a string, empty when absent or not a string.
  std::string_view name(const DwarfDie &d) const;
  // The DIE a reference attribute names, or DWARF_NO_DIE.
  std::uint32_t ref(const DwarfDie &d, std::uint16_t name) const;
  // Follows the references `name` from d for as long as stop() says no, at
  // most max_steps times; returns the DIE where it stopped (one without the
  // attribute, or one stop() accepted).  A longer chain (a loop) is an error
  // naming where the chain started.
  template <class Stop>
  std::uint32_t follow(std::uint32_t d, std::uint16_t name, Stop &&stop, unsigned max_steps = 256) const {
    for (unsigned i = 0;; i++) {
      if (stop(dies_[d])) return d;
      std::uint32_t next = ref(dies_[d], name);
      if (next == DWARF_NO_DIE) return d;
      if (i == max_steps) chain_too_long(d, name, max_steps);
      d = next;
    }
  }
  std::uint32_t follow(std::uint32_t d, std::uint16_t name, unsigned max_steps = 256) const {
    return follow(d, name, [](const DwarfDie &) { return false; }, max_steps);
  }
  // The code of a DIE with DW_AT_low_pc and DW_AT_high_pc (an address, or
  // from DWARF 4 on a length): false when it has not both, or they do not
  // make a range in one section.
  bool pc_range(const DwarfDie &d, DwarfRange &out) const;
  // The DIE at a .debug_info offset, or DWARF_NO_DIE.
  std::uint32_t find_die(std::uint64_t info_offset) const;

  // The line table of the unit's DW_AT_stmt_list (null when it has none);
  // read once, then kept.
  const DwarfLineTable *line_table(const DwarfUnit &u) const;
  // The size of a section as read (0 when the object lacks it).
  std::size_t section_size(DwarfSect s) const;
  // The .debug_line offset of the unit's table (false when it has none).
  bool line_table_offset(const DwarfUnit &u, std::uint64_t &offset) const;
  // Reads the unit's line table (nothing when it has none), giving its rows
  // to `sink` as the program makes them and keeping none: for a caller that
  // takes each row once and would only copy a table's rows.
  void line_rows(const DwarfUnit &u, DwarfRowSink &sink) const;
  // The ranges of a DW_AT_ranges attribute of a DIE of unit u.
  std::vector<DwarfRange> ranges(const DwarfUnit &u, const DwarfAttr &a) const;
  // The pieces of a location list (a DW_AT_location or DW_AT_frame_base that
  // is a section offset or a loclistx); an exprloc or block gives one
  // default piece.
  std::vector<DwarfLocation> locations(const DwarfUnit &u, const DwarfAttr &a) const;
  // Decodes the operations of an expression of unit u.
  DwarfExpr decode(const DwarfUnit &u, const DwarfBytes &expr) const;
  // The same into `out`, whose room is used again (for callers that decode
  // many expressions one after another).
  void decode(const DwarfUnit &u, const DwarfBytes &expr, DwarfExpr &out) const;
  // The bytes of a block (for DW_AT_const_value and the like).
  std::span<const std::uint8_t> bytes(const DwarfBytes &b) const;

  // A 32-bit field at `offset` of section s with its relocation applied, as
  // an address or as an offset into a debug section.
  DwarfAddr read_address(DwarfSect s, std::uint64_t offset) const;
  std::uint32_t read_offset(DwarfSect s, std::uint64_t offset) const;

  // Error with the section and offset in front of the message.
  [[noreturn]] void fail(DwarfSect s, std::uint64_t offset, const char *fmt, ...) const
      __attribute__((format(printf, 4, 5)));

  // The budget the reader's tables take from (null: none).
  DebugBudget *budget() const { return budget_; }

 private:
  struct Section;
  struct Abbrevs;
  class Cursor;
  friend class Cursor;

  [[noreturn]] void vfail(DwarfSect s, std::uint64_t offset, const char *fmt, va_list ap) const;
  // n bytes of a table that lives as long as the reader, taken from the
  // budget; past it, an error naming where reading stands.
  void take(DwarfSect s, std::uint64_t at, std::uint64_t n) const;
  // Room for `more` elements in v (growing as a vector would).  A table
  // that lives as long as the reader takes their bytes from the budget
  // first: what it holds is charged, not the room ahead, whose pages cost
  // nothing until they are used.  A table given back soon (`soon`: a list
  // read and used at once) only has to fit beside what is taken.
  template <class V>
  void room(V &v, std::size_t more, DwarfSect s, std::uint64_t at, bool soon = false) const;
  // Room reserved ahead for what a table will likely hold, never more than
  // the budget has left for it.
  template <class V>
  void reserve_ahead(V &v, std::uint64_t n) const;
  [[noreturn]] void over_budget(DwarfSect s, std::uint64_t at) const;
  const Section &sect(DwarfSect s) const { return *sections_[static_cast<std::size_t>(s)]; }
  void charge(DwarfSect s, std::uint64_t n, std::uint64_t at) const;
  std::vector<DwarfRange> read_ranges(const DwarfUnit &u, std::uint64_t offset) const;
  std::vector<DwarfRange> read_rnglists(const DwarfUnit &u, std::uint64_t offset) const;
  std::vector<DwarfLocation> read_loc(const DwarfUnit &u, std::uint64_t offset) const;
  std::vector<DwarfLocation> read_loclists(const DwarfUnit &u, std::uint64_t offset) const;
  std::shared_ptr<const Section> prepare(DwarfSect id, const DwarfSectionInput &in, std::vector<DwarfReloc> relocs) const;
  void read_units();
  [[noreturn]] void chain_too_long(std::uint32_t d, std::uint16_t name, unsigned steps) const;
  const Abbrevs &abbrevs(std::uint64_t offset);
  std::uint32_t add_lookup(const Abbrevs &table, std::uint32_t form_begin, std::uint32_t form_count,
                           std::uint32_t kept);
  void read_unit(std::uint64_t offset, std::vector<std::uint32_t> &ref_addr_attrs);
  void read_value(Cursor &c, DwarfUnit &u, DwarfAttr &a, std::uint64_t form, std::int64_t implicit, bool indirect);
  void read_indirect(Cursor &c, DwarfUnit &u, DwarfAttr &a);
  // The field's value with relocation r applied, which must be against a
  // debug section or absolute.
  std::uint32_t relocated_offset(DwarfSect s, std::uint64_t offset, const DwarfReloc &r, std::uint32_t raw) const {
    if (r.target_section != DWARF_ABS && !is_debug_index(r.target_section)) not_debug_target(s, offset, r);
    return r.symbol_value + raw;
  }
  [[noreturn]] void not_debug_target(DwarfSect s, std::uint64_t offset, const DwarfReloc &r) const;
  bool is_debug_index(std::int32_t index) const {
    // A handful of sections: a scan beats a search.
    for (std::int32_t i : debug_indexes_)
      if (i == index) return true;
    return false;
  }
  void resolve_indexed(const DwarfUnit &u, DwarfAttr &a) const;
  std::string_view string_at(DwarfSect s, std::uint64_t offset, std::uint64_t from, DwarfSect from_sect) const;
  std::uint64_t str_offset(const DwarfUnit &u, std::uint64_t index, DwarfSect from, std::uint64_t at) const;
  DwarfAddr indexed_address(const DwarfUnit &u, std::uint64_t index, DwarfSect from, std::uint64_t at) const;
  std::uint64_t list_offset(const DwarfUnit &u, DwarfSect s, std::uint64_t base, std::uint64_t index,
                            std::uint64_t at) const;
  // The rows go to `sink`, or into the table without one.
  DwarfLineTable read_line_table(std::uint64_t offset, std::uint8_t address_size, std::string_view comp_dir,
                                 DwarfRowSink *sink = nullptr) const;
  std::string_view unit_comp_dir(const DwarfUnit &u) const;
  [[gnu::noinline]] void keep_row(DwarfLineTable &t, const DwarfLineRow &r, std::uint64_t at) const;

  std::array<std::shared_ptr<const Section>, DWARF_SECT_COUNT> sections_;
  std::vector<std::int32_t> debug_indexes_;  // the debug sections' own indexes, sorted
  std::vector<DwarfUnit> units_;
  // (Filled once, and large: see BigAllocator.)
  std::vector<DwarfDie, BigAllocator<DwarfDie>> dies_;
  std::vector<DwarfAttr, BigAllocator<DwarfAttr>> attrs_;
  std::map<std::uint64_t, std::unique_ptr<Abbrevs>> abbrev_tables_;
  std::vector<std::vector<DwarfAttrPlace>> lookups_;  // DwarfDie::lookup - 1
  std::uint64_t abbrev_bytes_read_ = 0;
  std::uint64_t zero_size_attrs_ = 0;
  bool drop_descriptive_ = false;
  DebugBudget *budget_ = nullptr;
  mutable std::map<std::uint64_t, std::unique_ptr<DwarfLineTable>> line_tables_;
  mutable std::array<std::uint64_t, DWARF_SECT_COUNT> bytes_read_{};
};

// Inline: the converter asks for attributes of every DIE, many times.
inline const DwarfAttr *Dwarf::attr(const DwarfDie &d, std::uint16_t name) const {
  if (!(d.attr_bits & dwarf_attr_bit(name))) return nullptr;
  if (__builtin_expect(d.lookup != 0, 0)) return attr_by_name(d, name);
  const DwarfAttr *a = attrs_.data() + d.attr_begin;
  for (std::uint32_t i = 0; i < d.attr_count; i++)
    if (a[i].name == name) return &a[i];
  return nullptr;
}

inline std::string_view Dwarf::name(const DwarfDie &d) const {
  const DwarfAttr *a = attr(d, DW_AT_name);
  return a && a->kind == DwarfValue::string ? a->str() : std::string_view();
}

inline std::uint32_t Dwarf::ref(const DwarfDie &d, std::uint16_t name) const {
  const DwarfAttr *a = attr(d, name);
  return a && a->kind == DwarfValue::reference ? a->die() : DWARF_NO_DIE;
}

}  // namespace tarvok
