// The a.out front end's side of the debug conversion: the HLL buffers of the
// module and the two debug segments made from them.
#pragma once

#include <cstdint>

namespace tarvok::aout {

void debug_buffers_init();
void debug_buffers_free();
// Converts the module's stabs into the $$TYPES and $$SYMBOLS buffers.
void convert_debug_info();
std::uint32_t debug_sst_size();
std::uint32_t debug_tt_size();
// $$TYPES, then $$SYMBOLS with its relocations.
void write_debug_segments();

}  // namespace tarvok::aout
