// The stabs to HLL converter (parser, type construction, symbols and
// scopes) on one stab table, as the a.out front end hands it over.  The
// input is a 32-bit entry count, the 12-byte entries (as many as fit) and
// the string table; the string table doubles as the code searched for
// function prologues.
#include "debug/stabshll.h"
#include "fuzz_support.h"

using namespace tarvok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 4) return 0;
  std::uint64_t count = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint64_t>(data[3]) << 24;
  if (count > (size - 4) / 12) count = (size - 4) / 12;
  // A converter of its own per input: nothing carries over.
  Options opt;
  fuzz::NoWarnings no_warnings;
  Diag diag(&no_warnings);
  Clock clock;
  clock.fix(ClockTime{1700000000, 123456});
  StabTable stabs;
  try {
    View image(std::span<const std::uint8_t>(data, size), "Truncated");
    stabs.entries = image.sub(4, count * 12);
    stabs.sym_count = static_cast<std::uint32_t>(count);
    stabs.strings = image.sub(4 + count * 12, size - 4 - count * 12);
    StabsConverter converter(opt, diag, clock, stabs, false);
    converter.set_text(stabs.strings.data(), static_cast<std::uint32_t>(stabs.strings.size()));
    DebugSource no_symbols;
    converter.convert_debug(no_symbols);
  } catch (const Exit &) {
  } catch (const std::bad_alloc &) {
  }
  return 0;
}
