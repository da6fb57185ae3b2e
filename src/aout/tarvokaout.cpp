/*
 * Turns one a.out object image into the records of one OMF module. convert_aout() makes a
 * converter for the image, and aout_to_omf() drives it: layout() slices the image into its
 * sections, then names, segments, groups, symbols, contents and the end record follow. That order
 * is fixed, because names, segments and groups are referred to by indexes handed out in the
 * earlier steps. What was read from the image is kept in `aout`, the output and its counters in
 * `conv`. Lookup of symbols by name stands apart and builds its indexes at the first search.
 */
#include "aout/tarvokaout.h"


#include <cstring>

#include "aout/aoutdefs.h"
#include "aout/aoutimport.h"
#include "aout/aoutmodule.h"
#include "aout/aoutrec.h"
#include "support/diag.h"
#include "omf/weakname.h"
#include "omf/omfdefs.h"

namespace tarvok {

namespace aout {


AoutConverter::AoutConverter(RunContext &run, const ModuleOutput &out, InputArchive &in)
    : opt(run.opt),
      diag(run.diag),
      clock(run.clock),
      weak(run.weak_stamp, run.clock, run.diag, run.opt),
      conv(out),
      input(in) {}

void AoutConverter::malformed() { error("Malformed a.out file `%s'", conv.error_fname.c_str()); }

// OMF indexes count from 1, which leaves 0 free for "none", as weak_zero_index uses it. This must
// run before names are registered or indexes handed out.
void AoutConverter::init_obj() {
  conv.clear_lnames();
  conv.segdef_index = 1;
  conv.sym_index = 1;
  conv.group_index = 1;
  conv.weak_zero_index = 0;
  aout.text_thread = aout.data_thread = aout.bss_thread = aout.flat_thread = -1;
  aout.frame_thread_index = aout.target_thread_index = 0;
  sets_init();
  debug_buffers_init();
}

namespace {

// Releases everything of the module, also when the conversion stops with an
// error, so that nothing points into an image the driver has freed.
// At the end of the module, also when the conversion stops with an error:
// the counts of the warnings it held back.
struct ModuleScope {
  Diag &diag;
  ~ModuleScope() { diag.end_module(); }
};

}  // namespace

// Header check and layout: every section and the string table inside the
// image, in the order text, data, relocations, symbols, strings.
void AoutConverter::layout(View image) {
  // The size is tested first, so that the magic is read from inside the buffer. The upper 16 bits
  // of that word are ignored.
  if (image.size() < EXEC_SIZE || (image.u32(0) & 0xFFFF) != OMAGIC)
    error("Input file `%s' is not an a.out file", conv.error_fname.c_str());
  aout.image = View(image.bytes(), format("Malformed a.out file `%s'", conv.error_fname.c_str()));
  const View &img = aout.image;
  aout.a_text = img.u32(4);
  aout.a_data = img.u32(8);
  aout.a_bss = img.u32(12);
  aout.a_syms = img.u32(16);
  aout.a_trsize = img.u32(24);
  aout.a_drsize = img.u32(28);
  // The sizes are also kept as signed 32-bit values, so larger ones are refused before the casts
  // below.
  if (aout.a_text > 0x7FFFFFFF || aout.a_data > 0x7FFFFFFF) malformed();
  aout.text_size = static_cast<std::int32_t>(aout.a_text);
  aout.data_size = static_cast<std::int32_t>(aout.a_data);
  // Held in 64 bits so that adding up 32-bit sizes cannot wrap round to a small offset. With
  // a_text 0x1000 and a_data 0x200, the text relocations start at EXEC_SIZE + 0x1200.
  std::uint64_t off = EXEC_SIZE;
  View text = img.sub(off, aout.a_text);
  off += aout.a_text;
  View data = img.sub(off, aout.a_data);
  off += aout.a_data;
  aout.text_rel = img.sub(off, aout.a_trsize);
  off += aout.a_trsize;
  aout.data_rel = img.sub(off, aout.a_drsize);
  off += aout.a_drsize;
  aout.sym_table = img.sub(off, aout.a_syms);
  off += aout.a_syms;
  aout.sym_count = aout.a_syms / NLIST_SIZE;
  if (aout.a_syms != 0) {
    // The first word of the string table is its size and counts itself, so the table is sliced
    // from the same offset and its strings begin at position 4.
    aout.str_size = img.u32(off);
    aout.str_table = img.sub(off, aout.str_size);
  } else {
    aout.str_size = 0;
    aout.str_table = img.sub(off, 0);
  }
  aout.text.assign(text.data(), text.data() + text.size());
  aout.data.assign(data.data(), data.data() + data.size());
}

namespace {

bool known_entry_type(std::uint8_t t) {
  if (t <= 0x09 || t == 0x0B || (t >= 0x0D && t <= 0x11) || (t >= 0x14 && t <= 0x19)) return true;
  switch (t) {
    case 0x20: case 0x24: case 0x26: case 0x28: case 0x40: case 0x44: case 0x64: case 0x69:
    case 0x6B: case 0x6C: case 0x6D: case 0x80: case 0x84: case 0xA0: case 0xC0: case 0xE0:
      return true;
    default:
      return false;
  }
}

}  // namespace

void AoutConverter::list_unknown_stabs() {
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    std::uint8_t t = aout.n_type(i);
    if (known_entry_type(t)) continue;
    std::string name(aout.name(i));
    emit_warning_line(format("Unknown symbol table entry: 0x%.2x \"%s\"\n", t, name.c_str()));
  }
}

// -1 means no entry point, which write_modend() tests for. The symbol may be local or external but
// must be N_TEXT, because the end record gives its address relative to the text segment.
void AoutConverter::find_entry_symbol() {
  aout.entry_symbol = -1;
  if (!opt.entry_name) return;
  std::int64_t i = find_symbol(*opt.entry_name);
  if (i < 0) error("Entry symbol not found");
  if ((aout.n_type(static_cast<std::uint32_t>(i)) & ~N_EXT) != N_TEXT) error("Entry symbol not in text segment");
  aout.entry_symbol = static_cast<int>(i);
}

// Later records refer to names by index, so the names of segments, classes, sets and groups are
// all registered here, before write_lnames() runs.
void AoutConverter::register_names() {
  aout.ovl_name = conv.find_lname("");
  get_seg_name_for_seg_name(opt, "TEXT32", aout.TEXTNAME);
  get_seg_name_for_seg_name(opt, "DATA32", aout.DATANAME);
  get_seg_name_for_seg_name(opt, "BSS32", aout.BSSNAME);
  aout.text_seg_name = conv.find_lname(aout.TEXTNAME);
  aout.data_seg_name = conv.find_lname(aout.DATANAME);
  aout.bss_seg_name = conv.find_lname(aout.BSSNAME);
  aout.udat_seg_name = opt.udat_seg_string ? conv.find_lname(*opt.udat_seg_string) : aout.data_seg_name;
  if (aout.do_debug) {
    aout.symbols_seg_name = conv.find_lname("$$SYMBOLS");
    aout.types_seg_name = conv.find_lname("$$TYPES");
  }
  aout.code_class_name = conv.find_lname("CODE");
  aout.data_class_name = conv.find_lname("DATA");
  aout.bss_class_name = conv.find_lname("BSS");
  if (aout.do_debug) {
    aout.debsym_class_name = conv.find_lname("DEBSYM");
    aout.debtyp_class_name = conv.find_lname("DEBTYP");
  }
  define_set_names();
  aout.flat_group_name = conv.find_lname("FLAT");
  std::string gname;
  // Index 0 stands for "no group", which write_grpdefs() tests for.
  aout.dgnameidx = get_group_name_for_seg_name(opt, aout.DATANAME, gname) == 0 ? conv.find_lname(gname) : 0;
  aout.bgnameidx = get_group_name_for_seg_name(opt, aout.BSSNAME, gname) == 0 ? conv.find_lname(gname) : 0;
  aout.dgroup_group_name = conv.find_lname("DGROUP");
}

void AoutConverter::write_header_records() {
  write_theadr();
  write_tis();
  write_libs();
  write_debug_style();
  write_dbgpack();
  write_idmdll();
  write_lnames();
}

void AoutConverter::write_segdefs() {
  aout.text_index = seg_def(aout.text_seg_name, aout.code_class_name, aout.a_text, 0);
  // With a separate segment for the data, that one takes all of a_data, and the usual data segment
  // is still defined but with length 0. Otherwise both indexes name the same segment.
  if (opt.udat_seg_string) aout.udat_index = seg_def(aout.udat_seg_name, aout.data_class_name, aout.a_data, 0);
  aout.data_index = seg_def(aout.data_seg_name, aout.data_class_name, opt.udat_seg_string ? 0 : aout.a_data, 0);
  if (!opt.udat_seg_string) aout.udat_index = aout.data_index;
  write_set_segs();
  aout.bss_index = seg_def(aout.bss_seg_name, aout.bss_class_name, aout.a_bss, 0);
  if (aout.do_debug) {
    // The debug data has to be converted before its two segments are defined, because their
    // lengths are part of the definitions.
    convert_debug_info();
    aout.symbols_index = seg_def(aout.symbols_seg_name, aout.debsym_class_name, debug_sst_size(), 0);
    aout.types_index = seg_def(aout.types_seg_name, aout.debtyp_class_name, debug_tt_size(), 0);
  }
}

void AoutConverter::group_member(int segdef) {
  put_8(0xFF);
  put_idx(segdef);
}

// Group indexes follow the order of the records: FLAT first, DGROUP second. Membership is decided
// by comparing name indexes, which relies on find_lname() giving one index per name. The set
// segments join DGROUP whatever group data and bss are in.
void AoutConverter::write_grpdefs() {
  aout.flat_index = conv.group_index++;
  init_rec(OMFRT_GRPDEF);
  put_idx(aout.flat_group_name);
  write_rec();

  aout.dgroup_index = conv.group_index++;
  init_rec(OMFRT_GRPDEF);
  put_idx(aout.dgroup_group_name);
  if (aout.dgnameidx == aout.dgroup_group_name) group_member(aout.data_index);
  if (aout.bgnameidx == aout.dgroup_group_name) group_member(aout.bss_index);
  for (int seg : set_segments()) group_member(seg);
  write_rec();

  // Groups named by -G other than DGROUP take the next GRPDEF positions;
  // no record refers to them by index.
  if (aout.bgnameidx > 0 && aout.bgnameidx != aout.dgroup_group_name) {
    init_rec(OMFRT_GRPDEF);
    put_idx(aout.bgnameidx);
    group_member(aout.bss_index);
    // When data and bss share a group, this one record lists both, and the last test below keeps a
    // second record for the same group from being written.
    if (aout.dgnameidx == aout.bgnameidx) group_member(aout.data_index);
    write_rec();
  }
  if (aout.dgnameidx > 0 && aout.dgnameidx != aout.dgroup_group_name && aout.dgnameidx != aout.bgnameidx) {
    init_rec(OMFRT_GRPDEF);
    put_idx(aout.dgnameidx);
    group_member(aout.data_index);
    write_rec();
  }
}

// The order matters: write_wkext() needs the indexes that write_extdef() assigns, and
// write_comdef() continues the numbering where the externals stopped.
void AoutConverter::write_symbol_records() {
  write_import_i2();
  write_export();
  write_extdef();
  write_wkext();
  write_comdef();
  write_pubdef();
  write_set_pub();
  write_alias();
}

void AoutConverter::write_contents() {
  write_seg(aout.text_index, aout.text_seg_name, aout.text, aout.text_rel.bytes(), 0, {}, RELOC_TEXT);
  write_seg(aout.udat_index, aout.data_seg_name, aout.data, aout.data_rel.bytes(), 0, {}, RELOC_DATA);
  write_set_data();
  if (aout.do_debug) {
    write_debug_segments();
    write_linnum();
  }
}

void AoutConverter::write_modend() {
  init_rec(OMFRT_MODEND32);
  if (aout.entry_symbol >= 0) {
    put_8(0xC1);
    put_8(0x50);
    put_idx(aout.text_index);
    // The symbol's value serves unchanged as the offset into the text segment, since text starts
    // at address 0.
    put_32(aout.n_value(static_cast<std::uint32_t>(aout.entry_symbol)));
  } else {
    put_8(0x00);
  }
  write_rec();
}

void AoutConverter::aout_to_omf(const std::uint8_t *buffer, std::size_t size) {
  // Closing the module in a destructor covers the early return for import modules as well.
  ModuleScope scope{diag};
  aout = AoutModule{};
  layout(View(std::span<const std::uint8_t>(buffer, size), ""));
  aout.sym_more.assign(aout.sym_count, symbol{});
  conv.stabs.entries = aout.sym_table.sub(0, std::uint64_t{aout.sym_count} * NLIST_SIZE);
  conv.stabs.sym_count = aout.sym_count;
  conv.stabs.strings = aout.str_table;
  if (opt.unknown_stabs) list_unknown_stabs();
  find_entry_symbol();
  init_obj();
  // Import modules are looked for when the output is a library. The second handler is tried if the
  // first declines, and once either accepts, none of the steps below run.
  if (conv.out_lib && (handle_import_i2() || handle_import_i1())) return;
  aout.do_debug = !opt.strip_symbols && aout.a_syms != 0;
  register_names();
  conv.find_module_name();
  write_header_records();
  write_segdefs();
  write_grpdefs();
  write_symbol_records();
  write_pass2();
  write_contents();
  write_modend();
}

// The scan of find_symbol_ex made into two indexes: string-table positions
// by string, symbol entries by string position.
void AoutConverter::build_lookup() {
  aout.lookup_built = true;
  const std::uint8_t *s = aout.str_table.data();
  // The size word takes positions 0 to 3. With the strings "_a" and "bc" the scan finds them at 4
  // and 7 and stops at 10.
  std::uint32_t pos = 4;
  while (pos < aout.str_size) {
    const void *nul = std::memchr(s + pos, 0, aout.str_size - pos);
    if (!nul) break;  // a string without its NUL in the table matches no name
    std::uint32_t end = static_cast<std::uint32_t>(static_cast<const std::uint8_t *>(nul) - s);
    std::string_view str(reinterpret_cast<const char *>(s + pos), end - pos);
    // The key leaves out the leading characters that strip_underscore() counts, so a search must
    // use the stripped form. The same key can collect several positions.
    aout.strings_by_name[str.substr(static_cast<std::size_t>(strip_underscore(opt, str)))].push_back(pos);
    pos = end + 1;
  }
  for (std::uint32_t i = 0; i < aout.sym_count; i++) aout.symbols_by_strx[aout.n_strx(i)].push_back(i);
}

// Text, data and bss symbols match whether local or external. An undefined one matches when the
// caller asks for it through `fext`, or when a nonzero value makes it a common symbol.
bool AoutConverter::is_findable(std::uint32_t i, int fext) {
  std::uint8_t t = aout.n_type(i);
  std::uint8_t base = t & ~N_EXT;
  if (base == N_TEXT || base == N_DATA || base == N_BSS) return true;
  if (fext && t == (N_UNDF | N_EXT)) return true;
  if (t >= N_WEAKA && t <= N_WEAKB) return true;
  return base == N_UNDF && aout.n_value(i) != 0;
}

std::int64_t AoutConverter::find_symbol(std::string_view name) { return find_symbol_ex(name, -1, 0); }

// Returns the first match, going through the strings in table order and then through the entries
// that use each string. `not_entry` leaves out one entry; -1 leaves out none, as entry numbers are
// never negative.
std::int64_t AoutConverter::find_symbol_ex(std::string_view name, std::int64_t not_entry, int fext) {
  if (!aout.lookup_built) build_lookup();
  auto strings = aout.strings_by_name.find(name);
  if (strings == aout.strings_by_name.end()) return -1;
  for (std::uint32_t pos : strings->second) {
    auto syms = aout.symbols_by_strx.find(pos);
    if (syms == aout.symbols_by_strx.end()) continue;
    for (std::uint32_t i : syms->second)
      if (i != not_entry && is_findable(i, fext)) return i;
  }
  return -1;
}

// The symbol records put these types into the output, so they must be set before
// write_symbol_records() runs.
void AoutConverter::set_hll_type(std::int64_t index, int hll_type) {
  if (index < 0 || index >= aout.sym_count)
    error("Internal error! Invalid index (%lld) passed to set_hll_type().", static_cast<long long>(index));
  aout.sym_more[static_cast<std::size_t>(index)].hll_type = hll_type;
}

}  // namespace aout

void convert_aout(RunContext &run, const ModuleOutput &out, InputArchive &input, const std::uint8_t *buffer,
                  std::size_t size) {
  aout::AoutConverter(run, out, input).aout_to_omf(buffer, size);
}

}  // namespace tarvok
