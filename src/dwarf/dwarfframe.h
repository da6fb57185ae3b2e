// A decoder of call frame information (.debug_frame and .eh_frame) of an
// i386 relocatable object: where the canonical frame address (CFA) is at
// each instruction of a function.  The DWARF converter asks it for the
// functions whose frame base is DW_OP_call_frame_cfa, since the CFA there
// is not always ebp + 8 (gcc realigns main's stack, -fcf-protection puts
// endbr32 first, clang realigns frames with over-aligned locals).
//
// The section is untrusted.  It is read once, through bounds checks, when
// the decoder is made; an entry that cannot be read ends the reading there
// (what came before is kept, damaged() tells), never in a throw, a read
// outside the section, or a loop without end.  Only the budget's refusal
// of a table ends in error(), as it does in the DWARF reader.
#pragma once

#include <cstdint>
#include <vector>

#include "dwarf/dwarf.h"
#include "dwarf/dwarfdefs.h"
#include "support/budget.h"
#include "support/view.h"

namespace tarvok {

// The deepest DW_CFA_remember_state nesting accepted (gcc and clang use
// one level).
inline constexpr std::uint32_t CFI_MAX_STATES = 64;
// The longest DW_CFA_def_cfa_expression accepted: each span of the answer
// holds a copy of it, so a long one repeated by the state stack would make
// the answer far larger than the section (gcc's realigned main has 3 bytes).
inline constexpr std::uint32_t CFI_MAX_EXPRESSION = 128;

struct CfaRule {
  enum class Kind : std::uint8_t { none, reg_offset, expression };
  Kind kind = Kind::none;
  std::uint8_t reg = 0;                  // reg_offset: DWARF register number (i386: 4 esp, 5 ebp, 1 ecx ...)
  std::int32_t offset = 0;               // reg_offset: CFA = reg + offset
  std::vector<std::uint8_t> expression;  // expression: the bytes of DW_CFA_def_cfa_expression's block
  bool operator==(const CfaRule &) const = default;
};

struct CfaSpan {
  std::uint32_t begin = 0, end = 0;  // [begin, end) offsets in the function's section
  CfaRule rule;
};

class CallFrameInfo {
 public:
  // `bytes`: the section's contents; eh: .eh_frame rather than .debug_frame;
  // `relocs`: the section's R_386_32 and R_386_PC32 relocations, any order.
  // For either type the relocated address of a field is (target_section,
  // symbol_value + the field's stored 32-bit value): with REL the stored
  // value is the addend, and for a pcrel-encoded pointer the PC-relative
  // part cancels out.  An FDE whose pc_begin has no relocation is of
  // DWARF_ABS (a pcrel one then counts from the section at address 0).
  // The bytes must outlive the decoder; the budget (null: none) is asked
  // before each table is allocated.
  CallFrameInfo(View bytes, bool eh, std::vector<DwarfReloc> relocs, DebugBudget *budget);

  // The CFA rules over [begin, end) of `section`, from the FDE whose range
  // contains `begin` (of FDEs that overlap, the last to start at or before
  // it; of those that start together, the first in the section), in
  // address order, consecutive spans merged when their rules are equal,
  // clipped to [begin, end) and to the FDE; empty when no FDE covers it.
  // The spans leave no gap: where no CFA rule has been given yet the rule
  // is of kind none.
  std::vector<CfaSpan> rules(std::int32_t section, std::uint32_t begin, std::uint32_t end) const;

  // Whether an entry could not be read (the rest of the section is then
  // left out; what came before is kept).
  bool damaged() const { return damaged_; }
  // Where the first entry that could not be read starts, and why not
  // (for a warning); 0 and null while nothing is damaged.
  std::uint64_t damaged_at() const { return damaged_at_; }
  const char *damage() const { return damage_; }
  // How many FDEs were read.
  std::size_t fde_count() const { return fdes_.size(); }

 private:
  // A CFA rule as the instructions leave it: an expression is kept as its
  // place in the section, so that saving and restoring states copies no
  // bytes.  Like the unwinders, it keeps register and offset while an
  // expression rules, for a later DW_CFA_def_cfa_register.
  struct Rule {
    CfaRule::Kind kind = CfaRule::Kind::none;
    std::uint8_t reg = 0;
    std::int32_t offset = 0;
    std::uint32_t expr_at = 0, expr_size = 0;
  };
  struct Cie {
    std::uint32_t offset = 0;  // of the entry
    std::uint32_t code_align = 1;
    std::int32_t data_align = 1;
    std::uint8_t fde_encoding = DW_EH_PE_absptr;
    bool augmented = false;  // 'z': FDEs carry a length of augmentation data
    Rule initial;            // after the initial instructions
    // States the initial instructions left remembered, in cie_states_.
    std::uint32_t states_begin = 0, states_count = 0;
  };
  struct Fde {
    std::int32_t section = DWARF_ABS;
    std::uint32_t pc_begin = 0, pc_end = 0;
    std::uint32_t cie = 0;  // index into cies_ (while reading: the CIE's offset)
    std::uint32_t insns = 0, insns_end = 0;
    std::uint32_t offset = 0;  // of the entry
  };
  class Cursor;
  struct Program;

  const DwarfReloc *reloc_at(std::uint64_t offset) const;
  void take(std::uint64_t n, std::uint64_t at) const;
  [[noreturn]] void over_budget(std::uint64_t at) const;
  template <class V>
  void push(V &v, const typename V::value_type &x, std::uint64_t at) const;
  std::uint64_t fault(std::uint64_t at, const char *why);
  bool reject(std::uint64_t at, const char *why);
  void set_damage(std::uint64_t at, const char *why);
  bool read_cie(std::uint64_t offset, std::uint64_t body, std::uint64_t end);
  bool read_fde(Fde &f);
  bool read_pointer(Cursor &c, std::uint8_t encoding, DwarfAddr &out) const;
  void start(Program &p, const Fde &f, std::uint64_t from, std::uint64_t limit) const;
  bool same(const CfaRule &a, const Rule &b) const;
  CfaRule rule_of(const Rule &r) const;
  void emit(Program &p, std::uint64_t to) const;
  bool run(Program &p) const;

  View bytes_;
  bool eh_ = false;
  bool damaged_ = false;
  std::uint64_t damaged_at_ = 0;
  const char *damage_ = nullptr;
  std::vector<DwarfReloc> relocs_;  // sorted by offset, none overlapping
  DebugBudget *budget_ = nullptr;
  std::vector<Cie> cies_;           // by offset
  std::vector<Rule> cie_states_;
  std::vector<Fde> fdes_;           // by (section, pc_begin)
};

}  // namespace tarvok
