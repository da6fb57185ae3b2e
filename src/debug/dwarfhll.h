// The DWARF to HLL converter: one module's compile units become the
// $$SYMBOLS records (compile unit, segment changes, procedures with their
// parameters, locals and blocks, static and global variables) and the
// $$TYPES records of their types, as the stabs converter writes them.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug/hll.h"
#include "debug/hlltypes.h"
#include "dwarf/dwarf.h"
#include "dwarf/dwarfframe.h"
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
  // What -v tells about them: a line for each procedure (or the file
  // scope) that left variables out, naming them and why; at most
  // MAX_LEFT_OUT_LINES, then one line that counts the rest.
  const std::vector<std::string> &left_out_lines() const { return left_out_lines_; }
  static constexpr std::size_t MAX_LEFT_OUT_LINES = 32;
  static constexpr std::size_t MAX_LEFT_OUT_NAMES = 12;
  // The most pieces of one function that become procedures.
  static constexpr std::size_t MAX_PIECES = 16;

  // Where the call frame information is, read when first needed (for a
  // frame whose base is the CFA but that has no plain EBP prologue), and
  // how many steps the questions to it may take in all.
  void set_call_frames(std::function<const CallFrameInfo *()> get, std::uint64_t max_steps) {
    call_frames_ = std::move(get);
    cfi_max_steps_ = max_steps;
  }

  // The name the converter's own warnings give the module.
  void set_file_name(std::string name) { file_name_ = std::move(name); }

  bool complete_placeholder(type_node *) override { return false; }
  type_node *xref_namesake(std::int32_t) override { return nullptr; }

 private:
  // Where a procedure's variables are: the frame base, as an offset from
  // EBP, when it is one.
  struct Frame {
    bool ebp_based = false;
    std::int32_t ebp_offset = 0;  // frame base = EBP + this
    // Or the frame base is the pointer the procedure saved at EBP + this
    // (a stack realigned at entry keeps the incoming stack pointer), and
    // `base_record` the offset in $$SYMBOLS of the record that names it.
    bool via_pointer = false;
    std::int32_t pointer_slot = 0;
    std::uint32_t base_record = 0;
    // Else why the frame base has no fixed place.
    const char *why = "no frame base";
  };

  void index_module();
  std::uint32_t type_die(const DwarfAttr *a);
  void convert_unit(const DwarfUnit &u);
  void write_typedefs();
  void convert_subprogram(std::uint32_t die);
  void convert_pieces(std::uint32_t die);
  void find_nested(std::uint32_t parent);
  void convert_children(std::uint32_t parent, const Frame *frame, segment *seg, std::uint32_t *level_end = nullptr);
  void convert_procedure(std::uint32_t die, segment *seg, std::uint32_t start, std::uint32_t end, bool piece);
  Frame frame_of(std::uint32_t die, segment *seg, std::uint32_t start);
  void frame_from_call_frames(Frame &frame);
  bool uses_frame_base(std::uint32_t die);
  void left_out(std::uint32_t die, const char *why);
  void report_left_out(std::string_view scope);
  std::uint32_t pointer_record(std::uint8_t code, std::uint64_t a, const Frame &frame, type_node *target);
  void convert_block(std::uint32_t die, const Frame &frame, segment *seg, std::uint32_t &blocks_end);
  void convert_variable(std::uint32_t die, const Frame *frame);
  bool block_range(std::uint32_t die, DwarfRange &out);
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
  std::function<const CallFrameInfo *()> call_frames_;
  std::string file_name_;
  std::uint64_t cfi_steps_ = 0, cfi_max_steps_ = 0;  // what the questions to it have taken, and may
  // The variables of the scope being converted that were left out, and why.
  std::vector<std::pair<std::string_view, const char *>> left_out_;
  std::vector<std::string> left_out_lines_;
  std::size_t left_out_more_ = 0, left_out_more_vars_ = 0;
  // Subprograms with code met inside a procedure (lambdas, methods of
  // local classes, nested functions): procedures of their own once the
  // one around them is done, as procedures do not nest.
  std::vector<std::uint32_t> nested_;
  // The named typedefs that converted types went through, in the order met.
  std::vector<std::uint32_t> typedefs_;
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
  // Function types by a hash of their result and parameter nodes (most
  // functions share a few signatures), and the parameter nodes of the
  // function types being made, one after another.
  struct Signature {
    type_node *made;
    std::uint32_t result_die;
  };
  std::unordered_map<std::uint64_t, Signature> function_types_;
  std::vector<type_node *> param_stack_;
  // The linkage name of each static member declaration a definition names.
  std::unordered_map<std::uint32_t, std::string_view> member_linkage_;
  // The result type of each method declared as returning `auto`, from its
  // definition.
  std::unordered_map<std::uint32_t, const DwarfAttr *> deduced_result_;
};

}  // namespace tarvok
