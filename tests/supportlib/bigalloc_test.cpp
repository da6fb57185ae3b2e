#include "support/bigalloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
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

// The mappings marked for huge pages ("hg" among their VmFlags in
// /proc/self/smaps), as [low, high) ranges.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> marked_huge() {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
  std::ifstream smaps("/proc/self/smaps");
  std::uintptr_t lo = 0, hi = 0;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t a = 0, b = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> a >> dash >> b && dash == '-') {
      lo = a;
      hi = b;
    } else if (line.rfind("VmFlags:", 0) == 0 && line.find(" hg") != std::string::npos) {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

// The room prepare_heap() takes is given back to the heap, and the blocks
// made in it afterwards lie in memory marked for huge pages; a request too
// small for one huge page changes nothing.
TEST(PrepareHeap, TheBlocksMadeAfterItLieInMemoryMarkedForHugePages) {
  if (!std::ifstream("/proc/self/smaps") || !std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"))
    GTEST_SKIP() << "no transparent huge pages to mark";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator places blocks itself";
#endif
  configure_heap();  // as main() does
  EXPECT_EQ(prepare_heap(HUGE_PAGE).marked(), 0u);  // too small: nothing is marked, nothing breaks
  const HeapRoom room = prepare_heap(8 * HUGE_PAGE);
  ASSERT_NE(room.marked(), 0u);
  EXPECT_EQ(room.marked() % HUGE_PAGE, 0u);
  // The heap below the marked room is taken up to the last bytes before
  // it, so that the blocks made next lie in huge pages.
  if (room.pad()) {
    const auto pad = reinterpret_cast<std::uintptr_t>(room.pad());
    EXPECT_LT(pad, room.marked());
    EXPECT_LE(room.marked() - (pad + malloc_usable_size(const_cast<void *>(room.pad()))), 128u);
  }
  std::vector<void *> blocks;
  for (int i = 0; i < 1000; i++) blocks.push_back(std::malloc(2048));
  const auto ranges = marked_huge();
  std::size_t marked = 0;
  for (void *b : blocks) {
    const auto at = reinterpret_cast<std::uintptr_t>(b);
    for (const auto &[lo, hi] : ranges) marked += at >= lo && at < hi ? 1 : 0;
  }
  for (void *b : blocks) std::free(b);
  EXPECT_GT(marked, 0u);
}

}  // namespace
}  // namespace tarvok
