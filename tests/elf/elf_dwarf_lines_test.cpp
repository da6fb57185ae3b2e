// Line numbers from DWARF: every is_stmt row of the objects gcc, g++ and
// clang wrote (DWARF 2 to 5, -O0 and -O2, -ffunction-sections, split DWARF)
// becomes a line entry of its segment, as `objdump --dwarf=decodedline`
// lists them beside each fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/inproc.h"
#include "support/hll_decoder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

// The section headers of an ELF32 fixture, read to patch its bytes.
struct SectionHeaders {
  explicit SectionHeaders(const std::vector<std::uint8_t> &o) : obj(o) {}
  std::uint32_t u16(std::size_t at) const { return static_cast<std::uint32_t>(obj.at(at) | obj.at(at + 1) << 8); }
  std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
  std::uint32_t count() const { return u16(0x30); }
  // Where header i starts.
  std::size_t at(std::uint32_t i) const { return u32(0x20) + std::size_t{i} * u16(0x2E); }
  std::string name(std::uint32_t i) const {
    const std::uint32_t names = u32(at(u16(0x32)) + 0x10);
    return reinterpret_cast<const char *>(&obj.at(names + u32(at(i))));
  }
  const std::vector<std::uint8_t> &obj;
};

// One sequence (one code section) as "addr:line" items in address order; of
// several rows at one address the highest line stays, as the converter
// keeps one entry per address.
using Sequence = std::vector<std::string>;

std::string item(std::uint32_t addr, int line) { return std::to_string(addr) + ":" + std::to_string(line); }

Sequence thinned(std::map<std::uint32_t, int> rows) {
  Sequence s;
  for (const auto &[addr, line] : rows) s.push_back(item(addr, line));
  return s;
}

// The sequences of a `objdump --dwarf=decodedline` listing: rows with an
// "x" in the Stmt column, a sequence ending at its row without a line.
std::vector<Sequence> expected_sequences(const std::string &path) {
  std::ifstream in(path);
  std::vector<Sequence> out;
  std::map<std::uint32_t, int> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string t; f >> t;) w.push_back(t);
    if (w.size() < 3) continue;
    const std::string &num = w[1], &addr = w[2];
    if (addr.find_first_not_of("0123456789abcdefx") != std::string::npos) continue;
    if (num == "-") {
      if (!rows.empty()) out.push_back(thinned(rows));
      rows.clear();
      continue;
    }
    if (num.find_first_not_of("0123456789") != std::string::npos || w.back() != "x") continue;
    const std::uint32_t a = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 0));
    int &l = rows[a];
    l = std::max(l, std::stoi(num));
  }
  return out;
}

std::vector<Sequence> converted_sequences(const HllDecoded &d) {
  std::map<std::string, std::map<std::uint32_t, int>> by_segment;
  for (const HllLine &l : d.lines) {
    int &line = by_segment[l.segment][l.offset];
    line = std::max(line, l.line);
  }
  std::vector<Sequence> out;
  for (auto &[seg, rows] : by_segment) out.push_back(thinned(rows));
  return out;
}

TEST(ElfDwarfLines, EveryStatementRowIsALineEntryOfItsSegment) {
  const char *fixtures[] = {"c-O0-dw2",       "c-O0-dw3",        "c-O0-dw4",         "c-O0-dw5",
                            "c-O2-dw4",       "c-O2-dw5",        "c-O0-ffs-dw4",     "c-O2-ffs-dw5",
                            "cxx-O0-dw4",     "cxx-O0-dw5",      "cxx-O2-dw4",       "cxx-O2-dw5",      "clang-c-O0-dw5",   "clang-c-O2-dw5",
                            "clang-cxx-O0-dw4", "c-split-dw4",   "c-split-dw5",
                            "cold-O2-dw5",    "blocks-O2-dw5",   "c-O0-g3-dw5"};
  for (const char *name : fixtures) {
    const std::string base = data_path(std::string("dwarf/") + name);
    TempDir dir;
    const std::string out = (dir / "out.obj").string();
    CapturedWarnings w;
    ASSERT_EQ(run_tarvok_inprocess({"-o", out, base + ".o"}, RunHooks(&w)), 0) << name << ": " << w.text;
    OmfFile f = read_object(slurp(out));
    ASSERT_EQ(f.problems, std::vector<std::string>{}) << name;
    ASSERT_EQ(f.modules.size(), 1u) << name;
    HllDecoded d = decode_hll(f.modules[0]);
    EXPECT_EQ(d.problems, std::vector<std::string>{}) << name;
    std::vector<Sequence> want = expected_sequences(base + ".lines.txt"), got = converted_sequences(d);
    ASSERT_FALSE(want.empty()) << name;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << name;
    // The module's source file is the first file named.
    ASSERT_FALSE(d.files.empty()) << name;
    const bool split = std::string(name).find("split") != std::string::npos;
    EXPECT_EQ(w.text.find("split DWARF") != std::string::npos, split) << name << ": " << w.text;
  }
}

