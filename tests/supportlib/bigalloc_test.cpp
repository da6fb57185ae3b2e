#include "support/bigalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace tarvok {
namespace {

struct Row {
  std::uint32_t a, b, c;
};

// A table grows from heap blocks into mapped ones and back: what it holds
// survives every move, and the mapped blocks are aligned for huge pages.
TEST(BigAllocator, TablesKeepTheirContentAcrossHeapAndMappedBlocks) {
  std::vector<Row, BigAllocator<Row>> rows;
  const std::size_t n = 3 * BIG_BLOCK / sizeof(Row) + 17;
  for (std::uint32_t i = 0; i < n; i++) {
    rows.push_back({i, i * 3, ~i});
    if (BigAllocator<Row>::is_big(rows.capacity())) {
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(rows.data()) % HUGE_PAGE, 0u) << i;
    }
  }
  for (std::uint32_t i = 0; i < n; i += 4099) {
    ASSERT_EQ(rows[i].a, i);
    ASSERT_EQ(rows[i].b, i * 3);
    ASSERT_EQ(rows[i].c, ~i);
  }
  rows.resize(10);
  rows.shrink_to_fit();  // back to the heap
  EXPECT_EQ(rows[9].b, 27u);

  // A large reservation that is hardly used; then given back whole.
  std::vector<std::uint64_t, BigAllocator<std::uint64_t>> wide;
  wide.reserve(5 * BIG_BLOCK);
  wide.resize(1000);
  std::iota(wide.begin(), wide.end(), 1);
  EXPECT_EQ(std::accumulate(wide.begin(), wide.end(), std::uint64_t{0}), 500500u);
}

TEST(BigAllocator, AHugeCountIsRefusedBeforeAnythingIsMapped) {
  BigAllocator<Row> alloc;
  EXPECT_THROW(static_cast<void>(alloc.allocate(static_cast<std::size_t>(-1) / sizeof(Row))), std::bad_alloc);
}

}  // namespace
}  // namespace tarvok
