// What the parts of the DWARF reader share: a section with its sorted
// relocations, and a cursor that reads the encodings of DWARF from a range
// of one section, with a message naming section and offset on a fault.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dwarf/dwarf.h"
#include "support/view.h"

namespace tarvok {

// Finds an entry of a run sorted by offset without a search: for each
// 2^shift bytes of the range it keeps the first entry at or past them, so
// a lookup looks at no more entries than fit in one such bucket.  The
// table is sized by the range, which is bytes of the input.
class OffsetBuckets {
 public:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  // offset_of(i) for i < count must grow with i and lie in [base, base + size).
  template <class OffsetOf>
  void build(std::uint64_t base, std::uint64_t size, std::uint32_t count, unsigned shift, OffsetOf &&offset_of) {
    base_ = base;
    shift_ = shift;
    count_ = count;
    first_.assign(static_cast<std::size_t>((size >> shift) + 1), 0);
    std::uint32_t j = 0;
    for (std::size_t b = 0; b < first_.size(); b++) {
      const std::uint64_t from = base + (std::uint64_t{b} << shift);
      while (j < count && offset_of(j) < from) j++;
      first_[b] = j;
    }
  }
  // The index of the entry at exactly `off`, or NONE.
  template <class OffsetOf>
  std::uint32_t find(std::uint64_t off, OffsetOf &&offset_of) const {
    if (off < base_) return NONE;
    const std::uint64_t b = (off - base_) >> shift_;
    if (b >= first_.size()) return NONE;
    for (std::uint32_t j = first_[b]; j < count_; j++) {
      const std::uint64_t o = offset_of(j);
      if (o >= off) return o == off ? j : NONE;
    }
    return NONE;
  }

 private:
  std::vector<std::uint32_t> first_;
  std::uint64_t base_ = 0;
  std::uint32_t count_ = 0;
  unsigned shift_ = 0;
};

struct Dwarf::Section {
  DwarfSect id = DwarfSect::info;
  View bytes;
  std::int32_t index = DWARF_ABS;
  std::vector<DwarfReloc> relocs;  // sorted by offset, one per offset
  // Relocated fields are 4 bytes and never overlap: at most 4 share 16 bytes.
  static constexpr unsigned RELOC_SHIFT = 4;
  OffsetBuckets reloc_index;

  std::size_t size() const { return bytes.size(); }
  // The relocation of the 32-bit field at off, or null.
  const DwarfReloc *reloc_at(std::uint64_t off) const {
    if (relocs.empty()) return nullptr;
    std::uint32_t i = reloc_index.find(off, [this](std::uint32_t k) { return relocs[k].offset; });
    return i == OffsetBuckets::NONE ? nullptr : &relocs[i];
  }
};

// Reads a section from pos to end.  The cursor is the bounds check: end
// never passes the section's size, and each read is checked against end
// before it takes its bytes.
class Dwarf::Cursor {
 public:
  Cursor(const Dwarf &dw, DwarfSect s, std::uint64_t pos, std::uint64_t end)
      : dw_(dw), sec_(dw.sect(s)), data_(sec_.bytes.data()), pos_(pos), end_(end) {
    if (end_ > sec_.size() || pos_ > end_) dw.fail(s, pos, "offset outside the section (size 0x%zx)", sec_.size());
  }
  Cursor(const Dwarf &dw, DwarfSect s, std::uint64_t pos) : Cursor(dw, s, pos, dw.sect(s).size()) {}

