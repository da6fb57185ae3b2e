// Growable byte buffers: the HLL tables are built in them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvok {

using buffer = std::vector<std::uint8_t>;

inline void buffer_byte(buffer &b, std::uint32_t x) { b.push_back(static_cast<std::uint8_t>(x)); }

// Room for `n` more bytes at the end; one growth check for all of them.
inline std::uint8_t *buffer_extend(buffer &b, std::size_t n) {
  const std::size_t at = b.size();
  b.resize(at + n);
  return b.data() + at;
}

inline void buffer_word(buffer &b, std::uint32_t x) {
  std::uint8_t *p = buffer_extend(b, 2);
  p[0] = static_cast<std::uint8_t>(x);
  p[1] = static_cast<std::uint8_t>(x >> 8);
}

inline void buffer_dword(buffer &b, std::uint32_t x) {
  std::uint8_t *p = buffer_extend(b, 4);
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

inline void buffer_mem(buffer &b, const void *mem, std::size_t len) {
  const auto *p = static_cast<const std::uint8_t *>(mem);
  b.insert(b.end(), p, p + len);
}

// A length byte and at most 255 characters; an absent name is passed as "".
inline void buffer_nstr(buffer &b, std::string_view s) {
  std::size_t len = std::min<std::size_t>(s.size(), 255);
  buffer_byte(b, static_cast<std::uint32_t>(len));
  buffer_mem(b, s.data(), len);
}

// The long-name form of the HLL tables: one length byte up to 127, else
// 0x80 + high byte and low byte; at most 32767 characters.
inline void buffer_enc(buffer &b, std::string_view s) {
  std::size_t len = std::min<std::size_t>(s.size(), 0x7FFF);
  if (len <= 127) {
    buffer_byte(b, static_cast<std::uint32_t>(len));
  } else {
    buffer_byte(b, static_cast<std::uint32_t>(0x80 | (len >> 8)));
    buffer_byte(b, static_cast<std::uint32_t>(len & 0xFF));
  }
  buffer_mem(b, s.data(), len);
}

// Overwrites two bytes already written.
inline void buffer_patch_word(buffer &b, std::size_t index, std::uint32_t x) {
  b.at(index) = static_cast<std::uint8_t>(x);
  b.at(index + 1) = static_cast<std::uint8_t>(x >> 8);
}

inline void buffer_patch_dword(buffer &b, std::size_t index, std::uint32_t x) {
  for (std::size_t i = 0; i < 4; i++) b.at(index + i) = static_cast<std::uint8_t>(x >> (8 * i));
}

}  // namespace tarvok
