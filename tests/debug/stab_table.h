// A stab table made in memory for the debug converter's tests, and the
// conversion of it in the a.out mode of the converter (no ELF model).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/legacy.h"
#include "debug/stabshll.h"
#include "debug/stabdefs.h"
#include "driver/state.h"
#include "support/clock.h"
#include "support/hll_decoder.h"

namespace tarvok::test {

struct StabEntry {
  std::string str;
  std::uint8_t type = 0;
  std::uint32_t value = 0;
  std::uint16_t desc = 0;
};

class StabTableBuilder {
 public:
  StabTableBuilder &add(const std::string &str, std::uint8_t type, std::uint32_t value = 0, std::uint16_t desc = 0) {
    std::uint32_t strx = static_cast<std::uint32_t>(strings_.size());
    strings_.insert(strings_.end(), str.begin(), str.end());
    strings_.push_back(0);
    add_raw(strx, type, value, desc);
    return *this;
  }
  // An entry whose string offset is given as it is.
  StabTableBuilder &add_raw(std::uint32_t strx, std::uint8_t type, std::uint32_t value = 0, std::uint16_t desc = 0) {
    std::uint8_t e[12] = {static_cast<std::uint8_t>(strx), static_cast<std::uint8_t>(strx >> 8),
                          static_cast<std::uint8_t>(strx >> 16), static_cast<std::uint8_t>(strx >> 24),
                          type, 0, static_cast<std::uint8_t>(desc), static_cast<std::uint8_t>(desc >> 8),
                          static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    entries_.insert(entries_.end(), e, e + 12);
    return *this;
  }
  void install() const {
    conv.stabs.entries = View(entries_, "Truncated");
    conv.stabs.sym_count = static_cast<std::uint32_t>(entries_.size() / 12);
    conv.stabs.strings = View(strings_, "Bad stab string offset");
  }

 private:
  std::vector<std::uint8_t> entries_, strings_{0};
};

// Runs the converter over the table as the a.out front end would, with
// `text` as the code of the module, asking `source` (a front end without
// symbols when none is given).
inline HllDecoded convert_table(const StabTableBuilder &t, const std::vector<std::uint8_t> &text = {},
                                DebugSource *source = nullptr) {
  DebugSource no_symbols;
  conv.tt.clear();
  conv.sst.clear();
  conv.sst_reloc.clear();
  conv.tt_boundary.clear();
  conv.sst_boundary.clear();
  t.install();
  clock_fix(ClockTime{0, 0});
  init_debug(0);
  sh.text_ptr = text.data();
  sh.text_size = static_cast<std::uint32_t>(text.size());
  convert_debug(source ? *source : no_symbols);
  clock_release();
  HllDecoded d = decode_hll_tables(conv.tt, conv.sst, {}, false);
  conv.stabs = StabTable{};
  return d;
}

// The $$SYMBOLS listing without its compile-unit line.
inline std::vector<std::string> symbols_after_cu(const HllDecoded &d) {
  std::vector<std::string> out(d.symbols_listing.begin() + (d.symbols_listing.empty() ? 0 : 1),
                               d.symbols_listing.end());
  return out;
}

}  // namespace tarvok::test
