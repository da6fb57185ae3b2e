// The names a debugger looks up, from the DWARF that gcc, g++ and clang
// wrote for the names, nested and frames fixtures: typedef records for the
// typedefs the converted types go through, static records for common
// variables, the variables of frames that are not plain EBP frames, and
// what -v says about the variables left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/dwarf_fixture.h"

namespace tarvok::test {
namespace {

std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

// Every typedef that a symbol's type reaches (through a pointer, an array
// element, a member) has one record naming its type; a typedef only the
// source mentions (str, used by a function -O2 inlined everywhere) has
// none.
TEST(ElfDwarfNames, TypedefRecordsForTheTypesUsed) {
  const std::set<std::string> names_all{"u32: unsigned int",        "count_t: unsigned int",
                                        "str: signed char *",       "binop: int (int, int) *",
                                        "point_t: struct point",    "color_t: enum color"};
  std::set<std::string> names_inlined = names_all;
  names_inlined.erase("str: signed char *");
  const std::set<std::string> nested{"number: int", "text: signed char *", "counter_t: unsigned int"};
  const struct {
    const char *fixture;
    const std::set<std::string> &want;
  } cases[] = {
      {"names-gcc-O0-dw4", names_all},      {"names-gcc-O0-dw5", names_all},      {"names-gcc-O2-dw5", names_inlined},
      {"names-clang-O0-dw4", names_all},    {"names-clang-O0-dw5", names_all},    {"names-clang-O2-dw5", names_inlined},
      {"nested-gxx-O0-dw4", nested},        {"nested-gxx-O0-dw5", nested},        {"nested-clang-O0-dw4", nested},
      {"nested-clang-O0-dw5", nested},
  };
  for (const auto &c : cases) {
    ConvertedDwarf d = convert_dwarf_fixture(c.fixture);
    EXPECT_EQ(d.hll.problems, std::vector<std::string>{}) << c.fixture;
    // Once each, though types of several scopes reach them.
    EXPECT_EQ(as_set(d.hll.typedefs).size(), d.hll.typedefs.size()) << c.fixture;
    EXPECT_EQ(as_set(d.hll.typedefs), c.want) << c.fixture;
  }
}

// Every common symbol of readelf's table (-fcommon globals) is a static
// variable whose address fields name its external.
TEST(ElfDwarfNames, CommonVariablesHaveStaticRecords) {
  const std::map<std::string, std::string> types{{"counter", "int"},
                                                 {"samples", "int[8]"},
                                                 {"totals", "struct tally"},
                                                 {"cursor", "struct point *"}};
  for (const char *name : {"names-gcc-O0-dw4", "names-gcc-O0-dw5", "names-gcc-O2-dw5", "names-clang-O0-dw4",
                           "names-clang-O0-dw5", "names-clang-O2-dw5"}) {
    ConvertedDwarf d = convert_dwarf_fixture(name);
    std::map<std::string, std::string> statics;
    for (const HllVariable &v : d.hll.file_scope) statics[v.name] = v.where + " " + v.type;
    std::size_t commons = 0;
    for (const FixtureSymbol &s : fixture_symbols(name)) {
      if (s.section != "COM") continue;
      commons++;
      EXPECT_EQ(statics[s.name], "ext:" + s.name + "+0x0 " + types.at(s.name)) << name;
    }
    EXPECT_EQ(commons, types.size()) << name;
    // The initialised one stays in its segment.
    EXPECT_TRUE(statics["seed"].starts_with("DATA32+")) << name << ": " << statics["seed"];
  }
}

// What readelf gives a variable as DW_OP_bregN (N not EBP) or as a frame
// offset through a pointer ("DW_OP_fbreg: N; DW_OP_deref", a lambda's
// capture, clang's local built in the return slot), as the decoder would
// show it: "regrel NAME [esp+N]", "based NAME *[frame+M]".
std::vector<std::string> unusual_places(const std::string &name) {
  const std::regex die(R"(^ <\d+><[0-9a-f]+>: Abbrev Number: \d+ \((DW_TAG_\w+)\))"),
      at_name(R"(DW_AT_name\s+: (?:\(.*\): )?(\S+)\s*$)"), frame_base(R"(DW_AT_frame_base.*\((DW_OP_\w+))"),
      breg(R"(DW_AT_location.*\(DW_OP_breg([0-46-7]) \((\w+)\): (-?\d+)\)$)"),
      deref(R"(DW_AT_location.*\(DW_OP_fbreg: (-?\d+); DW_OP_deref(?:; DW_OP_plus_uconst: (\d+))?\)$)");
  std::vector<std::string> out;
  std::smatch m;
  // A DIE's attributes come in any order (clang gives the location before
  // the name): each is taken at the start of the next.
  std::string current, place;
  int base = 0;  // the frame base as an offset from EBP
  auto finish = [&] {
    if (!current.empty() && !place.empty()) out.push_back(place.insert(place.find(' ') + 1, current + " "));
    current.clear(), place.clear();
  };
  for (const std::string &line : info_lines(name)) {
    if (std::regex_search(line, m, die)) finish();
    if (std::regex_search(line, m, at_name)) current = m[1];
    if (std::regex_search(line, m, frame_base)) base = m[1] == "DW_OP_call_frame_cfa" ? 8 : 0;
    if (std::regex_search(line, m, breg)) {
      place = "regrel [" + m[2].str() + "+" + m[3].str() + "]";
    } else if (std::regex_search(line, m, deref)) {
      const int at = std::stoi(m[1]) + base;
      place = "based *[frame" + std::string(at < 0 ? "" : "+") + std::to_string(at) + "]" +
              (m[2].matched && m[2] != "0" ? "+" + m[2].str() : "");
    }
  }
  finish();
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> regrel_and_based(const HllDecoded &d) {
  std::vector<std::string> out;
  for (const HllProcedure &p : d.procedures)
    for (const HllVariable &v : p.vars)
      if (v.kind == "regrel" || v.kind == "based") out.push_back(v.kind + " " + v.name + " " + v.where);
  std::sort(out.begin(), out.end());
  return out;
}

// The offset from EBP at which gcc's realigned main keeps the incoming
// stack pointer, its CFA: DW_CFA_def_cfa_expression (DW_OP_breg5 (ebp): K;
// DW_OP_deref) in readelf's listing of the call frames; none without one.
std::optional<int> saved_stack_pointer(const std::string &name) {
  std::ifstream in(data_path("dwarf/" + name + ".frames.txt"));
  const std::regex expr(R"(DW_CFA_def_cfa_expression \(DW_OP_breg5 \(ebp\): (-?\d+); DW_OP_deref\))");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, expr)) return std::stoi(m[1]);
  return std::nullopt;
}

TEST(ElfDwarfNames, VariablesOfFramesNotPlainlyBasedOnEbp) {
  for (const char *name : {"frames-gcc-O0-dw5", "frames-gcc-O0-dw4-df", "frames-gcc-O0-dw2-df", "frames-clang-O0-dw4",
                           "frames-clang-O0-dw5",
                           "frames-clang-O0-dw5-df", "nested-gxx-O0-dw4", "nested-gxx-O0-dw5"}) {
    ConvertedDwarf d = convert_dwarf_fixture(name);
    EXPECT_EQ(d.hll.problems, std::vector<std::string>{}) << name;
    std::vector<std::string> want = unusual_places(name);
    // main's parameters (DW_OP_fbreg 0 and 4 from the CFA) through the
    // stack pointer it saved.
    if (std::optional<int> k = saved_stack_pointer(name)) {
      const std::string at = "*[frame" + std::string(*k < 0 ? "" : "+") + std::to_string(*k) + "]";
      want.insert(want.end(), {"based argc " + at, "based argv " + at + "+4"});
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(std::string(name).starts_with("frames-gcc"), saved_stack_pointer(name).has_value()) << name;
    ASSERT_FALSE(want.empty()) << name;
    EXPECT_EQ(regrel_and_based(d.hll), want) << name;
  }
  // The place of clang's local in the return slot, typed as the local.
  ConvertedDwarf d = convert_dwarf_fixture("frames-clang-O0-dw5");
  const HllProcedure *make_big = d.hll.procedure("make_big");
  ASSERT_NE(make_big, nullptr);
  std::vector<std::string> vars;
  for (const HllVariable &v : make_big->vars) vars.push_back(v.kind + " " + v.name + " " + v.where + ": " + v.type);
  EXPECT_EQ(vars, (std::vector<std::string>{"auto seed [frame+12]: int", "auto  [frame+8]: struct big *",
                                            "based result *[frame+8]: struct big", "auto i [frame-4]: int"}));
}

// The lambdas and the methods of a class defined in a function are
// procedures of their own (methods of their closure or local class), with
// their parameters; clang's lambdas return what their definitions say,
// not the `auto` of their declarations.
TEST(ElfDwarfNames, LambdasAndLocalClassMethods) {
  const struct {
    const char *fixture;
    const char *proc, *type;
  } cases[] = {
      {"nested-gxx-O0-dw5", "_ZZ5applyiENKUliE_clEi", "int (class __50 *, int)"},
      {"nested-gxx-O0-dw5", "_ZZZ5applyiENKUliE1_clEiENKUliE_clEi", "int (class __122 *, int)"},
      {"nested-gxx-O0-dw5", "_ZZ11local_classiENK5Local3getEv", "int (class Local *)"},
      {"nested-gxx-O0-dw5", "_ZZ11local_classiEN5Local4makeEi", "int (int)"},
      {"nested-gxx-O0-dw5", "_ZZN7Counter3runEiENKUliE_clEi", "int (class __150 *, int)"},
      {"nested-clang-O0-dw5", "_ZZ5applyiENK3$_0clEi", "int (class __9 *, int)"},
      {"nested-clang-O0-dw5", "_ZZZ5applyiENK3$_2clEiENKUliE_clEi", "int (class __42 *, int)"},
      {"nested-clang-O0-dw5", "_ZZ11local_classiENK5Local3getEv", "int (class Local *)"},
  };
  for (const auto &c : cases) {
    ConvertedDwarf d = convert_dwarf_fixture(c.fixture);
    const HllProcedure *p = d.hll.procedure(c.proc);
    ASSERT_NE(p, nullptr) << c.fixture << ": " << c.proc << "\n" << d.hll.listing();
    EXPECT_TRUE(p->method) << c.proc;
    EXPECT_EQ(p->type.substr(0, p->type.find(')') + 1), c.type) << c.fixture << ": " << c.proc;
    EXPECT_FALSE(p->vars.empty() && std::string(c.type).find(", int") != std::string::npos) << c.proc;
  }
  // The closure class's own member says so too.
  ConvertedDwarf d = convert_dwarf_fixture("nested-clang-O0-dw5");
  const std::string want = "class __9, 1 bytes, 1 members: public const method operator(): int (class __9 *, int)";
  EXPECT_TRUE(std::any_of(d.hll.types_listing.begin(), d.hll.types_listing.end(),
                          [&](const std::string &l) { return l.find(want) != std::string::npos; }))
      << d.hll.listing();
}

// -v names every variable left out and why, one line for each procedure
// (its pieces apart), grouped by why; past 32 such lines, one more counts
// the rest.  Without -v nothing is said.
TEST(ElfDwarfNames, VerboseNamesTheVariablesLeftOutAndWhy) {
  std::vector<std::string> lines;
  auto verbose_lines = [&](const std::string &name) {
    lines.clear();
    std::istringstream in(convert_dwarf_fixture(name, {"-v"}).warnings);
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(name + ".o: ") + name.size() + 4));
  };
  verbose_lines("names-gcc-O2-dw5");
  const char *esp = "the frame has no frame pointer: its CFA is relative to ESP, which moves";
  for (const std::string &want :
       {std::string("in `scan': 6 variables left out: sum, i, bad (its place changes within its scope); v, n, c (") +
            esp + ")",
        std::string("in `scan.cold': 5 variables left out: sum, bad (its place changes within its scope); v, n, c (") +
            esp + ")",
        std::string("in `add': 2 variables left out: a, b (") + esp + ")"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << ::testing::PrintToString(lines);
  EXPECT_EQ(convert_dwarf_fixture("names-gcc-O2-dw5").warnings, "");

  verbose_lines("many-left-out");
  ASSERT_EQ(lines.size(), 33u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], std::string("in `f39': 2 variables left out: a, b (") + esp + ")");
  EXPECT_EQ(lines[32], "16 more variables left out in 8 more scopes");
}

}  // namespace
}  // namespace tarvok::test
