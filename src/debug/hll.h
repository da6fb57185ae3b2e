// The lowest layer of the debug converter: framing of $$TYPES and $$SYMBOLS
// records, the leaves of $$TYPES, the static-variable record with its two
// relocations, and the parse warning that every stabs diagnostic uses.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#include "debug/hllreloc.h"
#include "support/buffer.h"
#include "support/diag.h"

namespace tarvok {

struct symbol;
struct segment;

// What the converter asks the front end it serves: each front end
// implements it over its own module.  Stab entries are named by their index
// in the module's stab table (conv.stabs), -1 none.  What a front end does
// not answer finds nothing.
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
};

// State shared by the layers of the converter.
struct HllState {
  int tarvok = 0;                     // 1: ELF input, 0: a.out input
  int hll_relocation_info_size = 16;  // bytes per $$SYMBOLS relocation of the front end
  DebugSource *source = nullptr;      // while convert_debug() runs
  std::uint32_t subrec_start = 0;     // the record that is open, in tt or sst

  // Where the stabs parser stands, for the position line of warnings.
  ParseCursor cursor;
};
extern HllState hll;

void warning_parse(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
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
void tt_unsigned_span(std::uint32_t n);
void tt_signed_span(std::int32_t n);

// $$SYMBOLS.
void sst_start(std::uint32_t type);
void sst_end();
// An encoded-length name, cut so that the open record stays within the
// 0x7FFF bytes its length field can state (name and record last).
void sst_enc_name(std::string_view name);
// Appends one relocation entry for a field of sst.
void sst_add_reloc(const hll_relocation_info &r);
void sst_static(std::string_view name, std::uint32_t addr, int type_index, std::uint32_t sym_seg, int ext,
                std::int64_t psym, std::int64_t rsym);

}  // namespace tarvok
