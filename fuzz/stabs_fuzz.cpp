// The stabs to HLL converter (parser, type construction, symbols and
// scopes) on one stab table, as the a.out front end hands it over.  The
// input is a 32-bit entry count, the 12-byte entries (as many as fit) and
// the string table; the string table doubles as the code searched for
// function prologues.
#include "debug/stabshll.h"
#include "driver/state.h"
#include "fuzz_support.h"

using namespace tarvok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  std::uint64_t count = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint64_t>(data[3]) << 24;
  if (count > (size - 4) / 12) count = (size - 4) / 12;
  fuzz::run_once([&] {
    View image(std::span<const std::uint8_t>(data, size), "Truncated");
    conv.stabs.entries = image.sub(4, count * 12);
    conv.stabs.sym_count = static_cast<std::uint32_t>(count);
    conv.stabs.strings = image.sub(4 + count * 12, size - 4 - count * 12);
    init_debug(0);
    sh.text_ptr = conv.stabs.strings.data();
    sh.text_size = static_cast<std::uint32_t>(conv.stabs.strings.size());
    DebugSource no_symbols;
    convert_debug(no_symbols);
  });
  return 0;
}
