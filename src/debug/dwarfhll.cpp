#include "debug/dwarfhll.h"

#include <algorithm>
#include <string>

#include "debug/stabdefs.h"
#include "debug/stabshll.h"
#include "dwarf/dwarfdefs.h"
#include "support/buffer.h"

namespace tarvok {

namespace {

// DW_ATE_* encodings of base types.
constexpr std::uint64_t ATE_BOOLEAN = 0x02, ATE_COMPLEX = 0x03, ATE_FLOAT = 0x04, ATE_SIGNED = 0x05,
                        ATE_SIGNED_CHAR = 0x06, ATE_UNSIGNED = 0x07, ATE_UNSIGNED_CHAR = 0x08, ATE_UTF = 0x10;

constexpr std::uint16_t TAG_CLASS = 0x02, TAG_ENUMERATION = 0x04, TAG_ARRAY = 0x01, TAG_RESTRICT = 0x37,
                        TAG_ATOMIC = 0x47, TAG_UNSPECIFIED_TYPE = 0x3b;
constexpr std::uint16_t AT_COUNT = 0x37, AT_BIT_OFFSET = 0x0c, AT_ENCODING = 0x3e, AT_ACCESSIBILITY = 0x32,
                        AT_ARTIFICIAL = 0x34, AT_VIRTUALITY = 0x4c, AT_VTABLE_ELEM_LOCATION = 0x4d,
                        AT_SIGNATURE = 0x69;
// DW_ACCESS_* values.
constexpr std::uint64_t ACCESS_PUBLIC = 1, ACCESS_PROTECTED = 2, ACCESS_PRIVATE = 3;

// Deeper chains of types than this are cut (a pointer to a pointer to ...).
constexpr std::uint32_t MAX_TYPE_DEPTH = 200;

// What an entry of one of the converter's maps takes (its node and its
// share of the buckets).
constexpr std::uint64_t MAP_ENTRY = 64;

// Little-endian fields of a record being written.
inline void put16(std::uint8_t *p, std::uint32_t x) {
  p[0] = static_cast<std::uint8_t>(x);
  p[1] = static_cast<std::uint8_t>(x >> 8);
}
inline void put32(std::uint8_t *p, std::uint32_t x) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// The HLL register of a DWARF register number of i386, or -1.
int hll_register(std::uint64_t dwarf_reg) { return dwarf_reg < 8 ? 0x10 + static_cast<int>(dwarf_reg) : -1; }

}  // namespace

DwarfHllConverter::DwarfHllConverter(const Options &o, Diag &d, Clock &c, StabTable &s, const Dwarf &dw)
    : TypeBuilder(o, d, s), clock_(c), dw_(dw) {
  hll.tarvok = 1;
  hll.hll_relocation_info_size = 16;
  budget = dw.budget();
}

pstr DwarfHllConverter::pooled(std::string_view s) {
  return tg.str_pool.addn(s, [&] { take(s.size() + 64); });
}

void DwarfHllConverter::convert_debug(DebugSource &source) {
  source_ = &source;
  hll.source = &source;
  write_cu_record(clock_.calendar());
  index_module();
  for (const DwarfUnit &u : dw_.units()) convert_unit(u);
  if (!seg_written_) change_segment(nullptr);
  write_typedefs();
  if (left_out_more_ != 0)
    left_out_lines_.push_back(std::to_string(left_out_more_vars_) + " more variables left out in " +
                              std::to_string(left_out_more_) + " more scopes");
  // The tags of the named structures, classes and enumerations that got records.
  for (type_node *t = tg.type_head; t; t = t->next) {
    if (t->index == -1) continue;
    if (t->tag == ty_struc) type_tag(0x16, t->index, t->d.struc.name);
    if (t->tag == ty_class) type_tag(0x19, t->index, t->d.class_.name);
    if (t->tag == ty_enu) type_tag(0x16, t->index, t->d.enu.name);
  }
  hll.source = nullptr;
  source_ = nullptr;
  if (budget) budget->steps += tg.steps;
}

void DwarfHllConverter::convert_unit(const DwarfUnit &u) {
  if (u.split || u.die_begin >= u.die_end) return;
  const DwarfDie &cu = dw_.die(u.die_begin);
  if (cu.tag != DW_TAG_compile_unit && cu.tag != DW_TAG_partial_unit) return;
  convert_children(u.die_begin, nullptr, nullptr);
  report_left_out({});
}

// The name of each typedef that a converted type went through, with the
// type it names: once per name and type in the module, in the order met
// (typedefs of one name in several units, or in a type unit and the unit
// that refers to it, are one).
void DwarfHllConverter::write_typedefs() {
  struct Named {
    std::string_view name;
    int index;
    std::uint32_t order;
  };
  std::vector<Named> named;
  take(typedefs_.size() * sizeof(Named));
  named.reserve(typedefs_.size());
  for (std::uint32_t die : typedefs_) {
    auto it = types_.find(die);
    if (it == types_.end() || !it->second) continue;
    named.push_back({dw_.name(dw_.die(die)), make_type(it->second), static_cast<std::uint32_t>(named.size())});
  }
  std::sort(named.begin(), named.end(), [](const Named &a, const Named &b) {
    return a.name != b.name ? a.name < b.name : a.index != b.index ? a.index < b.index : a.order < b.order;
  });
  named.erase(std::unique(named.begin(), named.end(),
                          [](const Named &a, const Named &b) { return a.name == b.name && a.index == b.index; }),
              named.end());
  std::sort(named.begin(), named.end(), [](const Named &a, const Named &b) { return a.order < b.order; });
  // A name longer than a record holds (C++ library aliases spelled out
  // with their template arguments) would be found by no lookup if cut:
  // left out, and counted in one warning.
  std::size_t too_long = 0, longest = 0;
  for (const Named &n : named) {
    const std::string_view name = n.name;
    if (name.size() > 255) {
      too_long++;
      longest = std::max(longest, name.size());
      continue;
    }
    put16(sst_record(0x12, 2, name), static_cast<std::uint32_t>(n.index));
  }
  if (too_long != 0)
    diag.warning("%s: %zu typedef names longer than the 255 characters of a typedef record left out (the longest: %zu)",
                 file_name_.c_str(), too_long, longest);
}

// What later DIEs refer to across the module: the type of each type
// unit signature, and the linkage names that definitions give the static
// members their class only declares.
void DwarfHllConverter::index_module() {
  for (const DwarfUnit &u : dw_.units()) {
    if (u.split || u.unit_type != DW_UT_type) continue;
    // The unit's DIEs lie in the order of their offsets.
    const std::uint32_t want = u.offset + u.type_offset;
    const auto &dies = dw_.dies();
    auto it = std::lower_bound(dies.begin() + u.die_begin, dies.begin() + u.die_end, want,
                               [](const DwarfDie &d, std::uint32_t off) { return d.offset < off; });
    if (it != dies.begin() + u.die_end && it->offset == want)
      type_units_.emplace_back(u.signature, static_cast<std::uint32_t>(it - dies.begin()));
  }
  // Of units with one signature, the first counts.
  std::stable_sort(type_units_.begin(), type_units_.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  // What the symbol records will take, roughly: room for it is reserved
  // once rather than found by doubling (and copying) the tables.
  std::size_t records = 0, addressed = 0, bytes = 0;
  for (std::uint32_t i = 0; i < dw_.dies().size(); i++) {
    const DwarfDie &d = dw_.die(i);
    const bool proc = d.tag == DW_TAG_subprogram;
    if (proc || d.tag == DW_TAG_variable || d.tag == DW_TAG_formal_parameter || d.tag == DW_TAG_lexical_block) {
      records += 1 + proc;  // a procedure's end record too
      addressed += proc || d.tag == DW_TAG_variable;
      bytes += (proc ? 30 : 11) + dw_.name(d).size();
    }
    if (proc) {
      // A definition that says what its declaration leaves open (clang
      // declares a lambda's operator() as returning `auto`).
      if (const DwarfAttr *t = dw_.attr(d, DW_AT_type)) {
        const std::uint32_t decl = dw_.ref(d, DW_AT_specification);
        const std::uint32_t declared = decl == DWARF_NO_DIE ? DWARF_NO_DIE : type_die(dw_.attr(dw_.die(decl), DW_AT_type));
        if (declared != DWARF_NO_DIE && dw_.die(declared).tag == TAG_UNSPECIFIED_TYPE) {
          take(MAP_ENTRY);
          deduced_result_.emplace(decl, t);
        }
      }
      continue;
    }
    if (d.tag != DW_TAG_variable) continue;
    const DwarfAttr *l = dw_.attr(d, DW_AT_linkage_name);
    if (!l) l = dw_.attr(d, DW_AT_MIPS_linkage_name);
    const std::uint32_t decl = l && l->kind == DwarfValue::string ? dw_.ref(d, DW_AT_specification) : DWARF_NO_DIE;
    if (decl != DWARF_NO_DIE) {
      take(MAP_ENTRY);
      member_linkage_.emplace(decl, l->str());
    }
  }
  take(2 * (bytes + records * sizeof(std::uint32_t) + 2 * addressed * sizeof(hll_relocation_info)));
  tables.sst.reserve(tables.sst.size() + bytes);
  tables.sst_boundary.reserve(tables.sst_boundary.size() + records);
  tables.sst_reloc.reserve(tables.sst_reloc.size() + 2 * addressed);
}

// The DIE a type attribute names: a DIE of the module, or the type of a
// type unit named by its signature.
std::uint32_t DwarfHllConverter::type_die(const DwarfAttr *a) {
  if (!a) return DWARF_NO_DIE;
  if (a->kind == DwarfValue::reference) return a->die();
  if (a->kind == DwarfValue::signature) {
    auto it = std::lower_bound(type_units_.begin(), type_units_.end(), a->u,
                               [](const auto &e, std::uint64_t sig) { return e.first < sig; });
    return it == type_units_.end() || it->first != a->u ? DWARF_NO_DIE : it->second;
  }
  return DWARF_NO_DIE;
}

segment *DwarfHllConverter::segment_at(const DwarfAddr &a) {
  return a.section == DWARF_ABS ? nullptr : source_->segment_for_section(a.section);
}

void DwarfHllConverter::change_segment(segment *seg) {
  if (seg_written_ && seg == last_seg_) return;
  seg_written_ = true;
  last_seg_ = seg;
  write_change_segment(source_->number_of(seg), seg);
}

void DwarfHllConverter::end_block(std::uint32_t patch, std::uint32_t length) {
  buffer_patch_dword(tables.sst, patch + 4, length);
  sst_start(0x02);
  sst_end();
}

// The children of a unit, a namespace, a procedure or a block, in order.
void DwarfHllConverter::convert_children(std::uint32_t parent, const Frame *frame, segment *seg,
                                         std::uint32_t *level_end) {
  // The end of the blocks converted at this level so far: the level of the
  // scope around when the parent is a block with no code of its own.
  std::uint32_t own_end = 0;
  std::uint32_t &blocks_end = level_end ? *level_end : own_end;
  for (std::uint32_t c = dw_.die(parent).first_child; c != DWARF_NO_DIE; c = dw_.die(c).next_sibling) {
    tg.steps++;
    const DwarfDie &d = dw_.die(c);
    switch (d.tag) {
      case DW_TAG_subprogram:
        if (frame)
          nested_.push_back(c);  // after the procedure around it
        else
          convert_subprogram(c);
        break;
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
      case TAG_CLASS:
        // A class defined in a function (a lambda's closure type among
        // them) holds the definitions of its methods.
        find_nested(c);
        if (!frame) {
          std::vector<std::uint32_t> found;
          found.swap(nested_);
          for (std::uint32_t n : found) convert_subprogram(n);
        }
        break;
      case DW_TAG_namespace:
        if (!frame) convert_children(c, nullptr, nullptr);
        break;
      case DW_TAG_lexical_block:
        if (frame) convert_block(c, *frame, seg, blocks_end);
        break;
      case DW_TAG_variable:
      case DW_TAG_formal_parameter: convert_variable(c, frame); break;
      default: break;
    }
  }
}

// The subprograms with code among the members of a class, and of the
// classes inside it.
void DwarfHllConverter::find_nested(std::uint32_t parent) {
  for (std::uint32_t c = dw_.die(parent).first_child; c != DWARF_NO_DIE; c = dw_.die(c).next_sibling) {
    tg.steps++;
    const std::uint16_t tag = dw_.die(c).tag;
    if (tag == DW_TAG_subprogram) nested_.push_back(c);
    if (tag == DW_TAG_structure_type || tag == DW_TAG_union_type || tag == TAG_CLASS) find_nested(c);
  }
}

// A subprogram and, after it, those defined inside it, in the order met
// (a queue, not a recursion: nesting is as deep as the input makes it).
void DwarfHllConverter::convert_subprogram(std::uint32_t die) {
  std::vector<std::uint32_t> queue{die};
  for (std::size_t i = 0; i < queue.size(); i++) {
    convert_pieces(queue[i]);
    take(nested_.size() * sizeof(std::uint32_t));
    queue.insert(queue.end(), nested_.begin(), nested_.end());
    nested_.clear();
  }
}

// The procedures of a subprogram with code: one, or one for each piece of
// a function in pieces (gcc -O2 moves the code it expects to run rarely
// into .text.unlikely, as f.cold, and an address there must belong to a
// procedure too).  A declaration or an abstract instance has no code.
void DwarfHllConverter::convert_pieces(std::uint32_t die) {
  const DwarfDie &d = dw_.die(die);
  DwarfRange r;
  if (dw_.pc_range(d, r)) {
    if (segment *s = segment_at(r.begin); s && r.begin.offset < r.end.offset) {
      scope_ = proc_range_ = r;
      convert_procedure(die, s, r.begin.offset, r.end.offset, false);
    }
    return;
  }
  const DwarfAttr *a = dw_.attr(d, DW_AT_ranges);
  if (!a) return;
  const std::vector<DwarfRange> pieces = dw_.ranges(dw_.unit_of(d), *a);
  // The pieces with code in a segment, in the list's order; of pieces that
  // overlap in their section, the one that starts first (no two
  // procedures may claim an address; found in address order, not by
  // comparing each with all).
  std::vector<std::uint32_t> order;
  take(pieces.size() * sizeof(std::uint32_t));
  for (std::uint32_t i = 0; i < pieces.size(); i++)
    if (pieces[i].begin.offset < pieces[i].end.offset && segment_at(pieces[i].begin)) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const DwarfAddr &a = pieces[x].begin, &b = pieces[y].begin;
    return a.section != b.section ? a.section < b.section : a.offset != b.offset ? a.offset < b.offset : x < y;
  });
  std::vector<bool> keep(pieces.size(), false);
  for (std::size_t k = 0, last = SIZE_MAX; k < order.size(); k++) {
    const DwarfRange &p = pieces[order[k]];
    if (last != SIZE_MAX && pieces[last].begin.section == p.begin.section && p.begin.offset < pieces[last].end.offset)
      continue;
    keep[order[k]] = true;
    last = order[k];
  }
  // Each piece converts the subprogram's children again: a function in
  // more pieces than a compiler makes (hot and cold, a few more with
  // section reordering) is held to the first MAX_PIECES, and what is
  // defined inside it is queued by the first piece only.
  std::size_t done = 0, nested_end = nested_.size();
  for (std::uint32_t i = 0; i < pieces.size(); i++) {
    if (!keep[i]) continue;
    if (done == MAX_PIECES) {
      diag.warning("%s: `%s' has %zu pieces of code; the first %zu are procedures", file_name_.c_str(),
                   std::string(name_of(die)).c_str(), static_cast<std::size_t>(std::count(keep.begin(), keep.end(), true)),
                   MAX_PIECES);
      break;
    }
    const DwarfRange &p = pieces[i];
    scope_ = proc_range_ = p;
    convert_procedure(die, segment_at(p.begin), p.begin.offset, p.end.offset, done++ > 0);
    if (done == 1) nested_end = nested_.size();
    nested_.resize(nested_end);
  }
}

