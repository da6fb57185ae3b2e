#include "support/view.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvok {
namespace {

TEST(View, LoadsAreLittleEndianAndChecked) {
  std::vector<std::uint8_t> img{0x04, 0x03, 0x02, 0x01, 'a', 'b', 0, 'c'};
  View v(img, "Truncated");
  EXPECT_EQ(v.u32(0), 0x01020304u);
  EXPECT_EQ(v.u16(2), 0x0102u);
  EXPECT_EQ(v.cstr(4), "ab");
  try {
    v.u32(5);
    FAIL();
  } catch (const Exit &e) {
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.message, "Truncated");
  }
  // A string whose NUL lies outside the image is a fault, not a read past it.
  EXPECT_THROW(v.cstr(7), Exit);
  EXPECT_THROW(v.sub(6, 3), Exit);
  EXPECT_FALSE(v.contains(~0ull, 2));
}

}  // namespace
}  // namespace tarvok
