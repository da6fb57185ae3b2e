// The state of the a.out module being converted, shared by the parts of the
// a.out front end (record writer, module, symbols, segments, line numbers).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/view.h"

namespace tarvok::aout {

// Per symbol-table entry: the external index it received (0: none), bit 0
// of flags for a 16:16 far target ("_16_" names), the recorded HLL type.
struct symbol {
  int index = 0;
  int flags = 0;
  int hll_type = 0;
};

// One decoded a.out relocation entry.
struct relocation_info {
  std::uint32_t r_address = 0;
  std::uint32_t r_symbolnum = 0;  // 24 bits
  int r_pcrel = 0;
  int r_length = 0;
  int r_extern = 0;
};

struct AoutModule {
  View image;  // inp_buf
  std::unordered_set<std::string> long_names_warned;  // names shortened to 255, warned about once
  std::uint32_t a_text = 0, a_data = 0, a_bss = 0, a_syms = 0, a_trsize = 0, a_drsize = 0;
  std::int32_t text_size = 0, data_size = 0;
  // The two sections are copied: their relocated fields are rewritten
  // before they are written, and the image stays read-only.
  std::vector<std::uint8_t> text, data;
  View text_rel, data_rel;  // a_trsize, a_drsize bytes
  View sym_table;           // a_syms bytes
  std::uint32_t sym_count = 0;
  View str_table;  // str_size bytes
  std::uint32_t str_size = 0;
  std::vector<symbol> sym_more;

  bool do_debug = false;  // stabs converted: symbol table present and no -s

  // LNAMES indices.
  int ovl_name = 0, text_seg_name = 0, data_seg_name = 0, udat_seg_name = 0, bss_seg_name = 0;
  int symbols_seg_name = 0, types_seg_name = 0;
  int code_class_name = 0, data_class_name = 0, bss_class_name = 0, debsym_class_name = 0, debtyp_class_name = 0;
  int flat_group_name = 0, dgroup_group_name = 0, dgnameidx = 0, bgnameidx = 0;
  // SEGDEF and GRPDEF indices.
  int text_index = 0, udat_index = 0, data_index = 0, bss_index = 0, symbols_index = 0, types_index = 0;
  int flat_index = 0, dgroup_index = 0;
  std::string TEXTNAME, DATANAME, BSSNAME;

  // FIXUPP threads: -1 until defined, then valid for the rest of the module.
  int text_thread = -1, data_thread = -1, bss_thread = -1, flat_thread = -1;
  int frame_thread_index = 0, target_thread_index = 0;

  int entry_symbol = -1;  // symbol-table index of the -m / -l entry symbol

  // Name lookup (find_symbol_ex), built on first use: the string-table
  // offsets at which the scan from offset 4 finds a string, by the string
  // as compared (one underscore dropped under -z), in ascending order; and
  // the symbol-table entries by n_strx, in index order.
  bool lookup_built = false;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> strings_by_name;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> symbols_by_strx;

  std::uint32_t n_strx(std::uint32_t i) const { return sym_table.u32(std::uint64_t{i} * 12); }
  std::uint8_t n_type(std::uint32_t i) const { return sym_table.u8(std::uint64_t{i} * 12 + 4); }
  std::int16_t n_desc(std::uint32_t i) const { return sym_table.s16(std::uint64_t{i} * 12 + 6); }
  std::uint32_t n_value(std::uint32_t i) const { return sym_table.u32(std::uint64_t{i} * 12 + 8); }
  std::string_view name(std::uint32_t i) const { return str_table.cstr(n_strx(i)); }
};

extern AoutModule aout;

// Resets the numbering state of the module (LNAMES, counters, threads,
// weak-name suffixes, debug buffers).
void init_obj();

// "Malformed a.out file `%s'".
[[noreturn]] void malformed();

// Segments (aoutseg.cpp).
int seg_def(int name_index, int class_index, std::uint32_t size, int is_set);
void write_seg(int index, int seg_name, std::span<std::uint8_t> src, std::span<const std::uint8_t> rel, int sst_flag,
               std::span<const std::uint32_t> boundary, int seg_type);
relocation_info decode_relocation(std::span<const std::uint8_t> rel, std::size_t i);
// Defines the FLAT frame thread in the open FIXUPP record if it is not yet.
void define_flat_thread();

// Symbols (aoutsym.cpp).
void write_extdef();
void write_wkext();
void write_comdef();
void write_pubdef();
void write_alias();
void add_library_pub(std::string_view name);

// Line numbers (aoutlines.cpp).
void write_linnum();

}  // namespace tarvok::aout