void DwarfHllConverter::convert_procedure(std::uint32_t die, segment *seg, std::uint32_t start, std::uint32_t end,
                                          bool piece) {
  // The linkage name for C++ (on the declaration a definition completes,
  // as often as not), else the name.
  const DwarfAttr *l = inherited(die, DW_AT_linkage_name);
  if (!l) l = inherited(die, DW_AT_MIPS_linkage_name);
  // The function's symbol names it when the DWARF gives no linkage name
  // (C++ in an unnamed namespace) or the name of the function it is a
  // clone of (f.part.0, f.isra.0), as the stabs name functions by their
  // symbols.
  symbol *sym = source_->function_at(proc_range_.begin.section, start);
  const std::string_view sym_name = sym ? source_->name_of(sym) : std::string_view();
  std::string_view name = l && l->kind == DwarfValue::string ? l->str() : std::string_view();
  if (name.empty()) name = name_of(die);
  if (!sym_name.empty() && (!l || (sym_name.starts_with(name) && sym_name.size() > name.size() &&
                                   sym_name[name.size()] == '.')))
    name = sym_name;
  if (name.empty()) return;
  // A later piece that no symbol names is named after the function, as gcc
  // names its own.
  std::string piece_name;
  if (piece && name != sym_name) {
    piece_name = std::string(name) + ".cold";
    name = piece_name;
  }

  Frame frame = frame_of(die, seg, start);

  change_segment(seg);
  // A method is typed by its member function record and names its class.
  int ti = -1, class_index = 0;
  if (const std::uint32_t decl = method_declaration(die); decl != DWARF_NO_DIE) {
    type_node *cls = convert_type(dw_.die(decl).parent);
    type_node *mf = nullptr;
    if (auto m = methods_.find(decl); m != methods_.end()) {
      mf = m->second;
    } else if (const DwarfAttr *l = dw_.attr(dw_.die(decl), DW_AT_linkage_name); l && l->kind == DwarfValue::string) {
      // A declaring stub of a class defined in a type unit: its method
      // there has the same linkage name.
      if (pstr p = tg.str_pool.find(l->str()))
        if (auto m = tg.memfunc_by_mangled.find(p); m != tg.memfunc_by_mangled.end()) mf = m->second;
    }
    if (mf) {
      class_index = make_type(cls);
      ti = make_type(mf);
    }
  }
  const bool method = ti >= 0;
  if (!method) ti = make_type(function_type(die), name);
  if (sym) source_->set_symbol_type(sym, ti);
  hll_relocation_info r;
  r.seg = seg;
  const std::uint32_t patch = write_procedure_begin(method ? 0x1A : 0x1D, start, ti, class_index, name, r);
  if (frame.via_pointer && uses_frame_base(die)) {
    // The saved incoming stack pointer, which the based records of the
    // parameters name; it has no name of its own.
    type_node p;
    p.tag = ty_pointer;
    p.d.pointer = make_prim(HLL_VOID);
    const int ti = make_type(type_add(p));
    frame.base_record = static_cast<std::uint32_t>(tables.sst.size());
    std::uint8_t *f = sst_record(0x04, 6, "");
    put32(f, static_cast<std::uint32_t>(frame.pointer_slot));
    put16(f + 4, static_cast<std::uint32_t>(ti));
  }

  convert_children(die, &frame, seg);
  report_left_out(name);

  std::span<const std::uint8_t> code = source_->code_of(seg);
  const auto size = static_cast<std::uint32_t>(code.size());
  const int prologue = get_prologue_length(start, size, code.data(), size);
  buffer_patch_dword(tables.sst, patch, end - start);
  buffer_patch_word(tables.sst, patch + 4, static_cast<std::uint32_t>(prologue));
  buffer_patch_dword(tables.sst, patch + 6, end - start);
  sst_start(0x02);
  sst_end();
}

