#include "aout/aoutdebug.h"

#include <vector>

#include "aout/aoutmodule.h"

namespace tarvok::aout {

namespace {

// The HLL output of the module.  Until the stabs converter is linked in,
// the buffers stay empty and both debug segments have length 0.
struct DebugBuffers {
  std::vector<std::uint8_t> tt, sst, sst_reloc;
  std::vector<std::uint32_t> tt_boundary, sst_boundary;
};

DebugBuffers dbg;

}  // namespace

void debug_buffers_init() { dbg = DebugBuffers{}; }
void debug_buffers_free() { dbg = DebugBuffers{}; }

void convert_debug_info() {
  // The stabs-to-HLL converter is called here.
}

std::uint32_t debug_sst_size() { return static_cast<std::uint32_t>(dbg.sst.size()); }
std::uint32_t debug_tt_size() { return static_cast<std::uint32_t>(dbg.tt.size()); }

void write_debug_segments() {
  write_seg(aout.types_index, aout.types_seg_name, dbg.tt, {}, 0, dbg.tt_boundary, -1);
  write_seg(aout.symbols_index, aout.symbols_seg_name, dbg.sst, dbg.sst_reloc, 1, dbg.sst_boundary, -1);
}

}  // namespace tarvok::aout
