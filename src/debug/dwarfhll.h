// The DWARF to HLL converter: one module's compile units become the
// $$SYMBOLS records (compile unit, segment changes, procedures with their
// parameters, locals and blocks, static and global variables) and the
// $$TYPES records of their types, as the stabs converter writes them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug/hll.h"
#include "debug/hlltypes.h"
#include "dwarf/dwarf.h"
#include "support/clock.h"

namespace tarvok {

class DwarfHllConverter : public TypeBuilder {
 public:
  // `stabs` is the module's (empty) stab table; `dw` the module's DWARF.
  DwarfHllConverter(const Options &opt, Diag &diag, Clock &clock, StabTable &stabs, const Dwarf &dw);

  // Converts every compile unit, asking `source` which segment holds an
  // address and for the code of a segment.
  void convert_debug(DebugSource &source);

  // Variables left out: a location that changes within their scope (a
  // location list), or one with no HLL form.
  std::uint32_t skipped() const { return skipped_; }

  bool complete_placeholder(type_node *) override { return false; }
  type_node *xref_namesake(std::int32_t) override { return nullptr; }

 private:
  // Where a procedure's variables are: the frame base, as an offset from
  // EBP, when it is one.
  struct Frame {
    bool ebp_based = false;
    std::int32_t ebp_offset = 0;  // frame base = EBP + this
  };

  void index_module();
  std::uint32_t type_die(const DwarfAttr *a);
  void convert_unit(const DwarfUnit &u);
  void convert_children(std::uint32_t parent, const Frame *frame, segment *seg, std::uint32_t *level_end = nullptr);
  void convert_procedure(std::uint32_t die, segment *seg, std::uint32_t start, std::uint32_t end);
  void convert_block(std::uint32_t die, const Frame &frame, segment *seg, std::uint32_t &blocks_end);
  void convert_variable(std::uint32_t die, const Frame *frame);
  bool block_range(std::uint32_t die, DwarfRange &out);
  bool entry_range(const DwarfDie &d, DwarfRange &out);
  bool one_location(const DwarfDie &d, const DwarfAttr &loc, DwarfExpr &out);
  bool standard_prologue(segment *seg, std::uint32_t start);
  const DwarfAttr *inherited(std::uint32_t die, std::uint16_t name);
  std::string_view name_of(std::uint32_t die);
  segment *segment_at(const DwarfAddr &a);
  void change_segment(segment *seg);
  void end_block(std::uint32_t patch, std::uint32_t length);

  // Types.
  type_node *type_of(std::uint32_t die);  // DW_AT_type of die (void when none)
  type_node *convert_type(std::uint32_t die);
  type_node *struct_type(std::uint32_t die);
  std::uint64_t member_bit(const DwarfDie &m, type_node *mt);
  bool is_class(const DwarfDie &d);
  std::uint32_t visibility(const DwarfDie &m, std::uint32_t default_vis);
  type_node *class_member(std::uint32_t die, std::uint32_t default_vis, type_node *self);
  std::uint32_t this_qualifiers(std::uint32_t param);
  std::uint32_t method_declaration(std::uint32_t die);
  int enum_base(const DwarfDie &d, std::int32_t first);
  type_node *enum_type(std::uint32_t die);
  type_node *array_type(std::uint32_t die);
  type_node *function_type(std::uint32_t die);
  type_node *base_type(const DwarfDie &d);
  pstr pooled(std::string_view s);

  Clock &clock_;
  const Dwarf &dw_;
  DebugSource *source_ = nullptr;
  segment *last_seg_ = nullptr;
  bool seg_written_ = false;
  std::uint32_t skipped_ = 0;
  DwarfExpr expr_;  // room for the expressions decoded one after another
  DwarfRange scope_;  // the code of the procedure or block being converted
  DwarfRange proc_range_;  // the code of the procedure being converted
  std::uint32_t depth_ = 0;
  // The node of each type DIE; aggregates through a stabs-style number, so
  // that a type that refers to itself closes its loop.
  std::unordered_map<std::uint32_t, type_node *> types_;
  // The method node of each method declaration DIE of a converted class.
  std::unordered_map<std::uint32_t, type_node *> methods_;
  // The type DIE of each type unit, sorted by its signature (the input's
  // numbers: searched by halves, a hash table of them could be made slow).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> type_units_;
  // The linkage name of each static member declaration a definition names.
  std::unordered_map<std::uint32_t, std::string_view> member_linkage_;
};

}  // namespace tarvok