// Where a procedure's frame base is during its body.
DwarfHllConverter::Frame DwarfHllConverter::frame_of(std::uint32_t die, segment *seg, std::uint32_t start) {
  const DwarfDie &d = dw_.die(die);
  // The frame base: an expression, or (DWARF 2 and 3) a list that follows
  // the prologue and the epilogue, of which the longest piece holds for
  // the body.
  Frame frame;
  if (const DwarfAttr *fb = dw_.attr(d, DW_AT_frame_base)) {
    const DwarfUnit &u = dw_.unit_of(d);
    DwarfExpr &e = expr_;
    bool found = false;
    if (fb->kind == DwarfValue::exprloc || fb->kind == DwarfValue::block) {
      dw_.decode(u, fb->bytes(), e);
      found = true;
    } else {
      std::vector<DwarfLocation> pieces = dw_.locations(u, *fb);
      const DwarfLocation *body = nullptr;
      for (const DwarfLocation &p : pieces)
        if (!body || p.is_default ||
            (!body->is_default && p.end.offset - p.begin.offset > body->end.offset - body->begin.offset))
          body = &p;
      if (body) dw_.decode(u, body->expr, e), found = true;
    }
    if (found) {
      if (e.complete && e.ops.size() == 1) {
        const DwarfOp op = e.ops[0];
        // After "push ebp; mov ebp, esp" the call frame address is EBP + 8;
        // code without that prologue (-O2 omits the frame pointer, main
        // realigns its stack first) has no fixed place relative to EBP.
        if (op.code == DW_OP_call_frame_cfa) {
          if (standard_prologue(seg, start)) {
            frame.ebp_based = true;
            frame.ebp_offset = 8;
          } else {
            frame_from_call_frames(frame);
          }
        } else if (op.code == DW_OP_breg0 + 5 || op.code == DW_OP_reg0 + 5) {
          frame.ebp_based = true;
          frame.ebp_offset = op.code == DW_OP_reg0 + 5 ? 0 : static_cast<std::int32_t>(op.a);
        } else if (op.code == DW_OP_reg0 + 4 || op.code == DW_OP_breg0 + 4) {
          frame.why = "its frame base is ESP, which moves within the procedure";
        } else {
          frame.why = "its frame base is not relative to EBP";
        }
      } else if (e.complete && e.ops.size() == 2 && e.ops[0].code == DW_OP_breg0 + 5 &&
                 e.ops[1].code == DW_OP_deref && static_cast<std::int64_t>(e.ops[0].a) >= INT32_MIN &&
                 static_cast<std::int64_t>(e.ops[0].a) <= INT32_MAX) {
        // DWARF 2 and 3 follow the CFA in a list: the body of gcc's
        // realigned main has it through the stack pointer saved at EBP + k.
        frame.via_pointer = true;
        frame.pointer_slot = static_cast<std::int32_t>(static_cast<std::int64_t>(e.ops[0].a));
        frame.why = "its place is reached through two pointers";
      } else {
        frame.why = "its frame base has no HLL form";
      }
    }
  }
  return frame;
}

// Whether a variable of the procedure (or of a block in it) is placed
// relative to the frame base.  Its DIEs follow it, deeper than it.
bool DwarfHllConverter::uses_frame_base(std::uint32_t die) {
  const std::uint32_t depth = dw_.die(die).depth;
  for (std::uint32_t i = die + 1; i < dw_.dies().size() && dw_.die(i).depth > depth; i++) {
    tg.steps++;
    const DwarfDie &v = dw_.die(i);
    // A function or class inside is no part of this frame: passed over,
    // so that no DIE is looked at for more than one procedure.
    if (v.tag == DW_TAG_subprogram || v.tag == DW_TAG_structure_type || v.tag == DW_TAG_union_type ||
        v.tag == TAG_CLASS) {
      while (i + 1 < dw_.dies().size() && dw_.die(i + 1).depth > v.depth) i++;
      continue;
    }
    if (v.tag != DW_TAG_formal_parameter && v.tag != DW_TAG_variable) continue;
    const DwarfAttr *loc = dw_.attr(v, DW_AT_location);
    if (!loc || (loc->kind != DwarfValue::exprloc && loc->kind != DwarfValue::block)) continue;
    dw_.decode(dw_.unit_of(v), loc->bytes(), expr_);
    if (!expr_.ops.empty() && expr_.ops[0].code == DW_OP_fbreg) return true;
  }
  return false;
}

