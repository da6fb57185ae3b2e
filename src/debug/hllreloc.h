// One relocation of a field inside $$SYMBOLS.
#pragma once

#include <array>
#include <cstdint>

namespace tarvok {

struct symbol;
struct segment;

// A module notes one or two of these per procedure, block and static
// variable, so the a.out fields are packed as the a.out entry packs them.
struct hll_relocation_info {
  std::int32_t r_address = 0;         // offset in $$SYMBOLS of the field
  std::uint32_t r_symbolnum : 24 = 0;  // a.out segment type, or symbol index with r_extern
  std::uint32_t r_pcrel : 1 = 0;      // always 0
  std::uint32_t r_length : 2 = 0;     // 2: 32-bit offset field, 1: 16-bit segment field
  std::uint32_t r_extern : 1 = 0;
  std::uint32_t r_pad : 4 = 0;
  // ELF input: the converted symbol and the segment the field refers to.
  symbol *sym = nullptr;
  segment *seg = nullptr;

  // The entry as an a.out relocation: two little-endian words, the bit
  // fields packed from bit 0 of the second.
  std::array<std::uint8_t, 8> aout_bytes() const {
    std::uint32_t w = (r_symbolnum & 0xFFFFFF) | (std::uint32_t{r_pcrel} & 1) << 24 |
                      (std::uint32_t{r_length} & 3) << 25 | (std::uint32_t{r_extern} & 1) << 27 |
                      (std::uint32_t{r_pad} & 15) << 28;
    auto a = static_cast<std::uint32_t>(r_address);
    return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a >> 16),
            static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
            static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
  }
};

}  // namespace tarvok
