// The a.out front end on one image: the first word is made an a.out magic
// (kept when it is one of 0x107, 0x108 and 0x10B); the module goes to a
// memory file.
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"

using namespace tarvok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static fuzz::MemFile out;
  std::vector<std::uint8_t> image(data, data + size);
  if (image.size() < 2) image.resize(2);
  if (image[0] != 0x07 && image[0] != 0x08 && image[0] != 0x0B) image[0] = 0x07;
  image[1] = 0x01;
  fuzz::run_once([&](Driver &driver) { fuzz::convert_one_image(driver, out.path(), image); });
  return 0;
}