// The CFA of a procedure without the plain prologue (-fcf-protection's
// endbr32 first, a stack realigned at entry, no frame pointer) where the
// call frame information puts it for the longest stretch of the
// procedure's code: its body.
void DwarfHllConverter::frame_from_call_frames(Frame &frame) {
  const CallFrameInfo *cfi = call_frames_ ? call_frames_() : nullptr;
  if (!cfi) {
    frame.why = "the frame has no frame pointer, or its stack is realigned, and no call frame information says where";
    return;
  }
  // Each question runs the instructions of one entry from its start: an
  // entry that spans many procedures would make the questions cost more
  // than linear time, so they end past a number of steps linear in the
  // object (a compiler's entries, one a function, take about its size).
  if (cfi_steps_ > cfi_max_steps_) {
    frame.why = "the call frame information is too costly to follow any further";
    return;
  }
  const std::uint64_t before = budget ? budget->steps : 0;
  const std::vector<CfaSpan> spans = cfi->rules(proc_range_.begin.section, proc_range_.begin.offset, proc_range_.end.offset);
  cfi_steps_ += (budget ? budget->steps - before : 0) + 1;
  const CfaSpan *body = nullptr;
  for (const CfaSpan &s : spans)
    if (!body || s.end - s.begin > body->end - body->begin) body = &s;
  if (!body || body->rule.kind == CfaRule::Kind::none) {
    frame.why = "no call frame information describes its frame";
    return;
  }
  const CfaRule &r = body->rule;
  if (r.kind == CfaRule::Kind::reg_offset && r.reg == 5) {
    frame.ebp_based = true;
    frame.ebp_offset = r.offset;
    return;
  }
  if (r.kind == CfaRule::Kind::reg_offset && r.reg == 4) {
    frame.why = "the frame has no frame pointer: its CFA is relative to ESP, which moves";
    return;
  }
  // gcc's realigned frame: the CFA is the incoming stack pointer, saved at
  // EBP + k (DW_OP_breg5 k; DW_OP_deref).
  const std::vector<std::uint8_t> &x = r.expression;
  if (r.kind == CfaRule::Kind::expression && x.size() >= 3 && x.front() == DW_OP_breg0 + 5 && x.back() == DW_OP_deref) {
    std::int64_t k = 0;
    unsigned shift = 0;
    std::size_t i = 1;
    std::uint8_t b = 0x80;
    for (; i + 1 < x.size() && (b & 0x80) && shift < 35; i++, shift += 7) {
      b = x[i];
      k |= static_cast<std::int64_t>(b & 0x7F) << shift;
    }
    if (!(b & 0x80) && i + 1 == x.size()) {
      if (shift < 64 && (b & 0x40)) k -= std::int64_t{1} << shift;
      if (k >= INT32_MIN && k <= INT32_MAX) {
        frame.via_pointer = true;
        frame.pointer_slot = static_cast<std::int32_t>(k);
        frame.why = "its place is reached through two pointers";
        return;
      }
    }
  }
  frame.why = "its frame's CFA has no HLL form";
}

// The declaration in its class of the method a procedure DIE defines (a
// definition names it directly, an out-of-line instance through its
// abstract origin), or none.
std::uint32_t DwarfHllConverter::method_declaration(std::uint32_t die) {
  for (int step = 0; step < 8 && die != DWARF_NO_DIE; step++) {
    const DwarfDie &d = dw_.die(die);
    if (d.parent != DWARF_NO_DIE) {
      const std::uint16_t tag = dw_.die(d.parent).tag;
      if (tag == TAG_CLASS || tag == DW_TAG_structure_type || tag == DW_TAG_union_type) return die;
    }
    std::uint32_t next = dw_.ref(d, DW_AT_specification);
    if (next == DWARF_NO_DIE) next = dw_.ref(d, DW_AT_abstract_origin);
    die = next;
  }
  return DWARF_NO_DIE;
}

// Whether the code at `start` sets up EBP as the frame pointer at once:
// push ebp; mov ebp, esp (either encoding).
bool DwarfHllConverter::standard_prologue(segment *seg, std::uint32_t start) {
  std::span<const std::uint8_t> code = source_->code_of(seg);
  if (start > code.size() || code.size() - start < 3) return false;
  const std::uint8_t *p = code.data() + start;
  return p[0] == 0x55 && ((p[1] == 0x89 && p[2] == 0xE5) || (p[1] == 0x8B && p[2] == 0xEC));
}

// The code of a block in its procedure's section: its low and high pc, or
// the span of its ranges there.
bool DwarfHllConverter::block_range(std::uint32_t die, DwarfRange &out) {
  const DwarfDie &d = dw_.die(die);
  if (dw_.pc_range(d, out)) return true;
  const DwarfAttr *a = dw_.attr(d, DW_AT_ranges);
  if (!a) return false;
  bool found = false;
  for (const DwarfRange &r : dw_.ranges(dw_.unit_of(d), *a)) {
    if (r.begin.section != proc_range_.begin.section) continue;
    if (!found) out = r;
    found = true;
    out.begin.offset = std::min(out.begin.offset, r.begin.offset);
    out.end.offset = std::max(out.end.offset, r.end.offset);
  }
  return found;
}

void DwarfHllConverter::convert_block(std::uint32_t die, const Frame &frame, segment *seg, std::uint32_t &blocks_end) {
  DwarfRange r;
  bool own = block_range(die, r) && segment_at(r.begin) == seg;
  if (own) {
    // The span of a block in pieces (-O2) can reach over its neighbours
    // and out of its procedure: it is cut to lie inside the procedure and
    // after the blocks before it.
    r.begin.offset = std::max({r.begin.offset, blocks_end, proc_range_.begin.offset});
    r.end.offset = std::min(r.end.offset, proc_range_.end.offset);
    own = r.begin.offset < r.end.offset;
  }
  if (!own) {
    // No code of its own here: its variables belong to the scope around.
    convert_children(die, &frame, seg, &blocks_end);
    return;
  }
  blocks_end = r.end.offset;
  const std::uint32_t pos = write_block_begin(r.begin.offset, seg);
  const DwarfRange outer = scope_;
  scope_ = r;
  convert_children(die, &frame, seg);
  scope_ = outer;
  end_block(pos, r.end.offset - r.begin.offset);
}

// A variable the HLL cannot hold: counted, and named under -v.
void DwarfHllConverter::left_out(std::uint32_t die, const char *why) {
  skipped_++;
  if (!opt.verbose) return;
  take(sizeof(left_out_[0]));
  left_out_.emplace_back(name_of(die), why);
}

// One line for the variables a procedure (or, with no name, the unit's
// file scope) left out: their names, grouped by why.
void DwarfHllConverter::report_left_out(std::string_view scope) {
  if (left_out_.empty()) return;
  if (left_out_lines_.size() >= MAX_LEFT_OUT_LINES) {
    left_out_more_++;
    left_out_more_vars_ += left_out_.size();
    left_out_.clear();
    return;
  }
  std::stable_sort(left_out_.begin(), left_out_.end(),
                   [](const auto &a, const auto &b) { return std::string_view(a.second) < std::string_view(b.second); });
  std::string line = scope.empty() ? "at file scope" : "in `" + std::string(scope) + "'";
  line += ": " + std::to_string(left_out_.size()) + (left_out_.size() == 1 ? " variable" : " variables") + " left out";
  std::size_t shown = 0;
  for (std::size_t i = 0; i < left_out_.size();) {
    std::size_t k = i;
    std::string names;
    for (; k < left_out_.size() && std::string_view(left_out_[k].second) == left_out_[i].second; k++) {
      if (shown++ >= MAX_LEFT_OUT_NAMES) continue;
      if (!names.empty()) names += ", ";
      names += left_out_[k].first;
    }
    if (!names.empty()) line += std::string(i == 0 ? ": " : "; ") + names + " (" + left_out_[i].second + ")";
    i = k;
  }
  if (shown > MAX_LEFT_OUT_NAMES) line += "; and " + std::to_string(shown - MAX_LEFT_OUT_NAMES) + " more";
  take(line.size() + 32);
  left_out_lines_.push_back(std::move(line));
  left_out_.clear();
}

// What a location expression says, in words, when HLL has no form for it.
static const char *no_form(const DwarfExpr &e) {
  if (!e.complete) return "its location expression could not be read";
  for (const DwarfOp &op : e.ops) {
    if (op.code == DW_OP_piece || op.code == DW_OP_bit_piece) return "it lies in pieces";
    if (op.code == DW_OP_stack_value || op.code == DW_OP_implicit_value) return "it has a value but no place";
    if (op.code == DW_OP_entry_value || op.code == DW_OP_GNU_entry_value)
      return "its value is the one it had on entry";
  }
  return "its location has no HLL form";
}

// The record of a pointer through which a based variable is reached: at a
// frame offset, or at an offset from a register.  Its offset in
// $$SYMBOLS, which the based record names.
std::uint32_t DwarfHllConverter::pointer_record(std::uint8_t code, std::uint64_t a, const Frame &frame, type_node *target) {
  type_node p;
  p.tag = ty_pointer;
  p.d.pointer = target;
  const int ti = make_type(type_add(p));
  const auto at = static_cast<std::uint32_t>(tables.sst.size());
  if (code == DW_OP_fbreg || code == DW_OP_breg0 + 5) {
    const std::int64_t offset = static_cast<std::int64_t>(a) + (code == DW_OP_fbreg ? frame.ebp_offset : 0);
    std::uint8_t *f = sst_record(0x04, 6, "");
    put32(f, static_cast<std::uint32_t>(offset));
    put16(f + 4, static_cast<std::uint32_t>(ti));
  } else {
    std::uint8_t *f = sst_record(0x20, 7, "");
    f[0] = static_cast<std::uint8_t>(hll_register(code - DW_OP_breg0));
    put32(f + 1, static_cast<std::uint32_t>(a));
    put16(f + 5, static_cast<std::uint32_t>(ti));
  }
  return at;
}

