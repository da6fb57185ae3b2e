// Procedures, variables and types from DWARF: every function of the
// fixtures that gcc, g++ and clang wrote becomes a procedure at its
// symbol's offset with its symbol's size, every -O0 frame variable an
// automatic variable at the frame offset readelf shows, and the decoder
// finds the tables consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/dwarf_fixture.h"

namespace tarvok::test {
namespace {

using Converted = ConvertedDwarf;

Converted convert(const std::string &name, std::vector<std::string> options = {}) {
  return convert_dwarf_fixture(name, std::move(options));
}

// "name [frame+N]" of every variable that readelf shows with DW_OP_fbreg
// (the frame base of gcc's i386 code is the call frame address, EBP + 8)
// or DW_OP_breg5 (EBP itself).
std::vector<std::string> frame_variables(const std::string &name) {
  std::ifstream in(data_path("dwarf/" + name + ".info.txt"));
  std::vector<std::string> out;
  std::string line, current;
  const std::regex die_start(R"(^ <\d+><[0-9a-f]+>: Abbrev)"), at_name(R"(DW_AT_name\s+: (?:\(.*\): )?(\S+)\s*$)"),
      fbreg(R"(\(DW_OP_fbreg: (-?\d+)\))"), breg5(R"(\(DW_OP_breg5 \(ebp\): (-?\d+)\))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, die_start)) current.clear();
    if (std::regex_search(line, m, at_name)) current = m[1];
    if (line.find("DW_AT_location") == std::string::npos || current.empty()) continue;
    const bool frame = std::regex_search(line, m, fbreg);
    if (frame || std::regex_search(line, m, breg5)) {
      const int offset = std::stoi(m[1]) + (frame ? 8 : 0);
      out.push_back(current + " [frame" + (offset < 0 ? "" : "+") + std::to_string(offset) + "]");
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> autos(const HllDecoded &d) {
  std::vector<std::string> out;
  for (const HllProcedure &p : d.procedures)
    for (const HllVariable &v : p.vars)
      if (v.kind == "auto") out.push_back(v.name + " " + v.where);
  std::sort(out.begin(), out.end());
  return out;
}

// The subprogram DIEs with code (a low pc or ranges), wherever they are
// nested: in a function (g++'s lambdas and local classes), in a class.
std::size_t subprograms_with_code(const std::string &name) {
  const std::regex die(R"(^ <\d+><[0-9a-f]+>: Abbrev Number: \d+ \((DW_TAG_\w+)\))");
  std::smatch m;
  std::size_t n = 0;
  bool subprogram = false, counted = false;
  for (const std::string &line : info_lines(name)) {
    if (std::regex_search(line, m, die)) {
      subprogram = m[1] == "DW_TAG_subprogram";
      counted = false;
    } else if (subprogram && !counted &&
               (line.find("DW_AT_low_pc") != std::string::npos || line.find("DW_AT_ranges") != std::string::npos)) {
      n++;
      counted = true;
    }
  }
  return n;
}

TEST(ElfDwarfSymbols, EveryFunctionIsAProcedureAtItsSymbol) {
  for (const char *name :
       {"c-O0-dw2", "c-O0-dw3", "c-O0-dw4", "c-O0-dw5", "c-O2-dw4", "c-O2-dw5", "c-O0-ffs-dw4", "c-O2-ffs-dw5",
        "cxx-O0-dw4", "cxx-O0-dw5", "cxx-O2-dw4", "cxx-O2-dw5", "clang-c-O0-dw5", "clang-c-O2-dw5", "clang-cxx-O0-dw4",
        "clang-cxx-types-dw5", "clang-cxx-types-merged-dw5", "blocks-O2-dw5", "cold-O2-dw5", "c-O0-g3-dw5",
        "clone-O2-dw5", "names-gcc-O0-dw4", "names-gcc-O0-dw5", "names-gcc-O2-dw5", "names-clang-O0-dw4",
        "names-clang-O0-dw5", "names-clang-O2-dw5", "nested-gxx-O0-dw4", "nested-gxx-O0-dw5", "nested-clang-O0-dw4",
        "nested-clang-O0-dw5", "frames-gcc-O0-dw5", "frames-gcc-O0-dw4-df", "frames-clang-O0-dw4",
        "frames-clang-O0-dw5", "frames-clang-O0-dw5-df", "nested-cold-O2-dw5", "frames-gcc-O0-dw2-df"}) {
    Converted c = convert(name);
    EXPECT_EQ(c.hll.problems, std::vector<std::string>{}) << name;
    // Every procedure is a function symbol; every function symbol is a
    // procedure or an alias of one (g++'s complete and base constructors),
    // the rarely run piece of a function (f.cold, in .text.unlikely) too.
    const std::vector<std::string> procs = procedures(c.hll), syms = function_symbols(name);
    ASSERT_FALSE(procs.empty()) << name;
    for (const std::string &p : procs)
      EXPECT_TRUE(std::binary_search(syms.begin(), syms.end(), p)) << name << ": " << p;
    std::size_t pieces = 0;
    for (const std::string &s : syms) {
      pieces += s.substr(0, s.find(' ')).ends_with(".cold");
      const std::string where = s.substr(s.find(' '));
      EXPECT_TRUE(std::any_of(procs.begin(), procs.end(),
                              [&](const std::string &p) { return p == s || p.substr(p.find(' ')) == where; }))
          << name << ": " << s;
    }
    // And each subprogram with code of readelf's listing is one procedure,
    // or one for each of its pieces.
    EXPECT_EQ(procs.size(), subprograms_with_code(name) + pieces) << name;
    EXPECT_EQ(c.warnings, "") << name;
  }
}

TEST(ElfDwarfSymbols, FrameVariablesAtTheirOffsets) {
  for (const char *name : {"c-O0-dw2", "c-O0-dw3", "c-O0-dw4", "c-O0-dw5", "c-O0-ffs-dw4"}) {
    Converted c = convert(name);
    const std::vector<std::string> want = frame_variables(name);
    ASSERT_FALSE(want.empty()) << name;
    EXPECT_EQ(autos(c.hll), want) << name;
  }
  // An out-of-line constructor names its parameters through its abstract
  // origin.
  Converted c = convert("cxx-O0-dw5");
  const HllProcedure *ctor = c.hll.procedure("_ZN3geo4RectC2Eiii");
  ASSERT_NE(ctor, nullptr);
  std::vector<std::string> vars;
  for (const HllVariable &v : ctor->vars) vars.push_back(v.name + " " + v.where + " " + v.type);
  EXPECT_EQ(vars, (std::vector<std::string>{"this [frame+8] class Rect *", "id [frame+12] int", "w [frame+16] int",
                                            "h [frame+20] int"}));
  EXPECT_EQ(ctor->type, "void (class Rect *, int, int, int)");
}

// The types of the C fixture as the decoder names them, and the scopes
// of its function with nested blocks.
TEST(ElfDwarfSymbols, TypesAndScopesOfTheCFixture) {
  for (const char *name : {"c-O0-dw2", "c-O0-dw5"}) {
    Converted c = convert(name);
    const HllDecoded &d = c.hll;
    const std::string types = [&] {
      std::string s;
      for (const std::string &l : d.types_listing) s += l + "\n";
      return s;
    }();
    for (const char *want : {"struct node, 32 bytes, 6 members: struct node * next @0; signed char * name @4; "
                             "enum colour c @8; struct word w @12; double weight @16; struct _long_long big @24",
                             "struct flags, 4 bytes, 4 members: bits 0:1 ready @0; bits 1:3 mode @0; bits 4:4 "
                             "level @0; signed char tag @1",
                             "enum colour of int, -3..5: RED=0, GREEN=5, BLUE=4294967293",
                             "struct word, 4 bytes, 3 members: int i @0; unsigned char[4] b @0; struct flags f @0",
                             "function int (struct node *, unsigned int)"})
      EXPECT_NE(types.find(want), std::string::npos) << name << ": " << want << "\n" << types;
    const HllProcedure *walk = d.procedure("walk");
    ASSERT_NE(walk, nullptr) << name;
    EXPECT_EQ(walk->blocks, 3) << name;
    std::vector<std::string> vars;
    for (const HllVariable &v : walk->vars) vars.push_back(v.kind + " " + v.name + " " + v.where + " " + std::to_string(v.depth));
    // Parameters and locals in the procedure itself, the blocks nested as
    // the lexical blocks are.
    EXPECT_EQ(vars, (std::vector<std::string>{"auto head [frame+8] 0", "auto limit [frame+12] 0", "register total ebx 0",
                                              "auto n [frame-8] 0", "auto p [frame-12] 1", "auto v [frame-16] 2",
                                              "auto scaled [frame-20] 3"}))
        << name;
    std::vector<std::string> statics;
    for (const HllVariable &v : d.file_scope) statics.push_back(v.name + " " + v.where + " " + v.type);
    EXPECT_EQ(statics, (std::vector<std::string>{"counter DATA32+0x0 int", "global_table BSS32+0x0 int[4][3]",
                                                 "greeting DATA32+0x4 signed char *"}))
        << name;
  }
}

// "kind name, size bytes" and the "member @offset" texts of every named
// structure, union and class with data members in readelf's listing of a
// fixture (bit fields only by name: the decoder shows their bits).
struct Aggregate {
  std::string head;
  std::vector<std::string> members;
};

std::vector<Aggregate> aggregates(const std::string &name) {
  std::ifstream in(data_path("dwarf/" + name + ".info.txt"));
  std::vector<Aggregate> out;
  const std::regex die(R"(^ <(\d+)><[0-9a-f]+>: Abbrev Number: \d+ \((DW_TAG_\w+)\))"),
      at_name(R"(DW_AT_name\s+: (?:\(.*\): )?(\S+)\s*$)"), at_size(R"(DW_AT_byte_size\s+: (\d+))"),
      at_loc(R"(DW_AT_data_member_location: (?:2 byte block: .*DW_OP_plus_uconst: )?(\d+))"),
      at_declaration(R"(DW_AT_declaration)"), at_bits(R"(DW_AT_bit_size)");
  std::smatch m;
  // The DIE being read: its depth and tag, and what it says.
  int depth = -1, aggregate_depth = -1;
  std::string tag, dname, size, loc;
  bool bits = false, declaration = false;
  auto finish = [&] {
    if (tag == "DW_TAG_member" && depth == aggregate_depth + 1 && !out.empty() && !dname.empty() && !declaration)
      out.back().members.push_back(bits ? " " + dname + " @" : " " + dname + " @" + (loc.empty() ? "0" : loc));
  };
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, die)) {
      finish();
      depth = std::stoi(m[1]);
      tag = m[2];
      dname.clear(), size.clear(), loc.clear();
      bits = declaration = false;
      if (aggregate_depth >= 0 && depth <= aggregate_depth) aggregate_depth = -1;
      continue;
    }
    if (std::regex_search(line, m, at_name)) dname = m[1];
    if (std::regex_search(line, m, at_size)) size = m[1];
    if (std::regex_search(line, m, at_loc)) loc = m[1];
    if (std::regex_search(line, at_bits)) bits = true;
    if (std::regex_search(line, at_declaration)) declaration = true;
    const bool aggregate = tag == "DW_TAG_structure_type" || tag == "DW_TAG_union_type" || tag == "DW_TAG_class_type";
    // A named definition: its header lines end with the size.
    if (aggregate && !dname.empty() && !size.empty() && aggregate_depth != depth) {
      out.push_back({dname + ", " + size + " bytes", {}});
      aggregate_depth = depth;
    }
  }
  finish();
  return out;
}

// Every named structure, union and class of the fixtures that the module's
// symbols use has a record with each of readelf's data members at its
// offset.
TEST(ElfDwarfSymbols, EveryUsedAggregateHasItsMembers) {
  for (const char *name : {"c-O0-dw2", "c-O0-dw4", "c-O0-dw5", "c-O2-dw5", "clang-c-O0-dw5", "cxx-O0-dw4", "cxx-O2-dw5",
                           "clang-cxx-O0-dw4", "arrays-dw5"}) {
    Converted c = convert(name);
    std::size_t found = 0;
    for (const Aggregate &a : aggregates(name)) {
      auto line = std::find_if(c.hll.types_listing.begin(), c.hll.types_listing.end(), [&](const std::string &l) {
        return l.find(" struct " + a.head) != std::string::npos || l.find(" class " + a.head) != std::string::npos;
      });
      if (line == c.hll.types_listing.end()) continue;  // no converted symbol uses it
      found++;
      for (const std::string &member : a.members)
        EXPECT_NE(line->find(member), std::string::npos) << name << ": " << a.head << ":" << member << "\n" << *line;
    }
    EXPECT_GE(found, 1u) << name;
  }
}

// The C++ fixture's classes as the decoder lists them: the base class,
// protection, the static member under its linkage name, virtual and const
// methods with the this pointer first, constructors and destructors
// (without the destructor's ABI-only parameter); and its methods'
// procedures name their class.
TEST(ElfDwarfSymbols, ClassesWithTheirMembersAndMethods) {
  const std::vector<std::string> common = {
      "class Rect, 16 bytes", "base public class Shape @0", "int w_ @8 private", "int h_ @12 private",
      "public method scale: void (class Rect *, int)", "public virtual#2 const method area: int (class Rect *)",
      "public constructor method Rect: void (class Rect *, int, int, int)", "class Shape, 8 bytes",
      "public const method id: int (class Shape *)", "public virtual#0 destructor method ~Shape: void (class Shape *)",
      "public constructor method Shape: void (class Shape *, int)", "int id_ @4 private"};
  struct Case {
    const char *name;
    std::vector<std::string> also;
  };
  const Case cases[] = {
      {"cxx-O0-dw5", {"static int count = _ZN3geo5Shape5countE", "public virtual#0 destructor method ~Rect"}},
      {"cxx-O0-dw4", {"static int count = _ZN3geo5Shape5countE", "public virtual#0 destructor method ~Rect"}},
      {"cxx-O2-dw5", {"static int count = _ZN3geo5Shape5countE"}},
      // DWARF 4: the static member's declaration has no linkage name, its
      // definition outside the class has.
      {"cxx-O2-dw4", {"static int count = _ZN3geo5Shape5countE"}},
      {"clang-cxx-O0-dw4", {"static int count", "_vptr$Shape @0 private"}},
      // The classes defined in type units, named by their signatures: in
      // sections of their own, as clang writes them, and in the compile
      // units' section, as a relocatable link without the groups leaves them.
      {"clang-cxx-types-dw5", {"static int count"}},
      {"clang-cxx-types-merged-dw5", {"static int count"}},
  };
  for (const Case &k : cases) {
    Converted c = convert(k.name);
    EXPECT_EQ(c.hll.problems, std::vector<std::string>{}) << k.name;
    std::string types;
    for (const std::string &l : c.hll.types_listing) types += l + "\n";
    for (const std::vector<std::string> *parts : {&common, &k.also}) {
      for (const std::string &part : *parts) EXPECT_NE(types.find(part), std::string::npos) << k.name << ": " << part << "\n" << types;
    }
    // The static member's definition goes by the name its class record gives.
    EXPECT_TRUE(std::any_of(c.hll.file_scope.begin(), c.hll.file_scope.end(),
                            [](const HllVariable &v) { return v.name == "_ZN3geo5Shape5countE"; }))
        << k.name;
    const HllProcedure *scale = c.hll.procedure("_ZN3geo4Rect5scaleEi");
    ASSERT_NE(scale, nullptr) << k.name;
    EXPECT_TRUE(scale->method) << k.name;
    EXPECT_EQ(scale->class_type, "class Rect") << k.name;
    EXPECT_EQ(scale->type, "void (class Rect *, int)") << k.name;
    if (const HllProcedure *id = c.hll.procedure("_ZNK3geo5Shape2idEv")) {
      EXPECT_EQ(id->class_type, "class Shape") << k.name;
    }
  }
  // A class first reached through a reference to const: its const
  // methods' this pointers come back to it through that const type.
  Converted r = convert("cxx-constref-dw5");
  EXPECT_EQ(r.hll.problems, std::vector<std::string>{});
  std::string types;
  for (const std::string &l : r.hll.types_listing) types += l + "\n";
  EXPECT_NE(types.find("public const method same: enum bool (class Counter *, class Counter &)"), std::string::npos)
      << types;
  // A C structure stays a structure.
  Converted c = convert("c-O0-dw5");
  for (const std::string &l : c.hll.types_listing) EXPECT_EQ(l.find(" class "), std::string::npos) << l;
}

// A function's public symbol carries its procedure's type, as with stabs.
TEST(ElfDwarfSymbols, PublicsCarryTheirFunctionTypes) {
  TempDir dir;
  const std::string out = (dir / "out.obj").string();
  ASSERT_EQ(run_tarvok_inprocess({"-o", out, data_path("dwarf/c-O0-dw5.o")}, RunHooks()), 0);
  OmfFile f = read_object(slurp(out));
  ASSERT_EQ(f.modules.size(), 1u);
  const HllDecoded d = decode_hll(f.modules[0]);
  std::map<std::string, unsigned> types;
  for (const OmfPublic &p : f.modules[0].publics) types[p.name] = p.type_index;
  for (const char *name : {"walk", "main"}) {
    const HllProcedure *proc = d.procedure(name);
    ASSERT_NE(proc, nullptr) << name;
    ASSERT_NE(types[name], 0u) << name;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "0x%X ", types[name]);
    auto line = std::find_if(d.types_listing.begin(), d.types_listing.end(),
                             [&](const std::string &l) { return l.starts_with(prefix); });
    ASSERT_NE(line, d.types_listing.end()) << name;
    EXPECT_EQ(*line, prefix + ("function " + proc->type)) << name;
  }
}

// An array of one element stays an array; only an array without a bound
// (a flexible member) becomes a pointer to its elements.
TEST(ElfDwarfSymbols, ArrayBounds) {
  Converted c = convert("arrays-dw5");
  std::vector<std::string> statics;
  for (const HllVariable &v : c.hll.file_scope) statics.push_back(v.name + " " + v.type);
  EXPECT_EQ(statics, (std::vector<std::string>{"one int[1]", "grid int[1][2]", "bp struct buf *"}));
  std::string types;
  for (const std::string &l : c.hll.types_listing) types += l + "\n";
  EXPECT_NE(types.find("struct buf, 4 bytes, 2 members: int n @0; signed char * data @4"), std::string::npos) << types;
}

// An enumeration of one or two bytes is stored as a type of that size,
// signed as DWARF says or its values need; one of four stays an int.
TEST(ElfDwarfSymbols, EnumerationsOfTheirSize) {
  const struct {
    const char *fixture;
    std::vector<std::string> want;
  } cases[] = {
      {"enums-dw5",
       {"struct Packed, 8 bytes, 4 members: enum Small s @0; enum Tiny t @1; enum Wide w @2; enum Plain p @4",
        "enum Small of unsigned char, 0..200", "enum Tiny of signed char, -1..1", "enum Wide of short, -300..300",
        "enum Plain of int, 0..1"}},
      // Strict DWARF 4 has no encoding on the enumeration, only its
      // underlying type; strict DWARF 2 neither: its values tell.
      {"short-enums-dw4",
       {"struct sample, 8 bytes, 3 members: enum level l @0; enum delta d @1; enum big b @4",
        "enum level of unsigned char, 0..250", "enum delta of signed char, -2..2", "enum big of int, 1..70000"}},
      {"short-enums-dw2",
       {"struct sample, 8 bytes, 3 members: enum level l @0; enum delta d @1; enum big b @4",
        "enum level of unsigned char, 0..250", "enum delta of signed char, -2..2", "enum big of int, 1..70000"}},
  };
  for (const auto &c : cases) {
    Converted conv = convert(c.fixture);
    std::string types;
    for (const std::string &l : conv.hll.types_listing) types += l + "\n";
    for (const std::string &w : c.want) EXPECT_NE(types.find(w), std::string::npos) << c.fixture << ": " << w << "\n" << types;
    EXPECT_TRUE(conv.hll.problems.empty()) << c.fixture;
    EXPECT_EQ(conv.warnings, "") << c.fixture;
  }
}

// A location list is converted when it gives one place wherever the scope
// has code (here in two pieces), and left out when it leaves a gap; -v
// names what was left out and why, in one line for the procedure, and
// nothing without -v.
TEST(ElfDwarfSymbols, LocationListsWithOnePlace) {
  for (bool verbose : {false, true}) {
    Converted c = convert("onereg", verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
    const HllProcedure *sum = c.hll.procedure("sum");
    ASSERT_NE(sum, nullptr);
    std::vector<std::string> vars;
    for (const HllVariable &v : sum->vars) vars.push_back(v.kind + " " + v.name + " " + v.where);
    // p lies at the call frame address, which has no fixed place relative
    // to EBP in code without a frame pointer.
    EXPECT_EQ(vars, (std::vector<std::string>{"register n edx", "register total edx"}));
    const std::string note = "onereg.o: in `sum': 2 variables left out: gappy (its place changes within its scope); p "
                             "(the frame has no frame pointer: its CFA is relative to ESP, which moves)\n";
    if (verbose) {
      EXPECT_NE(c.warnings.find(note), std::string::npos) << c.warnings;
      EXPECT_EQ(std::count(c.warnings.begin(), c.warnings.end(), '\n'), 1) << c.warnings;
    } else {
      EXPECT_EQ(c.warnings, "");
    }
  }
}

// An object with stabs (for add) and DWARF (for mul): stabs unless
// --debug=dwarf asks for the DWARF; -s strips both.
TEST(ElfDwarfSymbols, StabsOrDwarfAsChosen) {
  struct Case {
    std::vector<std::string> options;
    const char *procedure;  // the one procedure, or none
  };
  const Case cases[] = {
      {{}, "add"},
      {{"--debug=stabs"}, "add"},
      {{"--debug=dwarf"}, "mul"},
      {{"--debug=stabs", "--debug=dwarf"}, "mul"},
      {{"-s", "--debug=dwarf"}, nullptr},
  };
  for (const Case &k : cases) {
    const std::string what = k.options.empty() ? "(none)" : k.options.back();
    Converted c = convert("stabs-and-dwarf", k.options);
    if (!k.procedure) {
      EXPECT_TRUE(c.hll.procedures.empty()) << what;
      EXPECT_TRUE(c.hll.lines.empty()) << what;
      continue;
    }
    ASSERT_EQ(c.hll.procedures.size(), 1u) << what;
    EXPECT_EQ(c.hll.procedures[0].name, k.procedure) << what;
    EXPECT_FALSE(c.hll.lines.empty()) << what;
    EXPECT_EQ(c.hll.problems, std::vector<std::string>{}) << what;
    const std::string source = std::string(k.procedure) == "add" ? "stabs-part.c" : "dwarf-part.c";
    // One source, one file: a directory "." in the line table adds nothing.
    ASSERT_EQ(c.hll.files.size(), 1u) << what;
    EXPECT_TRUE(c.hll.files[0].ends_with(source)) << what << ": " << c.hll.files[0];
  }
  TempDir dir;
  CapturedWarnings w;
  EXPECT_EQ(run_tarvok_inprocess({"--debug=both", "-o", (dir / "x.obj").string(), data_path("dwarf/onereg.o")},
                                 RunHooks(&w)),
            1);
}

// clang's DWARF 5 gives addresses through .debug_addr (DW_OP_addrx): the
// C fixture's statics and globals, and the static local of a function.
TEST(ElfDwarfSymbols, AddressesThroughDebugAddr) {
  Converted c = convert("clang-c-O0-dw5");
  std::vector<std::string> statics;
  for (const HllVariable &v : c.hll.file_scope) statics.push_back(v.name + " " + v.where + " " + v.type);
  std::sort(statics.begin(), statics.end());
  EXPECT_EQ(statics, (std::vector<std::string>{"counter DATA32+0x4 int", "global_table BSS32+0x0 int[4][3]",
                                               "greeting DATA32+0x0 signed char *"}));
  bool found = false;
  for (const HllProcedure &p : c.hll.procedures)
    for (const HllVariable &v : p.vars) found |= v.kind == "static" && v.name == "calls" && v.where == "BSS32+0x30";
  EXPECT_TRUE(found);
}

// At -O2 gcc omits the frame pointer: a variable at the call frame address
// has no fixed place relative to EBP there, and is left out rather than
// shown at the wrong address.  Variables given relative to EBP itself stay.
TEST(ElfDwarfSymbols, FrameVariablesNeedTheFramePointer) {
  for (const char *name : {"c-O2-dw4", "c-O2-dw5"}) {
    Converted c = convert(name);
    const HllProcedure *walk = c.hll.procedure("walk");
    ASSERT_NE(walk, nullptr) << name;
    EXPECT_EQ(walk->prologue, 0u) << name;  // no push ebp; mov ebp, esp
    for (const HllVariable &v : walk->vars) EXPECT_NE(v.kind, "auto") << name << ": " << v.name << " " << v.where;
  }
  // main realigns its stack before it sets up EBP; its locals are given
  // relative to EBP and are kept.
  Converted c = convert("c-O0-dw5");
  const HllProcedure *main = c.hll.procedure("main");
  ASSERT_NE(main, nullptr);
  std::vector<std::string> vars;
  for (const HllVariable &v : main->vars) vars.push_back(v.name + " " + v.where);
  EXPECT_EQ(vars, (std::vector<std::string>{"a [frame-40]", "b [frame-72]"}));
}

// The programs that link and run in the end-to-end tests, built with -g:
// their modules' debugging information is whole and consistent.
TEST(ElfDwarfSymbols, ProgramModulesDecodeWithoutProblems) {
  for (const char *name : {"calls-main-dw", "calls-text-dw", "cxx-main-dw", "cxx-shapes-dw"}) {
    TempDir dir;
    const std::string out = (dir / "out.obj").string();
    CapturedWarnings w;
    ASSERT_EQ(run_tarvok_inprocess({"-o", out, data_path(std::string("elf/") + name + ".o")}, RunHooks(&w)), 0) << name;
    EXPECT_EQ(w.text, "") << name;
    OmfFile f = read_object(slurp(out));
    ASSERT_EQ(f.modules.size(), 1u) << name;
    HllDecoded d = decode_hll(f.modules[0]);
    EXPECT_EQ(d.problems, std::vector<std::string>{}) << name;
    EXPECT_FALSE(d.procedures.empty()) << name;
    EXPECT_FALSE(d.lines.empty()) << name;
  }
}

}  // namespace
}  // namespace tarvok::test