TEST(ElfDwarfLines, StrippedAndCompressedDebugSections) {
  const std::string in = data_path("dwarf/c-O0-dw5.o");
  TempDir dir;
  const std::string out = (dir / "out.obj").string();
  // -s: no debugging information at all.
  ASSERT_EQ(run_tarvok_inprocess({"-s", "-o", out, in}), 0);
  EXPECT_TRUE(decode_hll(read_object(slurp(out)).modules[0]).lines.empty());
  ASSERT_EQ(run_tarvok_inprocess({"-o", out, in}), 0);
  const HllDecoded plain = decode_hll(read_object(slurp(out)).modules[0]);
  ASSERT_FALSE(plain.lines.empty());
  // Sections compressed by -gz (ELF compression headers) and in the older
  // GNU form (.zdebug_*) give the same tables once inflated.
  if (!have_program("objcopy")) GTEST_SKIP() << "no objcopy";
  for (const char *how : {"zlib", "zlib-gnu"}) {
    const std::string z = (dir / (std::string(how) + ".o")).string();
    ASSERT_TRUE(run_program({"objcopy", std::string("--compress-debug-sections=") + how, in, z}).status_is(0)) << how;
    CapturedWarnings w;
    ASSERT_EQ(run_tarvok_inprocess({"-o", out, z}, RunHooks(&w)), 0) << how;
    EXPECT_EQ(w.text, "") << how;
    const HllDecoded d = decode_hll(read_object(slurp(out)).modules[0]);
    EXPECT_EQ(d.lines_listing, plain.lines_listing) << how;
    EXPECT_EQ(d.types_listing, plain.types_listing) << how;
    EXPECT_EQ(d.procedures.size(), plain.procedures.size()) << how;
  }
  // A compressed section that claims more than its bytes can inflate to, or
  // whose stream is damaged, costs the DWARF with one warning.
  const std::string z = (dir / "z.o").string();
  ASSERT_TRUE(run_program({"objcopy", "--compress-debug-sections=zlib", in, z}).status_is(0));
  std::vector<std::uint8_t> obj = slurp(z);
  const SectionHeaders elf(obj);
  struct Case {
    const char *what;
    std::size_t at;  // in the section's compression header or stream
    std::uint8_t value;
    const char *warning;
  };
  const Case cases[] = {
      {"a size beyond zlib's ratio", 7, 0x7F, "claims"},
      {"a damaged stream", 14, 0xFF, "does not inflate to its size"},
      {"another method", 0, 2, "compressed with a method other than zlib (2); compile with -gz=zlib or -gz=none"},
  };
  for (const Case &c : cases) {
    std::vector<std::uint8_t> bad = obj;
    bool patched = false;
    for (std::uint32_t i = 1; i < elf.count(); i++) {
      if (elf.name(i) != ".debug_info") continue;
      bad.at(elf.u32(elf.at(i) + 0x10) + c.at) = c.value;
      patched = true;
    }
    ASSERT_TRUE(patched);
    const std::string p = (dir / "bad.o").string();
    write_file(p, bad);
    CapturedWarnings w;
    ASSERT_EQ(run_tarvok_inprocess({"-o", out, p}, RunHooks(&w)), 0) << c.what;
    EXPECT_NE(w.text.find(c.warning), std::string::npos) << c.what << ": " << w.text;
    EXPECT_NE(w.text.find("its DWARF debugging information is not converted"), std::string::npos) << c.what;
    EXPECT_TRUE(decode_hll(read_object(slurp(out)).modules[0]).lines.empty()) << c.what;
  }
}