void DwarfHllConverter::convert_variable(std::uint32_t die, const Frame *frame) {
  const DwarfDie &d = dw_.die(die);
  std::string_view name = name_of(die);
  const DwarfAttr *loc = dw_.attr(d, DW_AT_location);
  if (name.empty() || !loc) return;  // declarations and variables optimized away
  // (The expression's room is the converter's, used again for every
  // variable: the operation is copied out before anything else decodes.)
  DwarfExpr &e = expr_;
  if (loc->kind == DwarfValue::exprloc || loc->kind == DwarfValue::block) {
    dw_.decode(dw_.unit_of(d), loc->bytes(), e);
  } else if (!frame) {
    return left_out(die, "a location list outside a procedure");
  } else if (!one_location(d, *loc, e)) {
    return left_out(die, "its place changes within its scope");
  }
  if (!e.complete || e.ops.empty() || e.ops.size() > 3) return left_out(die, no_form(e));
  // What is used of the first operation, copied out (the room is used
  // again): not the whole operation, which decode() has just stored field
  // by field, and which a copy in wide moves would wait for.
  const struct {
    std::uint8_t code;
    std::uint64_t a;
    DwarfAddr addr;
  } op{e.ops[0].code, e.ops[0].a, e.ops[0].addr};
  // Or through a pointer, and at an offset from where it points (a
  // lambda's captures, from its closure pointer).
  const bool deref = e.ops.size() >= 2;
  if (deref && (e.ops[1].code != DW_OP_deref || (e.ops.size() == 3 && e.ops[2].code != DW_OP_plus_uconst)))
    return left_out(die, no_form(e));
  const std::uint64_t past = e.ops.size() == 3 ? e.ops[2].a : 0;
  if (past > 0x7FFFFFFF) return left_out(die, no_form(e));
  // An address, also one in .debug_addr (clang's DWARF 5).
  if (!deref && (op.code == DW_OP_addr || op.code == DW_OP_addrx || op.code == DW_OP_GNU_addr_index)) {
    segment *seg = segment_at(op.addr);
    // A common or undefined variable: the fixup names its external.
    symbol *sym = seg ? nullptr : source_->symbol_of_ref(op.addr.section);
    if (!seg && !sym) return left_out(die, "its address lies in no segment of the module");
    // C++ variables go by their linkage names, as their symbols do and the
    // class records name static members.
    const DwarfAttr *l = inherited(die, DW_AT_linkage_name);
    if (!l) l = inherited(die, DW_AT_MIPS_linkage_name);
    if (l && l->kind == DwarfValue::string && !l->str().empty()) name = l->str();
    const int ti = make_type(type_of(die), name);
    segment *const field_seg = seg ? seg : source_->segment_of(sym);
    std::int32_t at;
    if (name.size() > 255) {
      sst_start(0x1E);
      at = static_cast<std::int32_t>(tables.sst.size());
      buffer_dword(tables.sst, op.addr.offset);
      buffer_word(tables.sst, 0);
      buffer_word(tables.sst, static_cast<std::uint32_t>(ti));
      sst_enc_name(name);
      sst_end();
    } else {
      std::uint8_t *f = sst_record(0x05, 8, name);
      at = static_cast<std::int32_t>(hll.subrec_start + 3);
      put32(f, op.addr.offset);
      put16(f + 4, 0);
      put16(f + 6, static_cast<std::uint32_t>(ti));
    }
    sst_add_reloc(at, N_DATA, 2, sym, field_seg);
    sst_add_reloc(at + 4, N_DATA, 1, sym, field_seg);
    return;
  }
  if (!frame) return left_out(die, "its location is not an address");
  const bool breg = op.code >= DW_OP_breg0 && op.code <= DW_OP_breg0 + 7;
  if (!deref && op.code >= DW_OP_reg0 && op.code <= DW_OP_reg0 + 7) {
    const int code = hll_register(op.code - DW_OP_reg0);
    const int ti = make_type(type_of(die), name);
    std::uint8_t *f = sst_record(0x0D, 3, name);
    put16(f, static_cast<std::uint32_t>(ti));
    f[2] = static_cast<std::uint8_t>(code);
    return;
  }
  if (op.code == DW_OP_fbreg && !frame->ebp_based && !(frame->via_pointer && !deref)) return left_out(die, frame->why);
  if (op.code != DW_OP_fbreg && !breg) return left_out(die, no_form(e));
  type_node *type = type_of(die);
  if (deref) {
    // Reached through a pointer in the frame or at an offset from a
    // register (clang passes a structure it returns by a hidden pointer).
    const std::uint32_t base = pointer_record(op.code, op.a, *frame, type);
    const int ti = make_type(type, name);
    std::uint8_t *f = sst_record(past == 0 ? 0x15 : 0x21, past == 0 ? 6 : 10, name);
    put32(f, base);
    put16(f + 4, static_cast<std::uint32_t>(ti));
    if (past != 0) put32(f + 6, static_cast<std::uint32_t>(past));
    return;
  }
  if (op.code == DW_OP_fbreg && frame->via_pointer) {
    // At an offset from the incoming stack pointer the procedure saved.
    const auto offset = static_cast<std::int32_t>(op.a);
    const int ti = make_type(type, name);
    std::uint8_t *f = sst_record(offset == 0 ? 0x15 : 0x21, offset == 0 ? 6 : 10, name);
    put32(f, frame->base_record);
    put16(f + 4, static_cast<std::uint32_t>(ti));
    if (offset != 0) put32(f + 6, static_cast<std::uint32_t>(offset));
    return;
  }
  if (op.code == DW_OP_fbreg || op.code == DW_OP_breg0 + 5) {
    const std::int64_t offset =
        static_cast<std::int64_t>(op.a) + (op.code == DW_OP_fbreg ? frame->ebp_offset : 0);
    const int ti = make_type(type, name);
    std::uint8_t *f = sst_record(0x04, 6, name);
    put32(f, static_cast<std::uint32_t>(offset));
    put16(f + 4, static_cast<std::uint32_t>(ti));
    return;
  }
  // At a fixed offset from another register for the whole scope (clang
  // addresses the locals of a realigned frame from ESP).
  const int ti = make_type(type, name);
  std::uint8_t *f = sst_record(0x20, 7, name);
  f[0] = static_cast<std::uint8_t>(hll_register(op.code - DW_OP_breg0));
  put32(f + 1, static_cast<std::uint32_t>(op.a));
  put16(f + 5, static_cast<std::uint32_t>(ti));
}

// The place a location list gives a variable when it is the same wherever
// the variable's scope has code: the pieces that fall into the scope all
// say the same and leave no gap in it.
bool DwarfHllConverter::one_location(const DwarfDie &d, const DwarfAttr &loc, DwarfExpr &out) {
  const DwarfUnit &u = dw_.unit_of(d);
  std::vector<DwarfLocation> pieces = dw_.locations(u, loc);
  std::vector<const DwarfLocation *> inside;
  bool whole = false;
  for (const DwarfLocation &p : pieces) {
    if (p.is_default) {
      whole = true;
    } else if (p.begin.section != scope_.begin.section || p.begin.offset >= p.end.offset ||
               p.begin.offset >= scope_.end.offset || p.end.offset <= scope_.begin.offset) {
      continue;
    }
    inside.push_back(&p);
  }
  if (inside.empty()) return false;
  out = dw_.decode(u, inside[0]->expr);
  for (const DwarfLocation *p : inside) {
    const DwarfExpr e = dw_.decode(u, p->expr);
    if (!e.complete || e.ops.size() != out.ops.size()) return false;
    for (std::size_t i = 0; i < e.ops.size(); i++) {
      const DwarfOp &a = e.ops[i], &b = out.ops[i];
      if (a.code != b.code || a.a != b.a || a.b != b.b || !(a.addr == b.addr)) return false;
    }
  }
  if (whole) return true;
  std::sort(inside.begin(), inside.end(),
            [](const DwarfLocation *a, const DwarfLocation *b) { return a->begin.offset < b->begin.offset; });
  std::uint32_t covered = scope_.begin.offset;
  for (const DwarfLocation *p : inside) {
    if (p->begin.offset > covered) return false;
    covered = std::max(covered, p->end.offset);
  }
  return covered >= scope_.end.offset;
}

