// An allocator for the few tables that grow to megabytes while they are
// filled (the DWARF reader's DIEs and attributes, a module's line rows).
//
// Such a table is reserved large and filled once; with 4 KiB pages each
// page of it costs a fault when first written, and on a large object those
// faults cost more than the filling.  A block of BIG_BLOCK bytes or more is
// therefore mapped on its own, aligned to 2 MiB and marked for transparent
// huge pages, which the kernel then gives out 2 MiB at a time (where it has
// them and may: nothing changes when huge pages are off).  Smaller blocks
// come from the ordinary heap.  The pages of a reservation that is never
// filled are never touched, huge or not.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvok {

inline constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
inline constexpr std::size_t BIG_BLOCK = HUGE_PAGE;
#if defined(__linux__)
inline constexpr bool MAPS_HUGE = true;
#else
inline constexpr bool MAPS_HUGE = false;  // everything from the heap
#endif

// Maps `bytes` (a multiple of HUGE_PAGE) aligned to HUGE_PAGE; null when
// there is no memory for it.
inline void *map_huge(std::size_t bytes) {
#if defined(__linux__)
  void *p = mmap(nullptr, bytes + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Keep the aligned part; give back what lies before and after it.
  auto *base = static_cast<char *>(p);
  const std::size_t lead = (HUGE_PAGE - reinterpret_cast<std::uintptr_t>(base) % HUGE_PAGE) % HUGE_PAGE;
  if (lead) munmap(base, lead);
  munmap(base + lead + bytes, HUGE_PAGE - lead);  // never empty: lead < HUGE_PAGE
  madvise(base + lead, bytes, MADV_HUGEPAGE);
  return base + lead;
#else
  static_cast<void>(bytes);
  return nullptr;
#endif
}

inline void unmap_huge(void *p, std::size_t bytes) {
#if defined(__linux__)
  munmap(p, bytes);
#else
  static_cast<void>(p);
  static_cast<void>(bytes);
#endif
}

// Blocks of this size and more malloc maps on their own (configure_heap()).
inline constexpr std::size_t HEAP_MAP_THRESHOLD = std::size_t{32} << 20;

// The heap settings of a run; main() sets them before anything else.  A
// conversion frees large tables between its phases (the DWARF reader's
// before the segments are written).  Kept in the heap, their pages serve
// the next phase; given back to the kernel, as glibc does by default with
// blocks of more than 128 KiB, each page is faulted in again.  A run is
// short: nothing is gained by giving memory back early.
inline void configure_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(HEAP_MAP_THRESHOLD));
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

// The most heap that prepare_heap() marks: below HEAP_MAP_THRESHOLD, so
// that the block it takes for this comes from the heap.
inline constexpr std::size_t HEAP_AHEAD_MAX = std::size_t{30} << 20;

// What prepare_heap() holds while a module is converted: the part of the
// heap below its first huge page, taken and never touched.  Left free, it
// would take the first two megabytes or less of the module's blocks in
// 4 KiB pages (a fault each, about a microsecond on a virtual machine).
// Freed with the HeapRoom, after the module.
class HeapRoom {
 public:
  HeapRoom() = default;
  explicit HeapRoom(void *pad, std::uintptr_t marked) : pad_(pad), marked_(marked) {}
  HeapRoom(HeapRoom &&other) noexcept : pad_(other.pad_), marked_(other.marked_) { other.pad_ = nullptr; }
  HeapRoom &operator=(HeapRoom &&) = delete;
  ~HeapRoom() { std::free(pad_); }
  // Where the marked room starts (0: nothing was marked), and the block
  // that fills the heap below it (null: none was needed or could be had).
  std::uintptr_t marked() const { return marked_; }
  const void *pad() const { return pad_; }

 private:
  void *pad_ = nullptr;
  std::uintptr_t marked_ = 0;
};

// The ordinary heap holds a module's many small blocks (its records, their
// fixups and names), a few times the module's size in all.  Before a large
// module is converted, that much room is taken at the top of the heap,
// marked for transparent huge pages and given back, but for the part below
// the first huge page, which the HeapRoom keeps: the blocks made afterwards
// are faulted in 2 MiB at a time instead of 4 KiB.  Untouched, the room
// costs nothing; on a system without huge pages this changes nothing.  It
// needs the settings of configure_heap().
[[nodiscard]] inline HeapRoom prepare_heap(std::size_t bytes) {
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  bytes = std::min(bytes, HEAP_AHEAD_MAX);
  if (bytes < 2 * HUGE_PAGE) return {};
  void *p = std::malloc(bytes);
  if (!p) return {};
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (start + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  const std::uintptr_t to = (start + bytes) / HUGE_PAGE * HUGE_PAGE;
  if (to <= from) {
    std::free(p);
    return {};
  }
  madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
  std::free(p);
  // The room went back to the top of the heap: a block of the size of its
  // head comes from the same place (its header and the next block's are
  // all it touches), and the blocks after it lie in huge pages.  Ending a
  // little short of the boundary keeps the next header below it.
  constexpr std::size_t SLACK = 64;
  if (from - start > 2 * SLACK) {
    void *pad = std::malloc(from - start - SLACK);
    if (pad == p) return HeapRoom(pad, from);
    std::free(pad);
  }
  return HeapRoom(nullptr, from);
#else
  static_cast<void>(bytes);
  return {};
#endif
}

template <class T>
struct BigAllocator {
  using value_type = T;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U> &) {}

  static std::size_t mapped_size(std::size_t n) { return (n * sizeof(T) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }
  static bool is_big(std::size_t n) { return MAPS_HUGE && n >= BIG_BLOCK / sizeof(T); }

  T *allocate(std::size_t n) {
    if (!is_big(n)) return std::allocator<T>().allocate(n);
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_alloc();
    void *p = map_huge(mapped_size(n));
    if (!p) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, std::size_t n) {
    if (is_big(n))
      unmap_huge(p, mapped_size(n));
    else
      std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const BigAllocator<U> &) const {
    return true;
  }
};

}  // namespace tarvok
