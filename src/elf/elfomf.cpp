#include "elf/elfomf.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "debug/dwarfhll.h"
#include "debug/stabshll.h"
#include "support/diag.h"
#include "omf/weakname.h"
#include "elf/elflines.h"
#include "elf/elfmodel.h"
#include "omf/omf.h"
#include "omf/omflib.h"

namespace tarvok {

namespace {

// Upper bound for the data bytes of one record. Writers that pack several entries open a new
// record before they pass it; a group or a library name cannot be split and ends in an error
// instead.
constexpr std::size_t RECORD_LIMIT = 1020;

}  // namespace

// The record joins the list at once, still empty, and the caller fills it through the pointer. The
// order of these calls is therefore the order of the records in the module.
omf_record *ElfConverter::new_record(int type) {
  omf_record *r = omf_create_and_append_record(elfmod.omf_records, type);
  if (!r) error("Out of memory");
  return r;
}

// OMF names carry one length byte.  A longer name (C++ templates, long
// section names) becomes 255 characters that end in a hash of the whole
// name, the rule of the a.out front end, so that every module that uses
// the name writes the same one; the warning comes once per name.
std::string_view ElfConverter::fit_name(std::string_view name, std::string &store) {
  // The result is a view of either name or store, so both must outlive its use.
  if (name.size() <= 255) return name;
  // The prefix gives up as many characters as the hash text has, which makes the sum exactly 255,
  // the most that one length byte can state.
  const std::string h = name_hash_text(name);
  store.assign(name.substr(0, 255 - h.size()));
  store += h;
  if (elfmod.long_names_warned.emplace(name).second)
    diag.warning("Symbol length truncated to 255 characters (from %d) for `%s'", static_cast<int>(name.size()),
            shown_text(name).c_str());
  return store;
}

// Kept out of line so that put_name needs no std::string for the usual short name.
[[gnu::noinline]] void ElfConverter::put_long_name(omf_record *r, std::string_view name) {
  std::string store;
  omf_put_str(r, fit_name(name, store));
}

void ElfConverter::put_name(omf_record *r, std::string_view name) {
  if (name.size() > 255) [[unlikely]]
    put_long_name(r, name);
  else
    omf_put_str(r, name);
}

namespace {

// An OMF index takes one byte up to 0x7F and two bytes up to 0x7FFF. A larger one has no encoding,
// and a shortened one would name another entry, so the conversion stops.
void put_index(omf_record *r, std::uint32_t idx) {
  if (omf_put_index(r, idx) != 0) error("Too many OMF indexes (%u) in module", idx);
}

}  // namespace

// A symbol name as written into a record: -z drops one leading underscore.
std::string_view ElfConverter::put_sym_name(std::string_view name) { return name.substr(static_cast<std::size_t>(strip_underscore(opt, name))); }

// Case does not matter. Without a linker type the answer is false for any name, so a caller with a
// default for that case must test opt.ld_type itself.
bool ElfConverter::ld_type_is(const char *name) { return opt.ld_type && strcasecmp(opt.ld_type->c_str(), name) == 0; }

bool is_weak_definition(const symbol &s) {
  return s.bind == SYMB_WEAK && s.shndx != SHN_UNDEF && s.type != SYMT_SECTION && s.type != SYMT_FILE &&
         !s.name.empty();
}

// The text goes in as raw bytes without a length byte. Comments that carry a counted name, as in
// write_dbgpack and write_idmdll, build their record themselves for that reason.
void ElfConverter::write_comment(std::uint8_t attr, std::uint8_t cls, const std::vector<std::uint8_t> &text) {
  omf_record *r = new_record(OMFRT_COMENT);
  omf_put_8(r, attr);
  omf_put_8(r, cls);
  omf_put(r, text.data(), text.size());
}

void ElfConverter::write_theadr() {
  std::string name;
  elf_enum_symbols(*elfmod.image, [&](const elf_enum_symbols_info &info) {
    // The upper four bits of st_info hold the binding, so a value of at most 15 means a local
    // symbol.
    if ((info.sym.st_info & 0x0F) == SYMT_FILE && info.sym.st_info <= 15) {
      name = std::string(info.symname);
      return 1;
    }
    return 0;
  });
  // With no file symbol, or one with an empty name, the output file's name stands in.
  if (name.empty()) name = conv.out_fname;
  omf_record *r = new_record(OMFRT_THEADR);
  put_name(r, name);
}

// The level is stored low byte first: 0x0101 gives the bytes 01 01, and 0x0100 gives 00 01. An
// unset linker type counts as VAC365; a type other than the two named here gets no record.
void ElfConverter::write_tis() {
  int level;
  if (!opt.ld_type || ld_type_is("VAC365"))
    level = 0x0101;
  else if (ld_type_is("VAC308"))
    level = 0x0100;
  else
    return;
  write_comment(0x00, CLASS_TIS, {'T', 'I', 'S', static_cast<std::uint8_t>(level), static_cast<std::uint8_t>(level >> 8)});
}

void ElfConverter::write_libs() {
  for (const std::string &lib : opt.libreqs) {
    // The attribute and class bytes take two of the 1020, which leaves 1018 for the name.
    if (lib.size() > RECORD_LIMIT - 2) error("Library name too long: `%.64s...'", lib.c_str());
    write_comment(CMT_NOLIST, CLASS_DEFLIB, std::vector<std::uint8_t>(lib.begin(), lib.end()));
  }
}

void ElfConverter::write_debug_style() {
  write_comment(CMT_NOPURGE, CLASS_DEBUG, {static_cast<std::uint8_t>(opt.hll_version), 'H', 'L'});
}

// A name from the options wins; without one only VAC308 has a default, and other types get no
// record.
void ElfConverter::write_dbgpack() {
  std::optional<std::string> name = opt.dbgpack_name;
  if (!name && ld_type_is("VAC308")) name = "LNKOH410";
  if (!name) return;
  omf_record *r = new_record(OMFRT_COMENT);
  omf_put_8(r, CMT_NOPURGE);
  omf_put_8(r, CLASS_DBGPACK);
  put_name(r, *name);
}

void ElfConverter::write_idmdll() {
  if (!opt.idmdll_name) return;
  omf_record *r = new_record(OMFRT_COMENT);
  omf_put_8(r, 0x00);
  omf_put_8(r, CLASS_IDMDLL);
  put_name(r, *opt.idmdll_name);
  omf_put_8(r, 0);
}

// A name's index is its position counted over all LNAMES records, so starting a new record changes
// no index. A name registered after this point would have an index but no entry.
void ElfConverter::write_lnames() {
  omf_record *r = nullptr;
  for (const std::string &name : conv.lnames) {
    if (!r || r->data.size() + name.size() + 1 > RECORD_LIMIT) r = new_record(OMFRT_LNAMES);
    put_name(r, name);
  }
}

// Runs after the debug segments are added, so that they get an attribute too, and before
// write_segdefs, which writes it.
void ElfConverter::set_seg_attributes() {
  for (auto &s : elfmod.segments) s->omf_attr = s->name == "STACK" ? 0xB5 : 0xA9;
}

void ElfConverter::write_segdefs() {
  for (auto &sp : elfmod.segments) {
    segment &s = *sp;
    // The 16-bit form can describe up to 65536 bytes, so 65537 is the first size that needs
    // SEGDEF32 unless force_big asks for it anyway.
    bool big = s.size > 65536 || opt.force_big;
    omf_record *r = omf_create_and_append_record(elfmod.omf_records, big ? OMFRT_SEGDEF32 : OMFRT_SEGDEF);
    if (!r) error("Out of memory writing SEGDEF");
    if (big) {
      omf_put_8(r, static_cast<std::uint32_t>(s.omf_attr));
      omf_put_32(r, s.size);
    } else if (s.size == 65536) {
      // 65536 does not fit the 16-bit length field. It is written as length 0 with the bit 0x02
      // set, so an attribute of 0xA9 goes out as 0xAB.
      omf_put_8(r, static_cast<std::uint32_t>(s.omf_attr | 0x02));
      omf_put_16(r, 0);
    } else {
      omf_put_8(r, static_cast<std::uint32_t>(s.omf_attr));
      omf_put_16(r, s.size);
    }
    put_index(r, static_cast<std::uint32_t>(s.name_index));
    put_index(r, static_cast<std::uint32_t>(s.class_index));
    put_index(r, static_cast<std::uint32_t>(elfmod.ovl_name));
    // The number must match the place of the SEGDEF in the module. Groups, publics and the entry
    // point use it, so they are written later.
    s.segdef_index = conv.segdef_index++;
    // These stay 0 when no such segment exists, which write_modend tests. If several segments
    // share the name, the last one counts.
    if (s.name == "TEXT32") elfmod.text_index = s.segdef_index;
    if (s.name == "DATA32") elfmod.data_index = s.segdef_index;
    if (s.name == "BSS32") elfmod.bss_index = s.segdef_index;
  }
}

void ElfConverter::write_groups() {
  for (auto &g : elfmod.groups) {
    omf_record *r = new_record(OMFRT_GRPDEF);
    put_index(r, static_cast<std::uint32_t>(g->name_index));
    for (segment *s : g->segments) {
      // A member takes the 0xFF byte and an index of one or two bytes, three at most. The whole
      // group has to fit one GRPDEF.
      if (r->data.size() + 3 > RECORD_LIMIT) error("Too many segments in group `%s'", g->name.c_str());
      omf_put_8(r, 0xFF);
      put_index(r, static_cast<std::uint32_t>(s->segdef_index));
    }
  }
}

// The EXTDEF record still being filled, carried from one add_extdef call to the next; null before
// the first.
struct ElfConverter::extdefstruct {
  omf_record *rec = nullptr;
};

// Appends one external but does not number it: the caller takes conv.sym_index just before each
// call, and the two must stay in step.
void ElfConverter::add_extdef(extdefstruct &ed, std::string_view name, int type_index) {
  std::string written = build_opt_under_name(opt, name, 1);
  // n may point into written, which therefore has to live until the name is stored.
  std::string_view n = put_sym_name(written);
  // The room covers the length byte and the type index, which needs a second byte above 127.
  std::size_t need = n.size() + 3 + (type_index > 127 ? 1 : 0);
  if (!ed.rec || ed.rec->data.size() + need > RECORD_LIMIT) ed.rec = new_record(OMFRT_EXTDEF);
  put_name(ed.rec, n);
  put_index(ed.rec, static_cast<std::uint32_t>(type_index));
}

void ElfConverter::write_extdef() {
  extdefstruct ed;
  for (symbol &s : elfmod.symbols) {
    if (is_weak_definition(s)) {
      // The module's own references to a weak definition go through an
      // external of the plain name, so that a strong definition elsewhere
      // wins; the definition itself is public under its weak name.
      s.symdef_index = conv.sym_index++;
      add_extdef(ed, s.name, s.hll_type);
      continue;
    }
    if (s.shndx != SHN_UNDEF || s.name.empty()) continue;
    if (s.bind == SYMB_WEAK && conv.weak_zero_index == 0) {
      conv.weak_zero_index = conv.sym_index++;
      add_extdef(ed, "WEAK$ZERO", 0);
    }
    s.symdef_index = conv.sym_index++;
    add_extdef(ed, s.name, s.hll_type);
  }
}

void ElfConverter::write_wkext() {
  for (symbol &s : elfmod.symbols) {
    if (s.shndx != SHN_UNDEF || s.name.empty() || s.bind != SYMB_WEAK) continue;
    omf_record *r = new_record(OMFRT_COMENT);
    omf_put_8(r, CMT_NOPURGE);
    omf_put_8(r, CLASS_WKEXT);
    put_index(r, static_cast<std::uint32_t>(s.symdef_index));
    put_index(r, static_cast<std::uint32_t>(conv.weak_zero_index));
  }
}

namespace {

// Up to 0x7F the length is a single byte; above that a marker byte tells the width that follows. A
// length of 1 is raised to 4 and written as 04, 200 becomes 0x81 and a 16-bit 200, and 0x12345
// becomes 0x84 and three bytes.
void put_comdef_length(omf_record *r, std::uint32_t len) {
  if (len < 4) len = 4;
  if (len <= 0x7F) {
    omf_put_8(r, len);
  } else if (len <= 0xFFFF) {
    omf_put_8(r, 0x81);
    omf_put_16(r, len);
  } else if (len <= 0xFFFFFF) {
    omf_put_8(r, 0x84);
    omf_put_24(r, len);
  } else {
    omf_put_8(r, 0x88);
    omf_put_32(r, len);
  }
}

// A communal: uninitialised storage the linker allocates.  A common symbol
// of a module without BSS segment is one too; without its COMDEF its
// references would name external index 0.
bool is_communal(const symbol &s) {
  // A weak definition is written as a public by write_pubdef1, so it must not be a communal as
  // well.
  if (is_weak_definition(s)) return false;
  if (s.type == SYMT_SECTION || s.type == SYMT_FILE || s.bind == SYMB_LOCAL) return false;
  // A symbol with a segment is judged by that segment alone; its own is_bss flag counts only when
  // it has none.
  if (s.seg) return s.seg->is_bss != 0;
  return s.is_bss != 0 && !s.name.empty();
}

}  // namespace

void ElfConverter::write_comdef() {
  omf_record *r = nullptr;
  for (symbol &s : elfmod.symbols) {
    if (!is_communal(s)) continue;
    s.is_bss = 1;
    s.symdef_index = conv.sym_index++;
    std::string written = build_opt_under_name(opt, s.name, 2);
    std::string_view n = put_sym_name(written);
    if (!r || r->data.size() + n.size() + 12 > RECORD_LIMIT) r = new_record(OMFRT_COMDEF);
    put_name(r, n);
    put_index(r, 0);
    omf_put_8(r, 0x62);
    put_comdef_length(r, s.length);
  }
}

void ElfConverter::add_library_public(std::string_view name) {
  std::string msg, store;
  if (name.size() > 255) [[unlikely]] name = fit_name(name, store);
  if (omflib_add_pub(*conv.out_lib, std::string(name), conv.mod_page, msg) != 0) error("%s", omflib_failure(conv.out_fname, msg, errno).c_str());
}

namespace {

// BSS is tested before code, so a segment flagged as both counts as BSS. write_pubdef1 uses the
// answer to decide whether a weak public enters the library dictionary.
WeakKind weak_kind(const symbol &s) {
  if (!s.seg) return WeakKind::absolute;
  if (s.seg->is_bss) return WeakKind::bss;
  return s.seg->is_code ? WeakKind::text : WeakKind::data;
}

bool is_public_of(const symbol &s) {
  return s.type != SYMT_SECTION && s.type != SYMT_FILE && s.bind != SYMB_LOCAL && !s.name.empty() &&
         s.shndx != SHN_UNDEF;
}

}  // namespace

// The state of one write_pubdef1 call. A PUBDEF record names its group and segment once and has
// one offset width for all its entries, so a change of segment or width needs a new record.
struct ElfConverter::pubdefstruct {
  omf_record *rec = nullptr;
  segment *seg = nullptr;
  int index = 0;
  int big = 0;
};

// `syms`: publics of the segment, all with 16-bit offsets or all not.
void ElfConverter::write_pubdef1(pubdefstruct &pd, const std::vector<symbol *> &syms) {
  pd.rec = nullptr;
  for (symbol *sp : syms) {
    symbol &s = *sp;
    std::uint32_t offset = s.value;
    bool weak = is_weak_definition(s);
    // The name is copied only when it changes (a weak name, -Z).
    std::string written;
    std::string_view name = s.name;
    if (weak || (opt.opt_addunder & 2)) {
      written = build_opt_under_name(opt, weak ? weak_process_name(s.name) : std::string(s.name), 2);
      name = written;
    }
    std::string_view n = put_sym_name(name);
    std::size_t need = n.size() + 6 + (s.hll_type > 127 ? 1 : 0);
    if (!pd.rec || pd.rec->data.size() + need > RECORD_LIMIT) {
      pd.rec = new_record(pd.big ? OMFRT_PUBDEF32 : OMFRT_PUBDEF);
      // Filled up to the limit, as a rule: its room once, not by doubling.
      pd.rec->data.reserve(RECORD_LIMIT);
      put_index(pd.rec, static_cast<std::uint32_t>(elfmod.flat_index));
      put_index(pd.rec, static_cast<std::uint32_t>(pd.index));
    }
    const auto type = static_cast<std::uint32_t>(s.hll_type);
    if (n.size() <= 255 && type <= 0x7FFF) {
      // The entry in one step: name, offset and type index.
      std::uint8_t entry[256 + 6];
      std::size_t k = 0;
      entry[k++] = static_cast<std::uint8_t>(n.size());
      std::memcpy(entry + k, n.data(), n.size());
      k += n.size();
      for (int i = 0; i < (pd.big ? 4 : 2); i++) entry[k++] = static_cast<std::uint8_t>(offset >> (8 * i));
      if (type > 0x7F) entry[k++] = static_cast<std::uint8_t>(0x80 | type >> 8);
      entry[k++] = static_cast<std::uint8_t>(type);
      omf_put(pd.rec, entry, k);
    } else {
      put_name(pd.rec, n);
      if (pd.big)
        omf_put_32(pd.rec, offset);
      else
        omf_put_16(pd.rec, offset);
      put_index(pd.rec, type);
    }
    // Libraries are searched for weak code and initialised data only.
    if (conv.out_lib && (!weak || weak_enters_dictionary(weak_kind(s)))) add_library_public(n);
  }
}

// Makes the name as spelled in the ELF object a second name for the form with the option's
// underscore handling. The record holds the alias first, then the name it stands for.
void ElfConverter::write_aliases(const std::vector<symbol *> &syms) {
  for (symbol *sp : syms) {
    symbol &s = *sp;
    // An alias would define the plain name of a weak definition strongly.
    if (!is_public_of(s) || s.type == SYMT_NOTYPE || is_weak_definition(s)) continue;
    omf_record *r = new_record(OMFRT_ALIAS);
    std::string_view alias = put_sym_name(s.name);
    std::string subst = build_opt_under_name(opt, s.name, 4);
    put_name(r, alias);
    put_name(r, put_sym_name(subst));
    if (conv.out_lib) add_library_public(alias);
  }
}

void ElfConverter::write_pubdef() {
  // The publics of each section in symbol-table order, those with 16-bit
  // offsets apart from the others (every segment's of the first kind are
  // written before any of the second), so that each segment's publics are
  // found in one walk over the symbols.  The aliases take every symbol of
  // the section.
  const std::size_t sections = elfmod.image->num_sections();
  const bool aliases = (opt.opt_addunder & 4) != 0;
  std::vector<std::vector<symbol *>> small(sections), big(sections), all(aliases ? sections : 0);
  for (symbol &s : elfmod.symbols) {
    if (!s.sec_ref) continue;
    const std::size_t sec = s.shndx;
    if (aliases) all[sec].push_back(&s);
    if (!is_public_of(s)) continue;
    (s.value > 0xFFFF || opt.force_big ? big : small)[sec].push_back(&s);
  }
  static const std::vector<symbol *> none;
  for (int pass = 0; pass < 2; pass++) {
    for (auto &segp : elfmod.segments) {
      segment &seg = *segp;
      if (seg.name == "$$SYMBOLS" || seg.name == "$$TYPES") continue;
      pubdefstruct pd;
      pd.seg = &seg;
      pd.index = seg.segdef_index;
      pd.big = pass;
      write_pubdef1(pd, !seg.elfsec ? none : pass ? big[seg.elf_index] : small[seg.elf_index]);
      if (pass == 0 && aliases) write_aliases(seg.elfsec ? all[seg.elf_index] : none);
    }
  }
}

// Marks where a linker may end its first pass. Segments, groups, externals and publics must stand
// before it, data and fixups after it.
void ElfConverter::write_pass2() { write_comment(CMT_NOLIST, CLASS_PASS, {0x01}); }

void ElfConverter::write_modend() {
  omf_record *r = new_record(OMFRT_MODEND32);
  // The option only decides whether there is a start address; the address written is offset 0 of
  // TEXT32.
  if (opt.entry_name && elfmod.text_index == 0)
    diag.warning("Module `%s' has no TEXT32 segment; no entry point written", conv.error_fname.c_str());
  if (opt.entry_name && elfmod.text_index != 0) {
    omf_put_8(r, 0xC1);
    omf_put_8(r, 0x50);
    put_index(r, static_cast<std::uint32_t>(elfmod.text_index));
    omf_put_32(r, 0);
  } else {
    omf_put_8(r, 0x00);
  }
}

// The stabs become $$TYPES and $$SYMBOLS; the two segments take the debug
// converter's buffers and record starts over.
void ElfConverter::convert_debug_segments() {
  ElfDebugSource source(*this);
  bool converted = false;
  if (elfmod.dwarf) {
    // A fault in the DWARF's symbols or types costs them, not the module.
    try {
      DwarfHllConverter converter(opt, diag, clock, conv.stabs, *elfmod.dwarf);
      converter.set_file_name(conv.error_fname);
      converter.set_call_frames([this] { return call_frames(); },
                                4 * std::uint64_t{elfmod.image->image().size()} + (1u << 20));
      converter.convert_debug(source);
      converter.hand_over(conv);
      converted = true;
      for (const std::string &line : converter.left_out_lines())
        diag.warning("%s: %s", conv.error_fname.c_str(), line.c_str());
    } catch (const Exit &e) {
      if (e.status != 2) throw;
      diag.warning("%s: %s; its DWARF procedures, variables and types are not converted", conv.error_fname.c_str(),
                   e.message.c_str());
    }
  }
  // The DWARF has given everything (its line rows were taken before): its
  // DIEs and attributes go before the segments are written.
  elfmod.dwarf.reset();
  if (!converted) {
    StabsConverter converter(opt, diag, clock, conv.stabs, true);
    converter.convert_debug(source);
    converter.hand_over(conv);
  }
  // Only the debug converter looks symbols up by name.
  elfmod.nlist_by_symbol_name = {};
  auto tt_size = static_cast<std::uint32_t>(conv.tt.size());
  segment *t = add_segment("$$TYPES", "", nullptr, tt_size, std::move(conv.tt), {}, elfmod.types_seg_name,
                           elfmod.debtyp_class_name, 0);
  t->boundary = std::move(conv.tt_boundary);
  // Room was reserved by the entry count; what is left over is given back
  // before the segments are written, when memory is at its fullest.
  if (conv.sst.capacity() - conv.sst.size() > conv.sst.size() / 8) conv.sst.shrink_to_fit();
  auto sst_size = static_cast<std::uint32_t>(conv.sst.size());
  segment *s = add_segment("$$SYMBOLS", "", nullptr, sst_size, std::move(conv.sst), {}, elfmod.symbols_seg_name,
                           elfmod.debsym_class_name, 0);
  s->boundary = std::move(conv.sst_boundary);
}

// Needs do_debuginfo to be settled, since the names of the debug segments are registered only with
// it.
void ElfConverter::register_fixed_names() {
  elfmod.ovl_name = conv.find_lname("");
  elfmod.text_seg_name = conv.find_lname("TEXT32");
  elfmod.data_seg_name = conv.find_lname("DATA32");
  elfmod.bss_seg_name = conv.find_lname("BSS32");
  // Without a name of its own, this data shares DATA32.
  elfmod.udat_seg_name = opt.udat_seg_string ? conv.find_lname(*opt.udat_seg_string) : elfmod.data_seg_name;
  if (elfmod.do_debuginfo) {
    elfmod.symbols_seg_name = conv.find_lname("$$SYMBOLS");
    elfmod.types_seg_name = conv.find_lname("$$TYPES");
  }
  elfmod.code_class_name = conv.find_lname("CODE");
  elfmod.data_class_name = conv.find_lname("DATA");
  elfmod.bss_class_name = conv.find_lname("BSS");
}

// gcc -flto without -ffat-lto-objects writes only its intermediate code:
// sections .gnu.lto_*, and nothing that is loaded but empty sections.
// Converted, it would be a module without code or data.
void ElfConverter::refuse_slim_lto() {
  const ElfImage &img = *elfmod.image;
  bool lto = false;
  // Section 0 is the reserved null entry. One loaded section with contents is enough to accept the
  // module, so an object that holds both machine code and LTO sections passes.
  for (std::uint32_t i = 1; i < img.num_sections(); i++) {
    if ((img.section(i).sh_flags & SHF_ALLOC) && img.section(i).sh_size != 0) return;
    lto |= img.section_name(i).starts_with(".gnu.lto_");
  }
  if (lto)
    error("%s: GCC LTO intermediate code (-flto) without machine code; compile without -flto or with "
          "-ffat-lto-objects",
          conv.error_fname.c_str());
}

void ElfConverter::elf_to_omf() {
  refuse_slim_lto();
  // Stabs when the module has them, else its DWARF; --debug=dwarf the
  // other way round.  The one not chosen is left as if it were not there.
  const bool stabs = elf_get_secidx_by_name(*elfmod.image, ".stab") != 0;
  // find_dwarf comes last so that it runs only when DWARF is wanted. If it finds nothing,
  // dwarf_lines stays false and a module that has stabs still uses them, even with DWARF
  // requested.
  if (!opt.strip_symbols && (!stabs || opt.debug_format == DebugFormat::dwarf) && find_dwarf()) {
    elfmod.dwarf_lines = true;
    elfmod.ignore_stabs = stabs;
  }
  elfmod.do_debuginfo = !opt.strip_symbols && (stabs || elfmod.dwarf_lines);
  register_fixed_names();
  add_std_groups();
  parse_elf();
  if (elfmod.do_debuginfo) {
    elfmod.debsym_class_name = conv.find_lname("DEBSYM");
    elfmod.debtyp_class_name = conv.find_lname("DEBTYP");
    // A group that only the debug segments join must have its name among
    // the LNAMES written below.
    std::string gname;
    if (get_group_name_for_seg_name(opt, "$$TYPES", gname) == 0) conv.find_lname(gname);
    if (get_group_name_for_seg_name(opt, "$$SYMBOLS", gname) == 0) conv.find_lname(gname);
  }
  elfmod.flat_group_name = conv.find_lname("FLAT");
  elfmod.dgroup_group_name = conv.find_lname("DGROUP");
  conv.find_module_name();
  if (elfmod.dwarf_lines) dwarf_module_name();
  if (!conv.out_lib) write_theadr();
  write_tis();
  write_libs();
  if (elfmod.do_debuginfo) {
    write_debug_style();
    write_dbgpack();
  }
  write_idmdll();
  write_lnames();
  // Stands between two limits: the names it uses are already in the LNAMES, and the two segments
  // it adds still need their SEGDEFs. It also sets the symbols' HLL types, which the EXTDEF and
  // PUBDEF entries carry as type indexes.
  if (elfmod.do_debuginfo) convert_debug_segments();
  set_seg_attributes();
  write_segdefs();
  write_groups();
  write_extdef();
  write_wkext();
  write_comdef();
  write_pubdef();
  write_pass2();
  write_segments();
  if (elfmod.dwarf_lines)
    write_dwarf_linnum();
  else if (elfmod.do_debuginfo)
    write_linnum();
  write_modend();
}

// opt, diag and clock are references into run, which must outlive the converter.
ElfConverter::ElfConverter(RunContext &run, const ModuleOutput &out)
    : opt(run.opt),
      diag(run.diag),
      clock(run.clock),
      weak(run.weak_stamp, run.clock, run.diag, run.opt),
      conv(out) {}

void convert_elf(RunContext &run, const ModuleOutput &out, View image) { ElfConverter(run, out).convert(image); }

namespace {

// What an ELF header that is no i386 relocatable object holds, for the
// message that refuses it.
std::string elf_type_found(std::uint16_t type) {
  switch (type) {
    case 2: return "it is an executable (ET_EXEC); convert the object files it was linked from";
    case 3: return "it is a shared object or a position-independent executable (ET_DYN); convert the object files "
                   "it was linked from";
    case 4: return "it is a core dump (ET_CORE)";
    default: return format("its ELF type is %u", type);
  }
}

std::string elf_machine_found(const View &image) {
  const unsigned cls = image.u8(4), data = image.u8(5);
  if (data == 2) return "it is a big-endian object";
  const unsigned machine = image.u16(18);
  struct Known {
    unsigned machine;
    const char *name;
  };
  static constexpr Known known[] = {
      {2, "a SPARC"},  {8, "a MIPS"},      {20, "a PowerPC"}, {21, "a 64-bit PowerPC"}, {22, "an IBM S/390"},
      {40, "an ARM"},  {43, "a SPARC V9"}, {50, "an IA-64"},  {183, "an AArch64"},      {243, "a RISC-V"},
      {258, "a LoongArch"},
  };
  if (machine == EM_X86_64)
    return format("it is an x86-64 object (ELF machine %u, %s); compile with -m32", machine,
                  cls == 1 ? "the x32 ABI" : "64-bit");
  for (const Known &k : known)
    if (k.machine == machine) return format("it is %s object (ELF machine %u)", k.name, machine);
  return format("its ELF machine is %u", machine);
}

}  // namespace

void ElfConverter::convert(View image) {
  if (!image.contains(0, ELF32_EHDR_SIZE))
    error("Truncated: the ELF header needs %u bytes, the file has %zu", ELF32_EHDR_SIZE, image.size());
  // Big-endian fields read the wrong way round would name a nonsense type.
  if (image.u8(5) == 2) error("Not an I386 object file: %s", elf_machine_found(image).c_str());
  if (image.u16(16) != ET_REL) error("Not an object file: %s", elf_type_found(image.u16(16)).c_str());
  if (image.u16(18) != EM_386) error("Not an I386 object file: %s", elf_machine_found(image).c_str());
  elfmod.image = std::make_unique<ElfImage>(image);
  elf_to_omf();
  if (conv.out_lib) {
    if (omf_optimize_fixupps(elfmod.omf_records) != 0) error("Cannot encode fixups of `%s'", conv.error_fname.c_str());
    omf_split_fixupps(elfmod.omf_records);
    std::string msg;
    for (auto &r : elfmod.omf_records) {
      if (r->type >= OMFRT_USER0 && r->type <= OMFRT_USERF) continue;
      if (omflib_write_record(*conv.out_lib, static_cast<std::uint8_t>(r->type), r->length, r->data.data(), 1, msg) != 0)
        error("%s", omflib_failure(conv.out_fname, msg, errno).c_str());
    }
  } else {
    // A fixup that cannot be encoded (an index above 0x7FFF) is no write error.
    if (omf_optimize_fixupps(elfmod.omf_records) != 0) error("Cannot encode fixups of `%s'", conv.error_fname.c_str());
    if (omf_write_records(conv.out_file, elfmod.omf_records) != 0)
      error("Write error on output file `%s': %s", conv.out_fname.c_str(), std::strerror(errno ? errno : EIO));
  }
  diag.end_module();
}

}  // namespace tarvok