// An attribute of a DIE or, when it has none, of the DIE it completes: a
// definition names its declaration (DW_AT_specification), an out-of-line
// instance its abstract origin, and the name and type are there.
[[gnu::always_inline]] inline const DwarfAttr *DwarfHllConverter::inherited(std::uint32_t die, std::uint16_t name) {
  for (int step = 0; step < 8 && die != DWARF_NO_DIE; step++) {
    const DwarfDie &d = dw_.die(die);
    if (const DwarfAttr *a = dw_.attr(d, name)) return a;
    std::uint32_t next = dw_.ref(d, DW_AT_abstract_origin);
    if (next == DWARF_NO_DIE) next = dw_.ref(d, DW_AT_specification);
    die = next;
  }
  return nullptr;
}

std::string_view DwarfHllConverter::name_of(std::uint32_t die) {
  const DwarfAttr *a = inherited(die, DW_AT_name);
  return a && a->kind == DwarfValue::string ? a->str() : std::string_view();
}

// ---- Types ----

type_node *DwarfHllConverter::type_of(std::uint32_t die) {
  const std::uint32_t t = type_die(inherited(die, DW_AT_type));
  return t == DWARF_NO_DIE ? make_prim(HLL_VOID) : convert_type(t);
}

type_node *DwarfHllConverter::convert_type(std::uint32_t die) {
  if (auto it = types_.find(die); it != types_.end()) {
    // A chain that comes back to a type being made that is no aggregate
    // (typedefs naming each other): cut.
    return it->second ? it->second : make_prim(HLL_VOID);
  }
  if (depth_ >= MAX_TYPE_DEPTH) return make_prim(HLL_VOID);
  take(MAP_ENTRY);  // the DIE's entry in types_
  struct Depth {
    std::uint32_t &d;
    explicit Depth(std::uint32_t &x) : d(x) { d++; }
    ~Depth() { d--; }
  } depth(depth_);
  const DwarfDie &d = dw_.die(die);
  switch (d.tag) {
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
    case TAG_CLASS:
    case TAG_ENUMERATION:
      // A declaration that stands for the definition in a type unit.
      if (const std::uint32_t t = type_die(dw_.attr(d, AT_SIGNATURE)); t != DWARF_NO_DIE && t != die) {
        type_node *made = convert_type(t);
        types_.emplace(die, made);
        return made;
      }
      break;
    default: break;
  }
  switch (d.tag) {
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
    case TAG_CLASS: return struct_type(die);
    case TAG_ENUMERATION: return enum_type(die);
    default: break;
  }
  // Pointers, references and the kinds that pass their type on are not
  // marked while they are made: a class's methods reach the class again
  // through them (a const method's this pointer, a parameter of the
  // class's own type), and the class's placeholder closes that loop.  A
  // loop of them alone ends at the depth bound.
  const bool passes_on = d.tag == DW_TAG_pointer_type || d.tag == DW_TAG_reference_type ||
                         d.tag == DW_TAG_rvalue_reference_type || d.tag == DW_TAG_typedef ||
                         d.tag == DW_TAG_const_type || d.tag == DW_TAG_volatile_type || d.tag == TAG_RESTRICT ||
                         d.tag == TAG_ATOMIC;
  if (!passes_on) types_.emplace(die, nullptr);
  type_node *t = nullptr;
  switch (d.tag) {
    case DW_TAG_base_type: t = base_type(d); break;
    case DW_TAG_pointer_type:
    case DW_TAG_reference_type:
    case DW_TAG_rvalue_reference_type: {
      type_node p;
      p.tag = d.tag == DW_TAG_pointer_type ? ty_pointer : ty_ref;
      p.d.pointer = type_of(die);
      t = type_add(p);
      break;
    }
    case DW_TAG_typedef:
      t = type_of(die);
      // Its name gets a typedef record at the end, that debuggers find a
      // type by in a cast or an expression.
      if (!dw_.name(d).empty()) {
        take(sizeof(std::uint32_t));
        typedefs_.push_back(die);
      }
      break;
    case DW_TAG_const_type:
    case DW_TAG_volatile_type:
    case TAG_RESTRICT:
    case TAG_ATOMIC: t = type_of(die); break;
    case TAG_ARRAY: t = array_type(die); break;
    case DW_TAG_subroutine_type: t = function_type(die); break;
    case TAG_UNSPECIFIED_TYPE:
    default: t = make_prim(HLL_VOID); break;
  }
  types_[die] = t;
  return t;
}

type_node *DwarfHllConverter::base_type(const DwarfDie &d) {
  const DwarfAttr *enc = dw_.attr(d, AT_ENCODING);
  const DwarfAttr *size = dw_.attr(d, DW_AT_byte_size);
  const std::uint64_t e = enc && enc->is_constant() ? enc->u : 0;
  const std::uint64_t n = size && size->is_constant() ? size->u : 0;
  switch (e) {
    case ATE_BOOLEAN: {
      type_node vals;
      vals.tag = ty_values;
      vals.values = {{0, pooled("false")}, {1, pooled("true")}};
      type_node t;
      t.tag = ty_enu;
      t.d.enu = {make_prim(HLL_UCHAR), type_add(vals), 0, 1, pooled("bool")};
      return type_add(t);
    }
    case ATE_FLOAT:
      return make_prim(n == 4 ? HLL_FLOAT : n == 8 ? HLL_DOUBLE : HLL_LDOUBLE);
    case ATE_COMPLEX:
      return make_prim(n == 8 ? HLL_COMPLEX8 : n == 16 ? HLL_COMPLEX16 : HLL_COMPLEX24);
    case ATE_SIGNED:
    case ATE_SIGNED_CHAR:
      if (n == 8) return make_long_long();
      return make_prim(n == 1 ? HLL_CHAR : n == 2 ? HLL_SHORT : HLL_LONG);
    case ATE_UNSIGNED:
    case ATE_UNSIGNED_CHAR:
    case ATE_UTF:
      if (n == 8) return make_long_long();
      return make_prim(n == 1 ? HLL_UCHAR : n == 2 ? HLL_USHORT : HLL_ULONG);
    default: return make_prim(HLL_VOID);
  }
}

// A structure, union or class: its data members, bit fields with their
// bits; a C++ class (one with methods, bases or static members) also its
// base classes, methods and static members, with their protection.  Made
// through a type number, so that members that point back to it reach it.
type_node *DwarfHllConverter::struct_type(std::uint32_t die) {
  const DwarfDie &d = dw_.die(die);
  const auto number = static_cast<std::int32_t>(die) + 1;
  type_node ref;
  ref.tag = ty_stabs_ref;
  ref.d.stabs_ref = number;
  type_node *placeholder = type_add(ref);
  types_.emplace(die, placeholder);

  std::string_view dname = dw_.name(d);
  std::string name = dname.empty() ? "__" + std::to_string(number) : std::string(dname);
  const DwarfAttr *size = dw_.attr(d, DW_AT_byte_size);
  const std::uint32_t bytes = size && size->is_constant() ? static_cast<std::uint32_t>(size->u) : 0;
  const bool cls = is_class(d);
  // Members of a class are private unless said otherwise, of a structure
  // or union public.
  const std::uint32_t default_vis = d.tag == TAG_CLASS ? 0 : 2;
  std::vector<type_node *> types, members;
  type_node fields;
  fields.tag = ty_fields;
  for (std::uint32_t c = d.first_child; c != DWARF_NO_DIE; c = dw_.die(c).next_sibling) {
    tg.steps++;
    const DwarfDie &m = dw_.die(c);
    const bool declared = dw_.attr(m, DW_AT_declaration) != nullptr;
    if (cls && (m.tag == DW_TAG_inheritance || m.tag == DW_TAG_subprogram ||
                ((m.tag == DW_TAG_member || m.tag == DW_TAG_variable) && declared))) {
      if (type_node *x = class_member(c, default_vis, placeholder)) members.push_back(x);
      continue;
    }
    if (m.tag != DW_TAG_member || declared) continue;
    type_node *mt = type_of(c);
    const std::uint64_t bit = member_bit(m, mt);
    if (const DwarfAttr *bs = dw_.attr(m, DW_AT_bit_size); bs && bs->is_constant()) {
      type_node b;
      b.tag = ty_bits;
      b.d.bits = {mt, static_cast<std::int32_t>(bit & 7), static_cast<std::int32_t>(bs->u)};
      mt = type_add(b);
    }
    std::string_view mname = dw_.name(m);
    pstr pname = pooled(mname.empty() ? "__anon" : mname);
    const auto offset = static_cast<std::uint32_t>(bit >> 3);
    if (cls) {
      type_node x;
      x.tag = ty_member;
      x.d.member = {mt, offset, visibility(m, default_vis), pname, nullptr};
      members.push_back(type_add(x));
    } else {
      types.push_back(mt);
      fields.fields.push_back({offset, pname});
    }
  }
  type_node t;
  if (cls) {
    type_node list;
    list.tag = ty_types;
    list.list = members;
    t.tag = ty_class;
    t.d.class_ = {type_add(list), bytes, static_cast<std::uint32_t>(members.size()), pooled(name)};
  } else {
    type_node list;
    list.tag = ty_types;
    list.list = types;
    t.tag = ty_struc;
    t.d.struc = {type_add(list), type_add(fields), bytes, static_cast<std::uint32_t>(types.size()),
                 static_cast<std::uint16_t>(dw_.attr(d, DW_AT_declaration) ? STRUC_INCOMPLETE : 0), pooled(name)};
  }
  stype_add(number, type_add(t));
  return placeholder;
}

