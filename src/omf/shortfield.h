// Byte and word fields that a fixup completes (8-bit and 16-bit offsets):
// the front ends fold an addend into the field before the fixup is written.
#pragma once

#include <cstdint>

namespace tarvok {

// Adds `add` to the field of `length` (1 or 2) bytes, whose value is read
// as signed when the field is self-relative.  The sum is left in `sum`;
// false, with the field unchanged, when it fits the field neither as a
// signed nor as an unsigned number, since the linker could not complete it.
inline bool add_to_short_field(std::uint8_t *field, unsigned length, bool self_relative, std::int64_t add,
                               std::int64_t &sum) {
  const unsigned bits = length * 8u;
  const std::uint32_t raw = field[0] | (length == 2 ? static_cast<std::uint32_t>(field[1]) << 8 : 0u);
  const std::int64_t held = self_relative && (raw >> (bits - 1)) ? std::int64_t{raw} - (std::int64_t{1} << bits)
                                                                 : std::int64_t{raw};
  sum = held + add;
  if (sum < -(std::int64_t{1} << (bits - 1)) || sum >= std::int64_t{1} << bits) return false;
  field[0] = static_cast<std::uint8_t>(sum);
  if (length == 2) field[1] = static_cast<std::uint8_t>(sum >> 8);
  return true;
}

}  // namespace tarvok
