// What the debugging information of one module may take from the memory,
// and what it has taken: the tables that grow with the input (inflated
// sections, the DWARF reader's DIEs and attributes, line rows, the type
// graph and the HLL tables made from it) ask before they are allocated,
// so that a few bytes of input cannot make the converter allocate
// gigabytes.  Nothing is given back: the tables live until the module is
// written, and what was taken is the most that was held.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace tarvok {

class DebugBudget {
 public:
  DebugBudget() = default;  // no limit
  explicit DebugBudget(std::uint64_t limit) : limit_(limit) {}

  // Takes n bytes when they fit; false, taking nothing, when they do not.
  bool take(std::uint64_t n) {
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  // Whether n bytes that are given back soon (a list read and used at
  // once) fit beside what is taken.
  bool fits(std::uint64_t n) const { return n <= limit_ - used_; }

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const { return used_; }
  // The limit for messages: "81 MiB" (or bytes below one).
  std::string limit_text() const {
    return limit_ >= (1u << 20) ? std::to_string(limit_ >> 20) + " MiB" : std::to_string(limit_) + " bytes";
  }

  // The steps of the walks over the input and the tables made from it;
  // read by the tests of what a conversion costs.
  std::uint64_t steps = 0;

 private:
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t used_ = 0;
};

}  // namespace tarvok
