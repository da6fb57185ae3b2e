// The lowest layer of the debug converter: the module's debugging tables,
// what the converter asks the front end, framing of $$TYPES and $$SYMBOLS
// records, the leaves of $$TYPES, the static-variable record with its two
// relocations, and the parse warning that every stabs diagnostic uses.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "debug/hllreloc.h"
#include "support/budget.h"
#include "support/buffer.h"
#include "support/diag.h"
#include "support/options.h"
#include "support/view.h"

namespace tarvok {

struct symbol;
struct segment;

// The stab table of the module being converted: 12-byte entries read in
// place from the image, and their string table.
struct StabTable {
  View entries;  // sym_ptr, sym_count * 12 bytes
  std::uint32_t sym_count = 0;
  View strings;  // str_ptr
  // Which entries start a function, filled by the debug converter and
  // kept for the line numbers that are written after its tables.
  std::vector<std::uint8_t> fun_flags;
  // How many entries are N_SLINE, counted with the function flags.
  std::uint32_t line_count = 0;
  bool present() const { return sym_count != 0; }
  // The entries in place, for the loops over the whole table: one check
  // covers them all (the count is made from the view's size).
  const std::uint8_t *all_entries() const {
    entries.check(0, std::uint64_t{sym_count} * 12);
    return entries.data();
  }
  static std::uint8_t type_in(const std::uint8_t *all, std::uint32_t i) { return all[std::size_t{i} * 12 + 4]; }
  static std::int16_t desc_in(const std::uint8_t *all, std::uint32_t i) {
    const std::uint8_t *e = all + std::size_t{i} * 12;
    return static_cast<std::int16_t>(e[6] | e[7] << 8);
  }
  static std::uint32_t value_in(const std::uint8_t *all, std::uint32_t i) {
    const std::uint8_t *e = all + std::size_t{i} * 12;
    return static_cast<std::uint32_t>(e[8]) | static_cast<std::uint32_t>(e[9]) << 8 |
           static_cast<std::uint32_t>(e[10]) << 16 | static_cast<std::uint32_t>(e[11]) << 24;
  }
  std::uint32_t n_strx(std::uint32_t i) const { return entries.u32(std::uint64_t{i} * 12); }
  std::uint8_t n_type(std::uint32_t i) const { return entries.u8(std::uint64_t{i} * 12 + 4); }
  std::uint8_t n_other(std::uint32_t i) const { return entries.u8(std::uint64_t{i} * 12 + 5); }
  std::int16_t n_desc(std::uint32_t i) const { return entries.s16(std::uint64_t{i} * 12 + 6); }
  std::uint32_t n_value(std::uint32_t i) const { return entries.u32(std::uint64_t{i} * 12 + 8); }
  std::string_view name(std::uint32_t i) const { return strings.cstr(n_strx(i)); }
};

// The HLL tables of one module: $$TYPES, $$SYMBOLS, the relocations of
// fields in $$SYMBOLS, and the offsets at which the records of each table
// start.
struct HllTables {
  std::vector<std::uint8_t> tt;
  std::vector<std::uint8_t> sst;
  std::vector<hll_relocation_info> sst_reloc;
  std::vector<std::uint32_t> tt_boundary;
  std::vector<std::uint32_t> sst_boundary;
};

// The debugging information of one module: the stab table that the front
// end found, and the HLL tables that the converter made from it.
struct DebugTables : HllTables {
  StabTable stabs;
};

// What the converter asks the front end it serves: each front end
// implements it over its own module.  Stab entries are named by their index
// in the module's stab table, -1 none.  Symbols and segments are the front
// end's own: the converter only hands them back to it.  What a front end
// does not answer finds nothing.
class DebugSource {
 public:
  virtual ~DebugSource() = default;
  // The entry of a defined symbol of that name.
  virtual std::int64_t find_symbol(std::string_view) { return -1; }
  // Whether find_symbol_ex looks names up at all; without it a static
  // variable's name is not even looked for.
  virtual bool finds_by_name() const { return true; }
  // The entry that defines name (with fext also an external reference),
  // never the entry not_entry.
  virtual std::int64_t find_symbol_ex(std::string_view, std::int64_t, int) { return -1; }
  // The symbol of entry index gets that HLL type for its PUBDEF or EXTDEF.
  virtual void set_hll_type(std::int64_t, int) {}
  // ELF input: the converted symbol whose stab entry is nl.
  virtual symbol *find_sym_for_nlist(std::int64_t) { return nullptr; }
  // ELF input: the symbol the assembler relocated the value of entry nl
  // against (a section symbol for local data), or none.
  virtual symbol *find_sym_for_stab_value(std::int64_t) { return nullptr; }
  // ELF input: where a symbol lies (its segment, offset and size).
  virtual segment *segment_of(const symbol *) { return nullptr; }
  virtual std::uint32_t value_of(const symbol *) { return 0; }
  virtual std::uint32_t length_of(const symbol *) { return 0; }
  // ELF input: the address field of a record whose fixup names the symbol:
  // the fixup adds the symbol's offset unless it leaves it to the field.
  virtual std::uint32_t address_field(const symbol *) { return 0; }
  // ELF input: a segment's code (for the prologue search), and its number
  // among the module's segments (their count for one of none).
  virtual std::span<const std::uint8_t> code_of(const segment *) { return {}; }
  virtual std::uint32_t number_of(const segment *) { return 0; }
  // ELF input: the segment an object section became, or none.
  virtual segment *segment_for_section(std::int32_t) { return nullptr; }
  // ELF input: the function symbol at an offset of a section (a global one
  // before a local), or none; its name; and its HLL type for its PUBDEF or
  // EXTDEF.
  virtual symbol *function_at(std::int32_t, std::uint32_t) { return nullptr; }
  // ELF input: the symbol that a DWARF address of a symbol without a
  // section stands for (see dwarf_symbol_ref), or none.
  virtual symbol *symbol_of_ref(std::int32_t) { return nullptr; }
  virtual std::string_view name_of(const symbol *) { return {}; }
  virtual void set_symbol_type(symbol *, int) {}
};

// The converter's state below the stabs: the records being framed.
struct HllState {
  int tarvok = 0;                     // 1: ELF input, 0: a.out input
  int hll_relocation_info_size = 16;  // bytes per $$SYMBOLS relocation of the front end
  DebugSource *source = nullptr;      // while convert_debug() runs
  std::uint32_t subrec_start = 0;     // the record that is open, in tt or sst