// The bit at which a data member starts, counted from the start of its
// structure.
std::uint64_t DwarfHllConverter::member_bit(const DwarfDie &m, type_node *mt) {
  std::uint64_t byte_offset = 0;
  if (const DwarfAttr *loc = dw_.attr(m, DW_AT_data_member_location)) {
    if (loc->is_constant()) {
      byte_offset = loc->u;
    } else if (loc->kind == DwarfValue::exprloc || loc->kind == DwarfValue::block) {
      DwarfExpr e = dw_.decode(dw_.unit_of(m), loc->bytes());
      if (e.complete && e.ops.size() == 1 && e.ops[0].code == DW_OP_plus_uconst) byte_offset = e.ops[0].a;
    }
  }
  const DwarfAttr *bs = dw_.attr(m, DW_AT_bit_size);
  if (!bs || !bs->is_constant()) return byte_offset * 8;
  if (const DwarfAttr *dbo = dw_.attr(m, DW_AT_data_bit_offset); dbo && dbo->is_constant()) return dbo->u;
  if (const DwarfAttr *bo = dw_.attr(m, AT_BIT_OFFSET); bo && bo->is_constant()) {
    // DWARF 2 and 3 count from the most significant bit of the storage unit.
    const DwarfAttr *ms = dw_.attr(m, DW_AT_byte_size);
    const std::uint64_t unit = ms && ms->is_constant() ? ms->u : type_size(mt);
    return byte_offset * 8 + unit * 8 - bo->u - bs->u;
  }
  return byte_offset * 8;
}

// Whether a structure needs the class form: C++ gave it methods, bases,
// static members or protection.
bool DwarfHllConverter::is_class(const DwarfDie &d) {
  if (d.tag == TAG_CLASS) return true;
  for (std::uint32_t c = d.first_child; c != DWARF_NO_DIE; c = dw_.die(c).next_sibling) {
    tg.steps++;
    const DwarfDie &m = dw_.die(c);
    if (m.tag == DW_TAG_inheritance || m.tag == DW_TAG_subprogram || m.tag == DW_TAG_variable) return true;
    if (m.tag == DW_TAG_member && (dw_.attr(m, DW_AT_declaration) || dw_.attr(m, AT_ACCESSIBILITY))) return true;
  }
  return false;
}

// The HLL protection of a member: 0 private, 1 protected, 2 public.
std::uint32_t DwarfHllConverter::visibility(const DwarfDie &m, std::uint32_t default_vis) {
  const DwarfAttr *a = dw_.attr(m, AT_ACCESSIBILITY);
  if (!a || !a->is_constant()) return default_vis;
  switch (a->u) {
    case ACCESS_PUBLIC: return 2;
    case ACCESS_PROTECTED: return 1;
    case ACCESS_PRIVATE: return 0;
    default: return default_vis;
  }
}

// A base class, a method or a static member of the class `self` stands for.
type_node *DwarfHllConverter::class_member(std::uint32_t die, std::uint32_t default_vis, type_node *self) {
  const DwarfDie &m = dw_.die(die);
  type_node x;
  if (m.tag == DW_TAG_inheritance) {
    type_node *base = type_of(die);
    // A structure that is a base is a class, as in the stabs.
    if (type_node *b = follow_refs(base); b->tag == ty_struc && !(b->d.struc.flags & STRUC_INCOMPLETE))
      struct_to_class(b);
    std::uint32_t flags = MEMBER_BASE | visibility(m, default_vis);
    const DwarfAttr *v = dw_.attr(m, AT_VIRTUALITY);
    if (v && v->is_constant() && v->u != 0) flags |= MEMBER_VIRTUAL;
    std::uint64_t offset = 0;
    if (const DwarfAttr *loc = dw_.attr(m, DW_AT_data_member_location); loc && loc->is_constant()) offset = loc->u;
    x.tag = ty_baseclass;
    x.d.baseclass = {base, static_cast<std::uint32_t>(offset), flags};
    return type_add(x);
  }
  std::string_view name = dw_.name(m);
  if (name.empty()) return nullptr;
  const DwarfAttr *l = dw_.attr(m, DW_AT_linkage_name);
  if (!l) l = dw_.attr(m, DW_AT_MIPS_linkage_name);
  std::string_view lname = l && l->kind == DwarfValue::string ? l->str() : std::string_view();
  if (lname.empty() && m.tag != DW_TAG_subprogram)
    if (auto it = member_linkage_.find(die); it != member_linkage_.end()) lname = it->second;
  pstr linkage = pooled(lname.empty() ? name : lname);
  if (m.tag != DW_TAG_subprogram) {
    x.tag = ty_member;
    x.d.member = {type_of(die), 0, visibility(m, default_vis) | MEMBER_STATIC, pooled(name), linkage};
    return type_add(x);
  }
  // A method: the this pointer is its first, artificial parameter; a
  // static method has none.  The constness of the method is that of what
  // the this pointer points to.
  std::uint32_t flags = MEMBER_FUNCTION | visibility(m, default_vis);
  std::vector<type_node *> args;
  bool first = true;
  for (std::uint32_t c = m.first_child; c != DWARF_NO_DIE; c = dw_.die(c).next_sibling) {
    tg.steps++;
    const DwarfDie &p = dw_.die(c);
    if (p.tag != DW_TAG_formal_parameter) continue;
    const bool artificial = dw_.attr(p, AT_ARTIFICIAL) != nullptr;
    if (first) flags |= artificial ? this_qualifiers(c) : MEMBER_STATIC;
    // The other artificial parameters (a destructor's __in_chrg, the VTT
    // of a class with virtual bases) are the ABI's, not the method's.
    if (first || !artificial) args.push_back(type_of(c));
    first = false;
  }
  if (first) flags |= MEMBER_STATIC;
  const DwarfAttr *v = dw_.attr(m, AT_VIRTUALITY);
  std::uint32_t vtable_index = 0;
  if (v && v->is_constant() && v->u != 0) {
    flags |= MEMBER_VIRTUAL;
    if (const DwarfAttr *e = dw_.attr(m, AT_VTABLE_ELEM_LOCATION);
        e && (e->kind == DwarfValue::exprloc || e->kind == DwarfValue::block)) {
      DwarfExpr ex = dw_.decode(dw_.unit_of(m), e->bytes());
      if (ex.complete && ex.ops.size() == 1 && ex.ops[0].code == DW_OP_constu)
        vtable_index = static_cast<std::uint32_t>(ex.ops[0].a);
    }
  }
  if (!(flags & MEMBER_STATIC)) {
    const DwarfDie &cls = dw_.die(m.parent);
    if (name == dw_.name(cls)) flags |= MEMBER_CTOR;
    if (name.starts_with('~')) flags |= MEMBER_DTOR;
  }
  type_node *list = method_args(std::move(args));
  type_node f;
  f.tag = ty_func;
  type_node *result = type_of(die);
  if (auto it = deduced_result_.find(die); it != deduced_result_.end())
    if (const std::uint32_t t = type_die(it->second); t != DWARF_NO_DIE) result = convert_type(t);
  f.d.func = {result, list, self, list ? static_cast<std::int32_t>(list->list.size()) : 0};
  x.tag = ty_memfunc;
  x.d.memfunc = {type_add(f), vtable_index, flags, pooled(name), linkage};
  type_node *made = type_add(x);
  take(MAP_ENTRY);
  methods_[die] = made;
  return made;
}