  std::uint64_t pos() const { return pos_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t left() const { return end_ - pos_; }
  bool at_end() const { return pos_ >= end_; }
  DwarfSect sect() const { return sec_.id; }
  void set_end(std::uint64_t end) {
    if (end > sec_.size() || end < pos_) fail(pos_, "length 0x%llx runs past the end of the section",
                                              static_cast<unsigned long long>(end - pos_));
    end_ = end;
  }

  void seek(std::uint64_t pos) {
    if (pos < pos_ || pos > end_) fail(pos_, "operands overrun their length (to 0x%llx)", static_cast<unsigned long long>(pos));
    pos_ = pos;
  }
  void need(std::uint64_t n, const char *what) const {
    if (n > left()) fail(pos_, "%s runs past the end (%llu bytes left)", what, static_cast<unsigned long long>(left()));
  }
  void skip(std::uint64_t n, const char *what) {
    need(n, what);
    pos_ += n;
  }
  // The next byte, or false at the end.
  bool next_u8(std::uint8_t &b) {
    if (pos_ >= end_) return false;
    b = data_[pos_++];
    return true;
  }
  std::uint8_t u8(const char *what) {
    need(1, what);
    return data_[pos_++];
  }
  std::uint16_t u16(const char *what) {
    need(2, what);
    pos_ += 2;
    return static_cast<std::uint16_t>(data_[pos_ - 2] | data_[pos_ - 1] << 8);
  }
  std::uint32_t u24(const char *what) {
    need(3, what);
    pos_ += 3;
    return static_cast<std::uint32_t>(data_[pos_ - 3] | data_[pos_ - 2] << 8 | data_[pos_ - 1] << 16);
  }
  std::uint32_t u32(const char *what) {
    need(4, what);
    pos_ += 4;
    return le32(pos_ - 4);
  }
  std::uint64_t u64(const char *what) {
    need(8, what);
    pos_ += 8;
    return le32(pos_ - 8) | static_cast<std::uint64_t>(le32(pos_ - 4)) << 32;
  }
  // A fixed-size unsigned field of 1, 2, 4 or 8 bytes.
  std::uint64_t fixed(unsigned size, const char *what) {
    switch (size) {
      case 1: return u8(what);
      case 2: return u16(what);
      case 4: return u32(what);
      default: return u64(what);
    }
  }
  std::uint64_t uleb(const char *what) {
    // Most are one byte: abbreviation codes, lengths of short expressions.
    if (pos_ < end_) {
      const std::uint8_t b = data_[pos_];
      if (!(b & 0x80)) {
        pos_++;
        return b;
      }
    }
    std::uint64_t start = pos_, v = 0;
    for (unsigned shift = 0;; shift += 7) {
      std::uint8_t b = u8(what);
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
      if (shift >= 7 * 15) fail(start, "%s: LEB128 number longer than 16 bytes", what);
    }
  }
  std::int64_t sleb(const char *what) {
    std::uint64_t start = pos_, v = 0;
    unsigned shift = 0;
    std::uint8_t b;
    do {
      b = u8(what);
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (shift > 7 * 16) fail(start, "%s: LEB128 number longer than 16 bytes", what);
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= ~std::uint64_t(0) << shift;
    return static_cast<std::int64_t>(v);
  }
  // A ULEB128 that must fit 32 bits (counts, indexes, lengths).
  std::uint32_t uleb32(const char *what) {
    std::uint64_t start = pos_, v = uleb(what);
    if (v > 0xFFFFFFFFu) fail(start, "%s 0x%llx too large", what, static_cast<unsigned long long>(v));
    return static_cast<std::uint32_t>(v);
  }
  std::string_view cstr(const char *what) {
    if (at_end()) fail(pos_, "%s runs past the end", what);
    const auto *start = reinterpret_cast<const char *>(data_ + pos_);
    const char *nul = find_nul(start, left());
    if (!nul) fail(pos_, "%s without its NUL", what);
    std::size_t n = static_cast<std::size_t>(nul - start);
    pos_ += n + 1;
    return std::string_view(start, n);
  }
  // A 32-bit field with its relocation applied.
  DwarfAddr address(const char *what) {
    const DwarfReloc *r = nullptr;
    const std::uint32_t raw = u32_reloc(what, r);
    return r ? DwarfAddr{r->target_section, r->symbol_value + raw} : DwarfAddr{DWARF_ABS, raw};
  }
  std::uint32_t offset(const char *what) {
    const DwarfReloc *r = nullptr;
    const std::uint32_t raw = u32_reloc(what, r);
    return r ? dw_.relocated_offset(sec_.id, pos_ - 4, *r, raw) : raw;
  }
  // A 32-bit field as stored, and its relocation (null when it has none).
  [[gnu::always_inline]] std::uint32_t u32_reloc(const char *what, const DwarfReloc *&r) {
    need(4, what);
    r = sec_.reloc_at(pos_);
    pos_ += 4;
    return le32(pos_ - 4);
  }

  [[noreturn]] void fail(std::uint64_t at, const char *fmt, ...) const __attribute__((format(printf, 3, 4)));

 private:
  // Four bytes at `at`, which the caller has checked.
  std::uint32_t le32(std::uint64_t at) const { return load_le32(data_ + at); }

  const Dwarf &dw_;
  const Section &sec_;
  const std::uint8_t *data_;  // the section's bytes
  std::uint64_t pos_, end_;
};

inline void Dwarf::take(DwarfSect s, std::uint64_t at, std::uint64_t n) const {
  if (budget_ && !budget_->take(n)) over_budget(s, at);
}

template <class V>
void Dwarf::room(V &v, std::size_t more, DwarfSect s, std::uint64_t at, bool soon) const {
  using T = typename V::value_type;
  if (budget_ && !soon) take(s, at, std::uint64_t{more} * sizeof(T));
  if (v.capacity() - v.size() >= more) return;
  const std::size_t want = std::max<std::size_t>(v.size() + more, 2 * v.capacity());
  if (budget_ && soon && !budget_->fits(std::uint64_t{want - v.capacity()} * sizeof(T))) over_budget(s, at);
  v.reserve(want);
}

template <class V>
void Dwarf::reserve_ahead(V &v, std::uint64_t n) const {
  if (budget_) n = std::min<std::uint64_t>(n, (budget_->limit() - budget_->used()) / sizeof(typename V::value_type));
  v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, MAX_RESERVE_AHEAD)));
}

}  // namespace tarvok
