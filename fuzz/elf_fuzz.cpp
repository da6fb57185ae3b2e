// The ELF front end on one image: the leading bytes are made the ELF magic,
// so every mutation reaches the reader; the module goes to a memory file.
#include <cstring>
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"

using namespace tarvok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static fuzz::MemFile out;
  std::vector<std::uint8_t> image(data, data + size);
  if (image.size() < 4) image.resize(4);
  std::memcpy(image.data(), "\x7f" "ELF", 4);
  fuzz::run_once([&](Driver &driver) { fuzz::convert_one_image(driver, out.path(), image); });
  return 0;
}