// MEMBER_CONST and MEMBER_VOLATILE as the this pointer's target has them.
std::uint32_t DwarfHllConverter::this_qualifiers(std::uint32_t param) {
  const DwarfAttr *t = dw_.attr(dw_.die(param), DW_AT_type);
  std::uint32_t die = t && t->kind == DwarfValue::reference ? t->die() : DWARF_NO_DIE;
  // The this pointer itself may be const (a definition's `T *const this`).
  for (int step = 0; step < 4 && die != DWARF_NO_DIE && dw_.die(die).tag != DW_TAG_pointer_type; step++)
    die = dw_.ref(dw_.die(die), DW_AT_type);
  if (die == DWARF_NO_DIE) return 0;
  std::uint32_t flags = 0;
  die = dw_.ref(dw_.die(die), DW_AT_type);
  for (int step = 0; step < 4 && die != DWARF_NO_DIE; step++) {
    const std::uint16_t tag = dw_.die(die).tag;
    if (tag == DW_TAG_const_type) flags |= MEMBER_CONST;
    else if (tag == DW_TAG_volatile_type) flags |= MEMBER_VOLATILE;
    else break;
    die = dw_.ref(dw_.die(die), DW_AT_type);
  }
  return flags;
}

// The primitive an enumeration is stored as.  One of one or two bytes
// (C++'s `enum class E : std::uint8_t`, gcc's -fshort-enums) is a type of
// that size, signed as its underlying type is or, without one, as its
// values need; a debugger reading it as 32 bits would take its neighbours'
// bytes.  Any other is the 32-bit integer, as the stabs converter makes
// every enumeration.
int DwarfHllConverter::enum_base(const DwarfDie &d, std::int32_t first) {
  const DwarfAttr *size = dw_.attr(d, DW_AT_byte_size);
  const std::uint64_t n = size && size->is_constant() ? size->u : 4;
  if (n != 1 && n != 2) return HLL_LONG;
  bool is_signed = first < 0;
  // DWARF 5 may say so on the enumeration itself; else its underlying type,
  // through its typedefs and qualifiers (a few steps), may.
  if (const DwarfAttr *enc = dw_.attr(d, AT_ENCODING); enc && enc->is_constant()) {
    is_signed = enc->u == ATE_SIGNED || enc->u == ATE_SIGNED_CHAR;
    return n == 1 ? (is_signed ? HLL_CHAR : HLL_UCHAR) : (is_signed ? HLL_SHORT : HLL_USHORT);
  }
  std::uint32_t u = type_die(dw_.attr(d, DW_AT_type));
  for (int step = 0; step < 8 && u != DWARF_NO_DIE && dw_.die(u).tag != DW_TAG_base_type; step++)
    u = type_die(dw_.attr(dw_.die(u), DW_AT_type));
  if (u != DWARF_NO_DIE && dw_.die(u).tag == DW_TAG_base_type) {
    const DwarfAttr *enc = dw_.attr(dw_.die(u), AT_ENCODING);
    if (enc && enc->is_constant()) is_signed = enc->u == ATE_SIGNED || enc->u == ATE_SIGNED_CHAR;
  }
  if (n == 1) return is_signed ? HLL_CHAR : HLL_UCHAR;
  return is_signed ? HLL_SHORT : HLL_USHORT;
}

type_node *DwarfHllConverter::enum_type(std::uint32_t die) {
  const DwarfDie &d = dw_.die(die);
  type_node vals;
  vals.tag = ty_values;
  std::int32_t first = 0, last = 0;
  for (std::uint32_t c = d.first_child; c != DWARF_NO_DIE; c = dw_.die(c).next_sibling) {
    tg.steps++;
    const DwarfDie &e = dw_.die(c);
    if (e.tag != DW_TAG_enumerator) continue;
    const DwarfAttr *v = dw_.attr(e, DW_AT_const_value);
    const auto value = static_cast<std::int32_t>(v && v->is_constant() ? v->u : 0);
    if (vals.values.empty()) first = last = value;
    first = std::min(first, value);
    last = std::max(last, value);
    vals.values.push_back({value, pooled(dw_.name(e))});
  }
  std::string_view dname = dw_.name(d);
  std::string name = dname.empty() ? "__" + std::to_string(die + 1) : std::string(dname);
  type_node t;
  t.tag = ty_enu;
  t.d.enu = {make_prim(enum_base(d, first)), type_add(vals), first, last, pooled(name)};
  type_node *made = type_add(t);
  types_.emplace(die, made);
  return made;
}

// An array of one or more dimensions; without a bound it is a pointer to
// its elements, as the stabs converter makes it.
type_node *DwarfHllConverter::array_type(std::uint32_t die) {
  const DwarfDie &d = dw_.die(die);
  struct Dim {
    std::int32_t last = 0;
    bool known = false;
  };
  std::vector<Dim> dims;
  for (std::uint32_t c = d.first_child; c != DWARF_NO_DIE; c = dw_.die(c).next_sibling) {
    tg.steps++;
    const DwarfDie &s = dw_.die(c);
    if (s.tag != DW_TAG_subrange_type) continue;
    const DwarfAttr *ub = dw_.attr(s, DW_AT_upper_bound);
    const DwarfAttr *count = dw_.attr(s, AT_COUNT);
    if (ub && ub->is_constant())
      dims.push_back({static_cast<std::int32_t>(ub->sval()), true});
    else if (count && count->is_constant() && count->u > 0)
      dims.push_back({static_cast<std::int32_t>(count->u - 1), true});
    else
      dims.push_back({});
  }
  type_node *t = type_of(die);
  if (dims.empty()) dims.push_back({});
  for (auto it = dims.rbegin(); it != dims.rend(); ++it) {
    type_node a;
    // Only the first dimension may be left open; one element (int a[1])
    // stays an array.
    if (!it->known && std::next(it) == dims.rend()) {
      a.tag = ty_pointer;
      a.d.pointer = t;
    } else {
      a.tag = ty_array;
      a.d.array = {make_prim(HLL_LONG), t, 0, it->last};
    }
    t = type_add(a);
  }
  return t;
}

// A function: its result and its parameters' types.  One of a signature
// met before is that node again, found without building it anew.
type_node *DwarfHllConverter::function_type(std::uint32_t die) {
  const DwarfDie &d = dw_.die(die);
  // The parameters' nodes go on a stack, since making one can make another
  // function type (a parameter that points to a function).
  const std::size_t mark = param_stack_.size();
  for (std::uint32_t c = d.first_child; c != DWARF_NO_DIE; c = dw_.die(c).next_sibling) {
    tg.steps++;
    if (dw_.die(c).tag == DW_TAG_formal_parameter) {
      type_node *t = type_of(c);
      if (param_stack_.size() == param_stack_.capacity()) take(param_stack_.size() * sizeof(type_node *) + 64);
      param_stack_.push_back(t);
    }
  }
  // The result goes by its DIE, whose node is made once: looked up before
  // it is made, so that the nodes are made in the order they always were.
  const std::uint32_t result_die = type_die(inherited(die, DW_AT_type));
  std::uint64_t h = (std::uint64_t{result_die} + 1) * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = mark; i < param_stack_.size(); i++)
    h = (h ^ reinterpret_cast<std::uintptr_t>(param_stack_[i])) * 0x100000001B3ull + i;
  if (auto it = function_types_.find(h); it != function_types_.end() && it->second.result_die == result_die) {
    const type_node *f = it->second.made;
    const std::size_t n = param_stack_.size() - mark;
    const bool same = static_cast<std::size_t>(f->d.func.arg_count) == n &&
                      (n == 0 ? !f->d.func.args
                              : f->d.func.args && f->d.func.args->list.size() == n &&
                                    std::equal(param_stack_.begin() + static_cast<std::ptrdiff_t>(mark),
                                               param_stack_.end(), f->d.func.args->list.begin()));
    if (same) {
      param_stack_.resize(mark);
      return it->second.made;
    }
  }
  std::vector<type_node *> args(param_stack_.begin() + static_cast<std::ptrdiff_t>(mark), param_stack_.end());
  param_stack_.resize(mark);
  type_node *list = nullptr;
  if (!args.empty()) {
    type_node a;
    a.tag = ty_args;
    a.list = args;
    list = type_add(a);
  }
  type_node f;
  f.tag = ty_func;
  f.d.func = {type_of(die), list, nullptr, static_cast<std::int32_t>(args.size())};
  type_node *made = type_add(f);
  if (function_types_.find(h) == function_types_.end()) {
    take(MAP_ENTRY);
    function_types_.emplace(h, Signature{made, result_die});
  }
  return made;
}

}  // namespace tarvok
