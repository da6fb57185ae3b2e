// The stabs to HLL converter: one module's stab entries become the
// $$SYMBOLS records (compile unit, segment changes, procedures with their
// parameters, locals and blocks, static, global and register variables)
// and, on demand, the $$TYPES records of their types.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "debug/hll.h"
#include "debug/stabdefs.h"
#include "debug/hlltypes.h"
#include "debug/stabs.h"
#include "support/clock.h"

namespace tarvok {

struct segment;

struct block {
  std::uint32_t addr = 0;       // the block's start as its stab gives it (function-relative)
  std::uint32_t patch_ptr = 0;  // offset in sst of the begin record's offset field
  // Functions with scopes of their own build (below): the block's start
  // as written, and where its next inner block may start.
  std::uint32_t start = 0, floor = 0;
};

struct StabsHllState {
  segment *last_chang_seg = nullptr;
  std::vector<block> block_stack;
  std::uint32_t proc_patch_base = 0;  // length field of the open procedure record; 0: none
  std::uint32_t proc_start_addr = 0;
  std::int32_t prologue_length = -1;
  type_node last_fun_type;
  std::uint32_t last_fun_addr = 0;
  std::int64_t lbrac_index = -1;
  // A function whose brackets are not one balanced pair round its body
  // (gcc -O2 writes blocks side by side) is given its scopes here: two
  // function-wide blocks, then the brackets' blocks, kept inside the
  // function and clear of each other, all closed after its last bracket.
  bool scoped = false;
  std::int64_t last_bracket = -1;  // the function's last N_LBRAC or N_RBRAC entry
  std::int64_t last_var = -1;      // and its last N_LSYM or N_RSYM entry
  std::uint32_t proc_end = 0;      // where the function ends
  std::uint32_t body_start = 0;    // where its function-wide blocks start
  // The code searched for prologues: a.out text, or the current
  // function's segment with ELF input.
  const std::uint8_t *text_ptr = nullptr;
  std::uint32_t text_size = 0;
};
// The first element not below a query, in an ascending list, for queries
// that come in ascending order as a rule: a cursor moves forward over the
// list, and only a query below the last one searches.
struct ForwardSearch {
  std::size_t at = 0;
  std::uint32_t last = 0;
  std::size_t find(const std::vector<std::uint32_t> &v, std::uint32_t q) {
    if (q < last)
      at = static_cast<std::size_t>(std::lower_bound(v.begin(), v.end(), q) - v.begin());
    else
      while (at < v.size() && v[at] < q) at++;
    last = q;
    return at;
  }
};

struct SegmentFunctions {
  std::vector<std::uint32_t> entries;  // ascending
  ForwardSearch search;
};

// The brackets and variables of a function's entries, up to the next
// function.
struct BracketScan {
  int top_level = 0;       // bracket pairs not inside another
  bool unbalanced = false;
  std::int64_t last = -1;      // the last bracket entry
  std::int64_t last_var = -1;  // the last N_LSYM or N_RSYM entry
  std::int64_t depth = 0;
  bool known = false;  // false: a function the index does not list
};

// Lookups over the module's stab table, made once per module so that the
// scans of the scope handling stay linear.
struct EntryIndex {
  std::vector<std::uint32_t> fun_list;            // the function entries, ascending
  std::vector<BracketScan> fun_brackets;          // of each function in fun_list
  ForwardSearch brackets_search;
  std::vector<std::uint32_t> nfun_list;           // every N_FUN entry, ascending
  std::unordered_map<const segment *, SegmentFunctions> fun_by_seg;  // ELF
  ForwardSearch fun_search, nfun_search;
  const segment *last_seg = nullptr;  // the last segment looked up in fun_by_seg, and its entry
  SegmentFunctions *last_seg_functions = nullptr;
    // Class definitions by the mangled method names they list (":name;").
  bool methods_built = false;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> classes_by_method;
  std::vector<std::uint32_t> class_entries;  // every N_LSYM entry with ":Tt"
  std::size_t relocations = 0;  // about the relocations the records will need
};

// The stabs to HLL converter of one module, made for the module and
// destroyed after it.
class StabsConverter : public StabsParser {
 public:
  // is_elf: the module comes from the ELF front end (relocations by
  // symbol), else from the a.out front end.
  StabsConverter(const Options &opt, Diag &diag, Clock &clock, StabTable &stabs, bool is_elf);

