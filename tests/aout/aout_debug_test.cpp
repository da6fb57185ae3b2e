// Debugging information of a.out modules: the stabs in the symbol table
// become $$TYPES, $$SYMBOLS and line tables that the HLL decoder reads back.
#include <gtest/gtest.h>

#include "aout/aout_test_util.h"
#include "common/inproc.h"
#include "support/hll_decoder.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

struct Decoded {
  OmfModule module;
  HllDecoded hll;
  std::string warnings;
};

Decoded decode(const std::string &input, std::vector<std::string> options = {}) {
  TempDir dir;
  std::string out = (dir / "out.obj").string();
  CapturedWarnings w;
  options.insert(options.end(), {"-o", out, input});
  EXPECT_EQ(run_tarvok_inprocess(options, RunHooks{&w, ClockTime{1173103389, 0}}), 0) << input;
  Decoded d;
  d.warnings = w.text;
  OmfFile f = read_object(slurp(out));
  EXPECT_EQ(f.problems, std::vector<std::string>{}) << input;
  if (f.modules.empty()) return d;
  d.module = f.modules[0];
  d.hll = decode_hll(d.module);
  return d;
}

const OmfPublic *public_named(const OmfModule &m, const std::string &name) {
  for (const OmfPublic &p : m.publics)
    if (p.name == name) return &p;
  return nullptr;
}

TEST(AoutDebug, StabsBecomeHllTables) {
  for (const char *obj : {"aout/hello-stabs.o", "aout/hello-stabsplus.o"}) {
    Decoded d = decode(data_path(obj));
    EXPECT_EQ(d.warnings, "") << obj;
    EXPECT_EQ(d.hll.problems, std::vector<std::string>{}) << obj;
    ASSERT_TRUE(d.module.debug_style) << obj;
    EXPECT_EQ(d.module.debug_style->version, 4) << obj;

    const HllProcedure *hello = d.hll.procedure("hello");
    const HllProcedure *distance2 = d.hll.procedure("distance2");
    ASSERT_TRUE(hello && distance2) << obj;
    EXPECT_EQ(hello->type, "int (int)") << obj;
    EXPECT_EQ(distance2->type, "int (struct point *, struct point *)") << obj;
    // The code starts after the 7-byte string "origin" that gcc put into
    // the text section.
    EXPECT_EQ(distance2->address, "TEXT32+0x7") << obj;

    // Static data by segment, the common variable through its external.
    bool origin = false, count = false;
    for (const HllVariable &v : d.hll.file_scope) {
      if (v.name == "origin") origin = v.where == "DATA32+0x0" && v.type == "struct point";
      if (v.name == "greeting_count") count = v.where == "ext:_greeting_count+0x0" && v.type == "int";
    }
    EXPECT_TRUE(origin && count) << obj;

    ASSERT_EQ(d.hll.files.size(), 1u) << obj;
    const std::string tail = "\\..\\elf\\src\\hello.c";
    ASSERT_GE(d.hll.files[0].size(), tail.size()) << obj;
    EXPECT_EQ(d.hll.files[0].substr(d.hll.files[0].size() - tail.size()), tail) << obj;
    ASSERT_FALSE(d.hll.lines.empty()) << obj;
    EXPECT_EQ(d.hll.lines.front().segment, "TEXT32") << obj;
    EXPECT_EQ(d.hll.lines.front().offset, 7u) << obj;
    EXPECT_EQ(d.hll.lines.front().line, 16) << obj;
  }
}

TEST(AoutDebug, VersionThreeLineTables) {
  Decoded d = decode(data_path("aout/hello-stabsplus.o"), {"-h", "3"});
  EXPECT_EQ(d.hll.problems, std::vector<std::string>{});
  ASSERT_TRUE(d.module.debug_style);
  EXPECT_EQ(d.module.debug_style->version, 3);
  EXPECT_FALSE(d.hll.lines.empty());
  EXPECT_EQ(d.hll.files.size(), 1u);
}

TEST(AoutDebug, OptimisedProgramModules) {
  // Several functions, calls and string tables; gcc -O2 stabs.
  for (const char *obj : {"aout/calls-main-g.o", "aout/calls-text-g.o"}) {
    Decoded d = decode(data_path(obj));
    EXPECT_EQ(d.hll.problems, std::vector<std::string>{}) << obj;
    EXPECT_FALSE(d.hll.procedures.empty()) << obj;
    EXPECT_FALSE(d.hll.lines.empty()) << obj;
  }
  // A global variable's PUBDEF carries the type that the debug converter
  // recorded for its symbol-table entry.
  Decoded d = decode(data_path("aout/calls-text-g.o"));
  const OmfPublic *greeting = public_named(d.module, "_greeting");
  ASSERT_TRUE(greeting);
  EXPECT_NE(greeting->type_index, 0u);
  unsigned types = 0;
  for (unsigned i = 0; i < d.module.segdefs.size(); i++)
    if (d.module.segdefs[i].name == "$$TYPES") types = i + 1;
  ASSERT_NE(types, 0u);
  const std::string type = hll_type_name(segment_contents(d.module, types), greeting->type_index);
  EXPECT_EQ(type.substr(type.size() - 4), "[29]") << type;
}

TEST(AoutDebug, NoStabsNoDebugInformation) {
  Decoded d = decode(data_path("aout/hello-stabsplus.o"), {"-s"});
  EXPECT_FALSE(d.module.debug_style);
  for (const OmfSegdef &s : d.module.segdefs) EXPECT_NE(s.class_name.substr(0, 3), "DEB") << s.name;
  EXPECT_TRUE(d.module.linnums.empty());
}

}  // namespace
}  // namespace tarvok::test

namespace tarvok::test {
namespace {

// "procedure NAME at SEG+0xA length 0xL ..." and "block at SEG+0xA length 0xL".
bool scope_line(const std::string &line, const char *what, std::uint32_t &start, std::uint32_t &length) {
  std::size_t w = line.find(what);
  std::size_t at = line.find("+0x", w == std::string::npos ? 0 : w);
  std::size_t len = line.find(" length 0x");
  if (w == std::string::npos || at == std::string::npos || len == std::string::npos) return false;
  start = static_cast<std::uint32_t>(std::stoul(line.substr(at + 3), nullptr, 16));
  length = static_cast<std::uint32_t>(std::stoul(line.substr(len + 10), nullptr, 16));
  return true;
}

// a.out compilers write bracket values as addresses; read as offsets from
// the function start they would put every block past its procedure.
TEST(AoutDebug, BlocksLieWithinTheirProcedures) {
  for (const char *name : {"calls-main-g.o", "calls-text-g.o"}) {
    Decoded d = decode(data_path(std::string("aout/") + name));
    std::uint32_t proc = 0, proc_len = 0;
    int blocks = 0;
    for (const std::string &line : d.hll.symbols_listing) {
      std::uint32_t a, l;
      if (line.find("procedure ") != std::string::npos && scope_line(line, "procedure ", a, l)) {
        proc = a;
        proc_len = l;
      } else if (scope_line(line, "block at", a, l)) {
        blocks++;
        EXPECT_GE(a, proc) << name << ": " << line;
        EXPECT_LE(a + l, proc + proc_len) << name << ": " << line;
      }
    }
    EXPECT_GT(blocks, 0) << name;
  }
}

}  // namespace
}  // namespace tarvok::test
