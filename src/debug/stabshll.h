// The stabs to HLL converter: one module's stab entries become the
// $$SYMBOLS records (compile unit, segment changes, procedures with their
// parameters, locals and blocks, static, global and register variables)
// and, on demand, the $$TYPES records of their types.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "debug/hll.h"
#include "debug/hlltypes.h"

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
extern StabsHllState sh;

int init_debug(int is_elf);
// Converts the module's stab table, asking `source` about its symbols.
void convert_debug(DebugSource &source);

// Pieces, for tests.
bool is_fun(std::int64_t s);
int get_prologue_length(std::uint32_t start, std::uint32_t end, const std::uint8_t *text_ptr,
                        std::uint32_t text_size);
void write_cuinfo();
// The HLL register code of a stabs register number, or -1.
int hll_register_code(std::uint32_t regno);

}  // namespace tarvok