  // Converts the module's stab table, asking `source` about its symbols.
  // The a.out front end gives its text section for the prologue search.
  void convert_debug(DebugSource &source);
  void set_text(const std::uint8_t *text, std::uint32_t size) {
    sh.text_ptr = text;
    sh.text_size = size;
  }

  // A piece, for tests.
  void write_cuinfo();

  Clock &clock;
  StabsHllState sh;
  EntryIndex ix;

 protected:
  const StabTable &st();
  std::uint32_t count();
  std::uint8_t type_of(std::int64_t i);
  std::uint32_t value_of(std::int64_t i);
  std::string_view string_of(std::int64_t i);
  std::int64_t cb_find_symbol(std::string_view n);
  std::int64_t cb_find_symbol_ex(std::string_view n, std::int64_t ne, int fext);
  void cb_set_hll_type(std::int64_t i, int t);
  symbol *cb_sym_for_nlist(std::int64_t i);
  void build_entry_index();
  BracketScan brackets_of(std::int64_t k);
  bool is_type_definition(std::int64_t i);
  bool is_register_param(std::int64_t i);
  std::int64_t next_param(std::int64_t i);
  std::uint32_t bracket_value(std::int64_t i);
  std::uint32_t end_value(std::int64_t i);
  std::span<const std::uint8_t> segment_text(const segment *seg);
  void use_segment_text(const segment *seg);
  void write_changseg(segment *seg);
  std::uint32_t hll_begin(std::uint32_t addr, segment *seg);
  void scoped_block_begin(std::uint32_t addr, segment *seg);
  void block_begin(std::uint32_t addr, segment *seg);
  void hll_end(std::uint32_t patch_ptr, std::uint32_t add_start, std::uint32_t length);
  std::int64_t find_lbrac(std::int64_t i);
  void next_lbrac(std::int64_t i, segment *seg);
  std::uint32_t procedure_end(std::int64_t i);
  void close_procedure(std::uint32_t end);
  void take_trailing_locals(std::int64_t &index, std::int64_t last_var, segment *seg);
  void scoped_block_end(std::int64_t i);
  void close_scoped_function(std::int64_t &index, segment *seg);
  void close_scopes(bool fixed, std::uint32_t v, std::int64_t i);
  void block_end(std::int64_t i);
  void block_end_nobrac(std::int64_t i);
  void build_method_index();
  int find_method_class(std::string_view name);
  void define_fun(std::int64_t k, std::string_view name);
  std::string_view name_of(std::int64_t i);
  void take_param_registers(std::int64_t &index, const std::unordered_set<std::string_view> &params, segment *seg);
  void convert_scoped_function(std::int64_t &index, std::int64_t k, std::int64_t j, const BracketScan &brackets,
                               segment *seg);
  void convert_function(std::int64_t &index, std::string_view name, segment *seg);
  void convert_global(std::int64_t index, std::string_view name, int where, int type_index);
  void write_record_04(std::uint32_t value, int ti, std::string_view name);
  void parse_symbol(std::int64_t &index, int where, const char *msg, int flag, segment *seg);
  void complete_static_methods();
  void write_tags();
};

// Whether entry s of the table starts a function: by the flags of the
// conversion when there are, else by its string.
bool is_fun(const StabTable &st, std::int64_t s);
inline bool starts_function(const StabTable &st, std::uint32_t i) {
  if (st.n_type(i) != N_FUN) return false;
  const char *s = st.name(i).data();
  const char *c = nextcolon(s);
  return c && (c[1] == 'F' || c[1] == 'f');
}

int get_prologue_length(std::uint32_t start, std::uint32_t end, const std::uint8_t *text_ptr,
                        std::uint32_t text_size);
// The HLL register code of a stabs register number, or -1.
int hll_register_code(std::uint32_t regno);

}  // namespace tarvok
