// A stab table made in memory for the debug converter's tests, and the
// conversion of it in the a.out mode of the converter (no ELF model).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "debug/stabshll.h"
#include "debug/stabdefs.h"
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
  void install(StabTable &stabs) const {
    stabs.entries = View(entries_, "Truncated");
    stabs.sym_count = static_cast<std::uint32_t>(entries_.size() / 12);
    stabs.strings = View(strings_, "Bad stab string offset");
  }

 private:
  std::vector<std::uint8_t> entries_, strings_{0};
};

// Warnings as a test sees them.
struct CapturedLines : WarningSink {
  std::string text;
  void write(const std::string &line) override { text += line; }
};

// What a converter works in for one module, made fresh for each case:
// settings, diagnostics that a test can read, a fixed clock, the tables.
struct ConverterParts {
  Options options;
  CapturedLines captured;
  Diag diagnostics{&captured};
  Clock clock_source;
  StabTable stab_table;
  ConverterParts() { clock_source.fix(ClockTime{0, 0}); }
};

// A converter of its own for a test (an a.out module unless is_elf), with
// every layer's pieces at hand.
class ConverterHarness : protected ConverterParts, public StabsConverter {
 public:
  explicit ConverterHarness(bool is_elf = false)
      : StabsConverter(options, diagnostics, clock_source, stab_table, is_elf) {}
  const std::string &warnings() const { return captured.text; }
  CapturedLines &warning_lines() { return captured; }
  Options &settings() { return options; }
  Clock &test_clock() { return clock_source; }
};

// The tables and warnings of converting one table, and their decoding.
struct TableResult : HllDecoded {
  HllTables tables;
  std::string warnings;
};

// Runs the converter over the table as the a.out front end would, with
// `text` as the code of the module, asking `source` (a front end without
// symbols when none is given).  Warnings also go to `capture` when one is
// given, for a test that looks at them after a fatal error.
inline TableResult convert_table(const StabTableBuilder &t, const std::vector<std::uint8_t> &text = {},
                                 DebugSource *source = nullptr, WarningSink *capture = nullptr) {
  DebugSource no_symbols;
  ConverterHarness h;
  if (capture) h.diag.set_sink(capture);
  t.install(h.stabs);
  h.set_text(text.data(), static_cast<std::uint32_t>(text.size()));
  h.convert_debug(source ? *source : no_symbols);
  TableResult r;
  static_cast<HllDecoded &>(r) = decode_hll_tables(h.tables.tt, h.tables.sst, {}, false);
  r.tables = std::move(h.tables);
  r.warnings = h.warnings();
  if (capture) h.diag.set_sink(nullptr);
  return r;
}

// The $$SYMBOLS listing without its compile-unit line.
inline std::vector<std::string> symbols_after_cu(const HllDecoded &d) {
  std::vector<std::string> out(d.symbols_listing.begin() + (d.symbols_listing.empty() ? 0 : 1),
                               d.symbols_listing.end());
  return out;
}

}  // namespace tarvok::test
