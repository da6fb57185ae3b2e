// A map from names to small values for the per-module lookup tables: open
// addressing in one array, so filling it costs no allocation per name and
// freeing it is one deallocation.  The keys are views; the text they view
// must outlive the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvok {

template <class V>
class NameMap {
 public:
  NameMap() = default;
  NameMap(const NameMap &) = default;
  NameMap &operator=(const NameMap &) = default;
  // A moved-from map is empty, not a count without slots.
  NameMap(NameMap &&o) noexcept : slots_(std::move(o.slots_)), used_(std::exchange(o.used_, 0)) { o.slots_.clear(); }
  NameMap &operator=(NameMap &&o) noexcept {
    slots_ = std::move(o.slots_);
    o.slots_.clear();
    used_ = std::exchange(o.used_, 0);
    return *this;
  }

  // Adds `key` unless it is present already: the first value given stays.
  void try_emplace(std::string_view key, V value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::uint32_t h = hash(key);
    Slot &s = probe(key, h);
    if (s.data) return;
    s = Slot{key.data() ? key.data() : "", static_cast<std::uint32_t>(key.size()), h, value};
    used_++;
  }

  // Room for `n` names without regrowth.
  void reserve(std::size_t n) {
    std::size_t want = 64;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  // The value of `key`, or nullptr.
  const V *find(std::string_view key) const {
    if (used_ == 0) return nullptr;
    const Slot &s = const_cast<NameMap *>(this)->probe(key, hash(key));
    return s.data ? &s.value : nullptr;
  }

  std::size_t size() const { return used_; }

 private:
  // A free slot has no data pointer; the hash spares rehashing the names
  // when the array grows, and most comparisons.
  struct Slot {
    const char *data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t hash = 0;
    V value{};
  };

  // FNV-1a: the names are short, and a library hash costs more per call.
  static std::uint32_t hash(std::string_view key) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  // The slot holding `key`, or the free slot where it would go.
  Slot &probe(std::string_view key, std::uint32_t h) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot &s = slots_[i];
      if (!s.data) return s;
      if (s.hash == h && s.size == key.size() && (key.empty() || std::memcmp(s.data, key.data(), key.size()) == 0))
        return s;
    }
  }

  void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }

  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    std::size_t mask = slots_.size() - 1;
    for (const Slot &s : old) {
      if (!s.data) continue;
      std::size_t i = s.hash & mask;
      while (slots_[i].data) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace tarvok