  // Where the stabs parser stands, for the position line of warnings.
  ParseCursor cursor;
};

// The lowest layer of the converter: frames the records of $$TYPES and
// $$SYMBOLS in the module's tables and gives the layers above the run's
// diagnostics, with the stab being read in view.
class HllWriter {
 public:
  // The converter reads `stabs` (and marks its functions there); it writes
  // tables of its own, which hand_over() gives the module at the end.
  HllWriter(const Options &opt, Diag &diag, StabTable &stabs);
  virtual ~HllWriter();
  HllWriter(const HllWriter &) = delete;
  HllWriter &operator=(const HllWriter &) = delete;

  // Messages with a %s argument windowed while a stab is read (the run's
  // Diag windows its warnings itself).
  [[noreturn]] void error(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  std::string format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void emit_warning_line(const std::string &line) { diag.emit_line(line); }
  // A warning about the stab being read, followed by where reading stands.
  void warning_parse(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  void vwarning_parse(const char *fmt, va_list ap);

  // $$TYPES.
  void tt_start(std::uint32_t type, std::uint32_t qual);
  void tt_end();
  void tt_index(int ti);
  void tt_byte(std::uint32_t x);
  void tt_word(std::uint32_t x);
  void tt_dword(std::uint32_t x);
  void tt_name(std::string_view s);
  void tt_enc(std::string_view s);
  // tt_enc, the name cut (with a warning) so that the open record stays
  // within the 0xFFFF bytes its length field can state.
  void tt_enc_fit(std::string_view s);
  void tt_unsigned_span(std::uint32_t n);
  void tt_signed_span(std::int32_t n);

  // $$SYMBOLS.
  void sst_start(std::uint32_t type);
  void sst_end();
  // A whole record in one step: its header, `fixed` bytes that the caller
  // fills at the pointer returned, and a name of at most 255 characters
  // (a length byte first), the same bytes as sst_start(), the fields,
  // buffer_nstr() and sst_end() give.
  std::uint8_t *sst_record(std::uint32_t type, std::size_t fixed, std::string_view name);
  // An encoded-length name, cut so that the open record stays within the
  // 0x7FFF bytes its length field can state (name and record last).
  void sst_enc_name(std::string_view name);
  // Appends one relocation entry for a field of sst.
  void sst_add_reloc(const hll_relocation_info &r) { tables.sst_reloc.push_back(r); }
  // The same made in place, for the many notes of a large module: a note
  // made field by field and copied would be read back before its stores
  // were done.
  void sst_add_reloc(std::int32_t address, std::uint32_t symbolnum, std::uint32_t length, symbol *sym, segment *seg) {
#if __cpp_aggregate_paren_init >= 201902L
    tables.sst_reloc.emplace_back(address, symbolnum, 0u, length, 0u, 0u, sym, seg);
#else
    hll_relocation_info &r = tables.sst_reloc.emplace_back();
    r.r_address = address;
    r.r_symbolnum = symbolnum & 0xFFFFFF;
    r.r_length = length & 3;
    r.sym = sym;
    r.seg = seg;
#endif
  }
  // A change-segment record for segment number `number` (fixed up to `seg`
  // with ELF input), and the begin record of a block at `addr` whose length
  // is patched later; the latter returns the position of its fields.
  void write_change_segment(std::uint32_t number, segment *seg);
  std::uint32_t write_block_begin(std::uint32_t addr, segment *seg);
  // The record of a procedure (0x1D) or method (0x1A, naming its class) at
  // address field `addr`, fixed up against the symbol and segment of `r`;
  // its lengths and prologue are patched later at the position it returns.
  std::uint32_t write_procedure_begin(std::uint32_t rectype, std::uint32_t addr, int type_index, int class_index,
                                      std::string_view name, hll_relocation_info r);
  // The compile-unit record, dated `tm`.
  void write_cu_record(const std::tm &tm);
  void sst_static(std::string_view name, std::uint32_t addr, int type_index, std::uint32_t sym_seg, int ext,
                  std::int64_t psym, std::int64_t rsym);

  // The front end's answers; without a front end nothing is found.
  bool finds_by_name();
  std::int64_t find_ex(std::string_view name, int ext);
  void set_type(std::int64_t index, int type_index);
  symbol *sym_for(std::int64_t nl);
  symbol *sym_for_value(std::int64_t nl);
  segment *seg_of(const symbol *s) { return hll.source ? hll.source->segment_of(s) : nullptr; }
  std::uint32_t sym_value(const symbol *s) { return hll.source ? hll.source->value_of(s) : 0; }
  std::uint32_t sym_length(const symbol *s) { return hll.source ? hll.source->length_of(s) : 0; }
  std::uint32_t address_field(const symbol *s) { return hll.source ? hll.source->address_field(s) : 0; }

  void hand_over(DebugTables &module);

  // With a budget (the DWARF converter's), n bytes of the converter's own
  // tables are taken from it before they are allocated; past it, an error.
  void take(std::uint64_t n) {
    if (budget && !budget->take(n)) over_budget();
  }
  DebugBudget *budget = nullptr;

  const Options &opt;
  Diag &diag;
  StabTable &stabs;
  // Owned, not referred to: the writers append a byte at a time, and a
  // byte store may alias anything, so a table reached through a pointer
  // would be looked up anew after every byte.
  HllTables tables;
  HllState hll;

 private:
  void room_for_type_record();
  void room_for_symbol_record();
  void begin_symbol_record();
  [[noreturn]] void over_budget();
};

}  // namespace tarvok
