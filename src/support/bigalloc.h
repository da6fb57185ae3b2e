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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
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
