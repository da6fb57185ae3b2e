// The a.out front end: the module being converted and its converter, whose
// parts (record writer, module, symbols, segments, sets, imports, line
// numbers, debug segments) are its member functions in the aout*.cpp files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aout/aoutimport.h"
#include "debug/module.h"
#include "omf/module.h"
#include "omf/weakname.h"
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

// The set vectors of a module (aoutset.cpp): three segments per set, named
// after it.
struct set {
  std::string name;
  int seg_name[3] = {-1, -1, -1};
  int seg_index[3] = {-1, -1, -1};
  int def = 0;
  std::vector<std::uint32_t> data;  // element values, image addresses
  std::vector<std::uint8_t> seg;    // section of each element: 4 text, 6 data
  std::uint32_t count() const { return static_cast<std::uint32_t>(data.size()); }
};

struct SetState {
  std::vector<set> sets;  // in the order the symbol table first names them
  std::unordered_map<std::string, std::size_t> by_name;
  // Scratch for the element segment: its bytes and relocations.
  std::vector<std::uint8_t> values, relocs;
};

// Type, two length bytes, at most 1020 data bytes and the checksum.
struct RecordBuffer {
  std::uint8_t out_buf[1028] = {};
  int out_idx = 0;
};

// The conversion of one a.out module, made for the module and destroyed
// after it; `input` is the file it comes from, whose other members an
// import library's modules may name.
class AoutConverter {
 public:
  AoutConverter(RunContext &run, const ModuleOutput &out, InputArchive &input);
  AoutConverter(const AoutConverter &) = delete;
  AoutConverter &operator=(const AoutConverter &) = delete;

  const Options &opt;
  Diag &diag;
  Clock &clock;
  WeakNames weak;
  ModuleConversion conv;
  InputArchive &input;
  AoutModule aout;
  RecordBuffer rec;
  SetState state;

  void emit_warning_line(const std::string &line) { diag.emit_line(line); }
  std::string weak_process_name(std::string_view org_name) { return weak.process_name(org_name, conv.mod_name); }

  struct Import;
  struct line;
  struct LinnumStream;
  struct Target;
  class EntryRecords;

  void debug_buffers_init();
  void debug_buffers_free();
  void convert_debug_info();
  std::uint32_t debug_sst_size();
  std::uint32_t debug_tt_size();
  void write_debug_segments();
  void write_impdef(std::string_view internal, const Import &imp);
  void make_import(std::string_view pub_name, const Import &imp);
  bool index_member(const View &m, long member, long size);
  std::vector<std::uint8_t> read_member(long member, long size);
  View member_view(const std::vector<std::uint8_t> &buf);
  const std::string &archive_string(const std::string &name);
  std::optional<std::string> fetch_modstr(const std::optional<relocation_info> &rel, std::uint32_t addr, std::size_t dst_size);
  void make_export(std::string_view internal, std::string_view exported, int ordinal);
  void parse_export(const std::string &n);
  int handle_import_i2();
  int handle_import_i1();
  void write_import_i2();
  void write_export();
  void write_linenumfixup();
  void put_line_entries(LinnumStream &out, const std::vector<line> &lines);
  void put_file_names(LinnumStream &out, const std::vector<std::string> &files);
  void put_line_header(std::uint32_t entry_type, std::uint32_t count, std::uint32_t last);
  void write_linnum();
  void reserve(std::size_t n);
  bool ld_type_is(const char *name);
  void init_rec(int type);
  int out_idx();
  const std::uint8_t *out_data();
  void write_rec();
  void put_8(std::uint32_t x);
  void put_16(std::uint32_t x);
  void put_24(std::uint32_t x);
  void put_32(std::uint32_t x);
  void put_idx(int x);
  void put_mem(const void *bytes, std::size_t n);
  void put_nstr(std::string_view name);
  void put_str(std::string_view s);
  void put_sym(std::string_view s);
  void write_theadr();
  void write_tis();
  void request_lib(std::string_view name);
  void write_libs();
  void write_debug_style();
  void write_dbgpack();
  void write_idmdll();
  void write_lnames();
  void write_pass2();
  std::uint32_t field_adjustment(const relocation_info &r, int seg_type);
  std::string relocation_target(const relocation_info &r);
  void rewrite_field(std::uint8_t *field, const relocation_info &r, int seg_type);
  void rewrite_short_field(std::uint8_t *field, const relocation_info &r, int seg_type);
  bool segment_target(int section, Target &tg);
  bool fixup_target(const relocation_info &r, int seg_type, Target &tg);
  void define_target_thread(Target &tg);
  void write_fixups(const std::vector<relocation_info> &rels, std::size_t first, std::size_t last, std::uint32_t off, int sst_flag, int seg_type);
  void define_flat_thread();
  int seg_def(int name_index, int class_index, std::uint32_t size, int is_set);
  void write_seg(int index, int seg_name, std::span<std::uint8_t> src, std::span<const std::uint8_t> rel, int sst_flag, std::span<const std::uint32_t> boundary, int seg_type);
  set &set_of(std::string_view name);
  void write_marker(int index, int seg_name, std::uint32_t value);
  void sets_init();
  void sets_free();
  void define_set_names();
  void write_set_segs();
  std::vector<int> set_segments();
  void write_set_pub();
  void write_set_data();
  void add_extdef(EntryRecords &rec, std::string_view name, int type);
  int next_external_index();
  void put_comdef_length(std::uint32_t len);
  void write_pubdef1(std::uint8_t type, int index, int big, std::uint32_t start, const std::vector<std::uint32_t> &syms);
  void write_pubdef_main();
  void add_library_pub(std::string_view name);
  void write_extdef();
  void write_wkext();
  void write_comdef();
  void write_pubdef();
  void write_alias();
  void malformed();
  void init_obj();
  void layout(View image);
  void list_unknown_stabs();
  void find_entry_symbol();
  void register_names();
  void write_header_records();
  void write_segdefs();
  void group_member(int segdef);
  void write_grpdefs();
  void write_symbol_records();
  void write_contents();
  void write_modend();
  void aout_to_omf(const std::uint8_t *buffer, std::size_t size);
  void build_lookup();
  bool is_findable(std::uint32_t i, int fext);
  std::int64_t find_symbol(std::string_view name);
  std::int64_t find_symbol_ex(std::string_view name, std::int64_t not_entry, int fext);
  void set_hll_type(std::int64_t index, int hll_type);
};

relocation_info decode_relocation(std::span<const std::uint8_t> rel, std::size_t i);
void decode_relocation(std::span<const std::uint8_t> rel, std::size_t i, relocation_info &r);

}  // namespace tarvok::aout
