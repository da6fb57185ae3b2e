// Stab entry types and the a.out symbol types they share, declared once.
#pragma once

#include <cstdint>

namespace tarvok {

// a.out symbol types; the debug converter names relocation targets by them.
constexpr std::uint8_t N_UNDF = 0x00;
constexpr std::uint8_t N_EXT = 0x01;
constexpr std::uint8_t N_TEXT = 0x04;
constexpr std::uint8_t N_DATA = 0x06;
constexpr std::uint8_t N_BSS = 0x08;

// Debugging entries.
constexpr std::uint8_t N_GSYM = 0x20;
constexpr std::uint8_t N_FUN = 0x24;
constexpr std::uint8_t N_STSYM = 0x26;
constexpr std::uint8_t N_LCSYM = 0x28;
constexpr std::uint8_t N_RSYM = 0x40;
constexpr std::uint8_t N_SLINE = 0x44;
constexpr std::uint8_t N_SO = 0x64;
constexpr std::uint8_t N_LSYM = 0x80;
constexpr std::uint8_t N_SOL = 0x84;
constexpr std::uint8_t N_PSYM = 0xA0;
constexpr std::uint8_t N_LBRAC = 0xC0;
constexpr std::uint8_t N_RBRAC = 0xE0;

}  // namespace tarvok