// A real object's .debug_line cut short: the module converts, without line
// numbers, and one warning names the section and offset of the fault.
TEST(ElfDwarfLines, AFaultInTheDwarfCostsOnlyTheLineNumbers) {
  std::vector<std::uint8_t> obj = slurp(data_path("dwarf/c-O0-dw5.o"));
  const SectionHeaders elf(obj);
  bool cut = false;
  for (std::uint32_t i = 1; i < elf.count(); i++) {
    const std::size_t sh = elf.at(i);
    if (elf.name(i) != ".debug_line") continue;
    obj.at(sh + 0x14) = 20;  // sh_size: the header alone, cut
    obj.at(sh + 0x15) = obj.at(sh + 0x16) = obj.at(sh + 0x17) = 0;
    cut = true;
  }
  ASSERT_TRUE(cut);
  TempDir dir;
  const std::string in = (dir / "cut.o").string(), out = (dir / "cut.obj").string();
  write_file(in, obj);
  CapturedWarnings w;
  ASSERT_EQ(run_tarvok_inprocess({"-o", out, in}, RunHooks(&w)), 0) << w.text;
  EXPECT_NE(w.text.find(in + ": DWARF .debug_line offset 0x"), std::string::npos) << w.text;
  EXPECT_NE(w.text.find("; its DWARF debugging information is not converted\n"), std::string::npos) << w.text;
  EXPECT_EQ(std::count(w.text.begin(), w.text.end(), '\n'), 1) << w.text;
  OmfFile f = read_object(slurp(out));
  ASSERT_EQ(f.problems, std::vector<std::string>{});
  EXPECT_TRUE(decode_hll(f.modules[0]).lines.empty());
}

// A type unit's section is read after the compile units' .debug_info: a
// relocation of it that reaches past its own end (into the next one read)
// is a fault of the DWARF, named, not a patch of another section's bytes.
TEST(ElfDwarfLines, ATypeUnitRelocationStaysInItsSection) {
  std::vector<std::uint8_t> obj = slurp(data_path("dwarf/clang-cxx-types-dw5.o"));
  const SectionHeaders elf(obj);
  bool moved = false;
  for (std::uint32_t i = 1; i < elf.count() && !moved; i++) {
    const std::size_t sh = elf.at(i);
    if (elf.name(i) != ".rel.debug_info") continue;
    const std::size_t target = elf.at(elf.u32(sh + 0x1C));  // sh_info
    if (!(elf.u32(target + 0x08) & 0x200)) continue;       // the compile units' own section
    // The first entry's offset: at the type unit section's size.
    const std::size_t entry = elf.u32(sh + 0x10);
    const std::uint32_t size = elf.u32(target + 0x14);
    for (int b = 0; b < 4; b++) obj.at(entry + b) = static_cast<std::uint8_t>(size >> (8 * b));
    moved = true;
  }
  ASSERT_TRUE(moved);
  TempDir dir;
  const std::string in = (dir / "moved.o").string(), out = (dir / "moved.obj").string();
  write_file(in, obj);
  CapturedWarnings w;
  ASSERT_EQ(run_tarvok_inprocess({"-o", out, in}, RunHooks(&w)), 0) << w.text;
  EXPECT_NE(w.text.find("relocation at offset 0x"), std::string::npos) << w.text;
  EXPECT_NE(w.text.find("of `.rel.debug_info' outside the section (size 0x"), std::string::npos) << w.text;
  EXPECT_EQ(std::count(w.text.begin(), w.text.end(), '\n'), 1) << w.text;
}

// Found by the fuzzer: a symbol table whose header claims gigabytes, named
// by the relocations of a debug section.  Nothing is allocated on the word
// of a header: the object is refused at once, as the relocation walk finds
// the table cut short.
TEST(ElfDwarfLines, AHugeSymbolTableHeaderAllocatesNothing) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run_tarvok({"-o", (dir / "out.obj").string(), data_path("dwarf/hostile-symtab-size.o")});
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_NE(r.err.find(": Truncated: section 26 (`.symtab') (0xfffffeb0 bytes at offset 0x5d8) runs past the end of "
                       "the file (0xe64 bytes)\n"),
            std::string::npos)
      << r;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

}  // namespace
}  // namespace tarvok::test
