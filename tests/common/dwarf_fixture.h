// Converting a DWARF fixture of tests/data/dwarf and reading what readelf
// said about it: the pieces the DWARF tests compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/inproc.h"
#include "support/hll_decoder.h"
#include "support/omf_reader.h"
#include "support/temp_dir.h"

namespace tarvok::test {

struct ConvertedDwarf {
  HllDecoded hll;
  std::string warnings;
};

// tests/data/dwarf/NAME.o converted in-process; the run must succeed and
// the object read back without problems.
inline ConvertedDwarf convert_dwarf_fixture(const std::string &name, std::vector<std::string> options = {}) {
  TempDir dir;
  const std::string out = (dir / "out.obj").string();
  CapturedWarnings w;
  options.insert(options.end(), {"-o", out, data_path("dwarf/" + name + ".o")});
  EXPECT_EQ(run_tarvok_inprocess(options, RunHooks(&w)), 0) << name << ": " << w.text;
  OmfFile f = read_object(slurp(out));
  EXPECT_EQ(f.problems, std::vector<std::string>{}) << name;
  ConvertedDwarf c;
  if (f.modules.size() == 1) c.hll = decode_hll(f.modules[0]);
  c.warnings = w.text;
  return c;
}

// The symbols of readelf -sW: "name offset size" of those of a type
// (FUNC, OBJECT) with a size, and the names of those in a section (COM).
struct FixtureSymbol {
  std::string name, type, section;
  std::uint32_t value = 0, size = 0;
};

inline std::vector<FixtureSymbol> fixture_symbols(const std::string &name) {
  std::ifstream in(data_path("dwarf/" + name + ".syms.txt"));
  std::vector<FixtureSymbol> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, sym;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> sym) || num.back() != ':' || num == "Num:") continue;
    out.push_back({sym, type, ndx, static_cast<std::uint32_t>(std::stoul(value, nullptr, 16)),
                   static_cast<std::uint32_t>(std::stoul(size, nullptr, 0))});
  }
  return out;
}

// "name offset size" of every function symbol with code, sorted.
inline std::vector<std::string> function_symbols(const std::string &name) {
  std::vector<std::string> out;
  for (const FixtureSymbol &s : fixture_symbols(name))
    if (s.type == "FUNC" && s.size != 0)
      out.push_back(s.name + " " + std::to_string(s.value) + " " + std::to_string(s.size));
  std::sort(out.begin(), out.end());
  return out;
}

// "name offset length" of every procedure, sorted.
inline std::vector<std::string> procedures(const HllDecoded &d) {
  std::vector<std::string> out;
  for (const HllProcedure &p : d.procedures) {
    const std::size_t plus = p.address.rfind("+0x");
    const std::uint32_t offset = plus == std::string::npos ? 0 : std::stoul(p.address.substr(plus + 3), nullptr, 16);
    out.push_back(p.name + " " + std::to_string(offset) + " " + std::to_string(p.length));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of readelf --debug-dump=info of a fixture.
inline std::vector<std::string> info_lines(const std::string &name) {
  std::ifstream in(data_path("dwarf/" + name + ".info.txt"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace tarvok::test
