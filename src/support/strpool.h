// A pool of distinct strings: equal names are one object, so pooled names
// are compared by address.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace tarvok {

// A pooled string, or none.
using pstr = const std::string *;

class strpool {
 public:
  pstr addn(std::string_view s) {
    auto it = pool_.find(s);
    if (it != pool_.end()) return &*it;
    return &*pool_.emplace(s).first;
  }
  pstr add(const char *s) { return s ? addn(s) : nullptr; }
  std::size_t size() const { return pool_.size(); }

 private:
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Elements of an unordered_set never move, so their addresses stay valid.
  std::unordered_set<std::string, hash, std::equal_to<>> pool_;
};

}  // namespace tarvok
