// Bounds-checked, read-only access to an input image.
//
// Every load checks its range; a read outside the image calls error() with
// the message the view was made with ("Truncated", "Malformed a.out file ..."),
// so no caller ever touches memory outside the file.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/diag.h"

namespace tarvok {

// The first NUL of the `left` bytes from `p`, or null.  Most names are
// short: their first bytes are looked at here, where a call costs more
// than they do.
inline const char *find_nul(const char *p, std::size_t left) {
  const std::size_t quick = left < 16 ? left : 16;
  for (std::size_t i = 0; i < quick; i++)
    if (p[i] == 0) return p + i;
  return static_cast<const char *>(std::memchr(p + quick, 0, left - quick));
}

// Little-endian fields of bytes whose range has been checked as a whole.
inline std::uint32_t load_le32(const std::uint8_t *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline std::uint16_t load_le16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline void store_le32(std::uint8_t *p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

class View {
 public:
  View() = default;
  View(std::span<const std::uint8_t> bytes, std::string fault)
      : bytes_(bytes), fault_(std::make_shared<const std::string>(std::move(fault))) {}

  std::size_t size() const { return bytes_.size(); }
  const std::uint8_t *data() const { return bytes_.data(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // True when [off, off + len) lies inside the image; never wraps.
  bool contains(std::uint64_t off, std::uint64_t len) const {
    return off <= bytes_.size() && len <= bytes_.size() - off;
  }
  void check(std::uint64_t off, std::uint64_t len) const {
    if (!contains(off, len)) fail();
  }
  [[noreturn]] void fail() const { error("%s", fault_ ? fault_->c_str() : "Truncated"); }

  std::uint8_t u8(std::uint64_t off) const {
    check(off, 1);
    return bytes_[off];
  }
  std::uint16_t u16(std::uint64_t off) const {
    check(off, 2);
    return load_le16(bytes_.data() + off);
  }
  std::uint32_t u32(std::uint64_t off) const {
    check(off, 4);
    return load_le32(bytes_.data() + off);
  }
  std::int32_t s32(std::uint64_t off) const { return static_cast<std::int32_t>(u32(off)); }
  std::int16_t s16(std::uint64_t off) const { return static_cast<std::int16_t>(u16(off)); }

  // The `len` bytes at `off`, checked once for a record whose fields are
  // then read with the load_le functions below.
  const std::uint8_t *at(std::uint64_t off, std::uint64_t len) const {
    check(off, len);
    return bytes_.data() + off;
  }

  View sub(std::uint64_t off, std::uint64_t len) const {
    check(off, len);
    View v;
    v.bytes_ = bytes_.subspan(off, len);
    v.fault_ = fault_;
    return v;
  }

  // The NUL-terminated string at off; a string without its NUL inside the
  // image is a fault.
  std::string_view cstr(std::uint64_t off) const {
    if (off >= bytes_.size()) fail();
    const auto *start = reinterpret_cast<const char *>(bytes_.data() + off);
    const char *nul = find_nul(start, bytes_.size() - off);
    if (!nul) fail();
    return std::string_view(start, static_cast<std::size_t>(nul - start));
  }

  const std::string &fault() const {
    static const std::string none = "Truncated";
    return fault_ ? *fault_ : none;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  // Shared: sub-views are made per field in hot loops and must stay cheap.
  std::shared_ptr<const std::string> fault_;
};

}  // namespace tarvok
