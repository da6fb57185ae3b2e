// A pool of distinct strings: equal names are one object, so pooled names
// are compared by address.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "support/namemap.h"

namespace tarvok {

// A pooled string, or none.
using pstr = const std::string *;

class strpool {
 public:
  strpool() = default;
  // A copy's index would view the original's strings; moving keeps them.
  strpool(const strpool &) = delete;
  strpool &operator=(const strpool &) = delete;
  strpool(strpool &&) = default;
  strpool &operator=(strpool &&) = default;

  pstr addn(std::string_view s) {
    return addn(s, [] {});
  }
  // The same, calling on_new() before a new string is copied (a check
  // that may refuse it).
  template <class OnNew>
  pstr addn(std::string_view s, OnNew &&on_new) {
    if (pstr const *p = index_.find(s)) return *p;
    on_new();
    const std::string &copy = strings_.emplace_back(s);
    index_.try_emplace(copy, &copy);
    return &copy;
  }
  pstr add(const char *s) { return s ? addn(s) : nullptr; }
  // The pooled string equal to `s`, or none; adds nothing.
  pstr find(std::string_view s) const {
    pstr const *p = index_.find(s);
    return p ? *p : nullptr;
  }
  std::size_t size() const { return strings_.size(); }

 private:
  // Elements of a deque never move as it grows, so their addresses (and
  // the index's views of their text) stay valid; one block holds many.
  std::deque<std::string> strings_;
  NameMap<pstr> index_;
};

}  // namespace tarvok
