// Objects made by gcc 12 with -gstabs+ and -gstabs, C and C++: converted,
// their HLL information decoded and checked against the sources and
// against what binutils reads from the same objects.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/inproc.h"
#include "driver/driver.h"
#include "support/clock.h"
#include "support/flat_linker.h"
#include "support/hll_decoder.h"
#include "support/image_builder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

std::string text_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The time zone and clock fixed, so that the compile-unit record's date
// is the same wherever the tests run.
struct FixedTime {
  std::string tz;
  bool had_tz;
  FixedTime() {
    const char *t = std::getenv("TZ");
    had_tz = t != nullptr;
    if (t) tz = t;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~FixedTime() {
    if (had_tz)
      setenv("TZ", tz.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

struct Converted {
  int status = -1;
  std::string warnings;
  OmfModule module;
  HllDecoded hll;
};

Converted convert(const std::string &input, std::vector<std::string> options = {}) {
  TempDir dir;
  std::string out = (dir / "out.obj").string();
  Converted c;
  {
    FixedTime t;
    CapturedWarnings w;
    options.insert(options.end(), {"-o", out, input});
    c.status = run_tarvok_inprocess(options, RunHooks{&w, ClockTime{1173103389, 0}});
    c.warnings = w.text;
  }
  if (c.status != 0) return c;
  OmfFile f = read_object(slurp(out));
  EXPECT_EQ(f.problems, std::vector<std::string>{}) << input;
  if (f.modules.empty()) return c;
  c.module = f.modules[0];
  c.hll = decode_hll(c.module);
  return c;
}

// The working directory as the converter writes it into file names.
std::string cwd_in_listing() {
  std::string d = current_directory();
  for (char &ch : d)
    if (ch == '/') ch = '\\';
  return d;
}

std::string listing_without_cwd(const HllDecoded &d) {
  std::string s = d.listing();
  std::string cwd = cwd_in_listing();
  for (std::size_t p; (p = s.find(cwd)) != std::string::npos;) s.replace(p, cwd.size(), "<cwd>");
  return s;
}

struct Fixture {
  const char *object;  // in tests/data
  const char *listing;
  std::vector<std::string> options;
};

const Fixture fixtures[] = {
    {"debug/types-stabsplus.o", "debug/types-stabsplus.listing", {}},
    {"debug/types-stabs.o", "debug/types-stabs.listing", {}},
    {"debug/classes-stabsplus.o", "debug/classes-stabsplus.listing", {}},
    {"debug/quirks-stabsplus.o", "debug/quirks-stabsplus.listing", {}},
    {"debug/siblings-O2-stabsplus.o", "debug/siblings-O2-stabsplus.listing", {}},
    {"debug/methods-stabsplus.o", "debug/methods-stabsplus.listing", {}},
    {"debug/xrefs-stabsplus.o", "debug/xrefs-stabsplus.listing", {}},
    {"debug/inlined-O2-stabsplus.o", "debug/inlined-O2-stabsplus.listing", {}},
    {"debug/types-stabsplus.o", "debug/types-stabsplus-hll3.listing", {"-h", "3"}},
    {"elf/hello-stabsplus.o", "debug/hello-stabsplus.listing", {}},
    {"elf/hello-stabs.o", "debug/hello-stabs.listing", {}},
    {"elf/cxx-stabsplus.o", "debug/cxx-stabsplus.listing", {}},
};

// The listings were read against the sources line by line; a change in
// them is a change in what the converter says about the program.  Set
// TARVOK_UPDATE_LISTINGS=1 to write them anew after such a review.
TEST(DebugFixtures, ListingsAreAsReviewed) {
  for (const Fixture &f : fixtures) {
    Converted c = convert(data_path(f.object), f.options);
    ASSERT_EQ(c.status, 0) << f.object;
    EXPECT_EQ(c.warnings, "") << f.object;
    EXPECT_EQ(c.hll.problems, std::vector<std::string>{}) << f.object;
    std::string got = listing_without_cwd(c.hll);
    std::string path = data_path(f.listing);
    if (std::getenv("TARVOK_UPDATE_LISTINGS")) {
      std::ofstream(path, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, text_of(path)) << f.object << " against " << f.listing;
  }
}

struct Var {
  const char *kind, *name, *type;
  int depth;
};

struct Procedure {
  const char *name, *type;
  std::vector<Var> vars;
};

void expect_procedures(const HllDecoded &d, const std::vector<Procedure> &want, const std::string &what) {
  for (const Procedure &p : want) {
    const HllProcedure *got = d.procedure(p.name);
    ASSERT_NE(got, nullptr) << what << ": " << p.name;
    EXPECT_EQ(got->type, p.type) << what << ": " << p.name;
    ASSERT_EQ(got->vars.size(), p.vars.size()) << what << ": " << p.name;
    for (std::size_t i = 0; i < p.vars.size(); i++) {
      EXPECT_EQ(got->vars[i].kind, p.vars[i].kind) << what << ": " << p.name << " " << p.vars[i].name;
      EXPECT_EQ(got->vars[i].name, p.vars[i].name) << what << ": " << p.name;
      EXPECT_EQ(got->vars[i].type, p.vars[i].type) << what << ": " << p.name << " " << p.vars[i].name;
      EXPECT_EQ(got->vars[i].depth, p.vars[i].depth) << what << ": " << p.name << " " << p.vars[i].name;
    }
  }
}

// Every function of src/types.c with its parameters (depth 1) and its
// locals, block by block, as the source declares them.  Typedefs are
// transparent, plain char is the unsigned 8-bit type, an enumeration
// member of a structure defined before the enumeration is int.
TEST(DebugFixtures, FunctionsOfTheCSample) {
  const std::vector<Procedure> want = {
      {"total", "int (int)", {{"auto", "total_arg", "int", 1}}},
      {"add", "int (int, int)", {{"auto", "a", "int", 1}, {"auto", "b", "int", 1}, {"auto", "sum", "int", 2}}},
      {"apply",
       "int (int () *, struct outer *, int)",
       {{"auto", "f", "int () *", 1},
        {"auto", "o", "struct outer *", 1},
        {"auto", "n", "int", 1},
        {"static", "uses", "int", 2},
        {"static", "seed", "int", 2},
        {"register", "r", "int", 2},
        {"auto", "acc", "int", 2},
        {"auto", "i", "int", 3},
        {"auto", "tmp", "struct inner", 4},
        {"auto", "c", "unsigned char", 5}}},
      {"scale",
       "double (float, double, enum mode)",
       {{"auto", "x", "float", 1},
        {"auto", "y", "double", 1},
        {"auto", "m", "enum mode", 1},
        {"auto", "z", "long double", 2},
        {"auto", "y", "double", 2}}},
      {"main", "int ()", {{"auto", "o", "struct outer *", 2}}},
  };
  for (const char *obj : {"debug/types-stabsplus.o", "debug/types-stabs.o"}) {
    Converted c = convert(data_path(obj));
    ASSERT_EQ(c.status, 0);
    expect_procedures(c.hll, want, obj);
    std::vector<std::string> statics;
    for (const HllVariable &v : c.hll.file_scope) statics.push_back(v.name + " " + v.where + ": " + v.type);
    // The static locals of apply come once more after the functions, as gcc
    // lists them a second time.
    EXPECT_EQ(statics, (std::vector<std::string>{"table ext:table+0x0: struct outer[4]",
                                                 "state DATA32+0x0: struct flags",
                                                 "counter DATA32+0x8: struct _long_long",
                                                 "shorts DATA32+0x10: unsigned short[2]",
                                                 "uses BSS32+0x0: int", "seed DATA32+0x14: int"}))
        << obj;
  }
}

TEST(DebugFixtures, FunctionsOfTheCxxSample) {
  const std::vector<Procedure> want = {
      {"_Z7measureRK5Shape4Kind",
       "int (class Shape &, enum Kind)",
       {{"auto", "s", "class Shape &", 1}, {"auto", "k", "enum Kind", 1}, {"auto", "a", "int", 2},
        {"auto", "twice", "int", 3}}},
      {"_Z3runi", "int (int)", {{"auto", "n", "int", 1}, {"auto", "sq", "class Square", 2}}},
      {"_ZN6Square4growEi", "void (class Square *, int)", {{"auto", "this", "class Square *", 1}, {"auto", "by", "int", 1}}},
      {"_ZNK6Square4areaEv", "int (class Square *)", {{"auto", "this", "class Square *", 1}}},
  };
  Converted c = convert(data_path("debug/classes-stabsplus.o"));
  ASSERT_EQ(c.status, 0);
  expect_procedures(c.hll, want, "classes");
  EXPECT_TRUE(c.hll.procedure("_ZN6Square4growEi")->method);
  EXPECT_EQ(c.hll.procedure("_ZN6Square4growEi")->class_type, "class Square");
  EXPECT_EQ(c.hll.procedure("_ZN5ShapeC2Ei")->class_type, "class Shape");
  // The class records: the base class, protection, the static member, the
  // virtual and const methods, constructors and destructors.
  std::string types;
  for (const std::string &l : c.hll.types_listing) types += l + "\n";
  for (const char *part : {"base public class Shape @0", "int side_ @8 private", "int id_ @4 protected",
                           "static int created = _ZN5Shape7createdE", "public virtual#2 const method area",
                           "public constructor method __ct_base", "destructor method __dt_del"})
    EXPECT_NE(types.find(part), std::string::npos) << part;
}

struct StabLine {
  std::string function;
  std::uint32_t value;
  int line;
};

// objdump -G and nm as the fixture script recorded them: the lines of
// each function, and the functions' offsets.
std::vector<StabLine> stab_lines(const std::string &stabs) {
  std::vector<StabLine> out;
  std::istringstream in(text_of(stabs));
  std::string function;
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::string num, type, other, desc, value, strx, str;
    if (!(f >> num >> type >> other >> desc >> value >> strx)) continue;
    std::getline(f >> std::ws, str);
    if (type == "FUN" && !str.empty()) function = str.substr(0, str.find(':'));
    if (type == "SLINE") out.push_back({function, static_cast<std::uint32_t>(std::stoul(value, nullptr, 16)), std::stoi(desc)});
  }
  return out;
}

std::map<std::string, std::uint32_t> nm_offsets(const std::string &nm) {
  std::map<std::string, std::uint32_t> out;
  std::istringstream in(text_of(nm));
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::string value, type, name;
    if (f >> value >> type >> name && (type == "T" || type == "t" || type == "W"))
      out[name] = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
  }
  return out;
}

std::uint32_t offset_of(const std::string &address) {
  return static_cast<std::uint32_t>(std::stoul(address.substr(address.find("+0x") + 3), nullptr, 16));
}

// gcc -O2 writes the blocks of siblings side by side (no bracket pair
// round the body) and in pieces: the procedure holds them all, the pieces
// nest as the brackets do, and the registers of the parameters hold for
// the whole function.  The decoder checks that every block lies inside
// its procedure and clear of the blocks beside it.
TEST(DebugFixtures, BlocksSideBySideStayInTheirFunction) {
  Converted c = convert(data_path("debug/siblings-O2-stabsplus.o"));
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.warnings, "");
  EXPECT_EQ(c.hll.problems, std::vector<std::string>{});
  const std::vector<Procedure> want = {
      {"siblings",
       "int (int, int)",
       {{"auto", "n", "int", 1},       {"auto", "m", "int", 1},       {"register", "n", "int", 2},
        {"register", "m", "int", 2},   {"auto", "b", "int[2]", 3},    {"auto", "c", "int[2]", 4},
        {"auto", "c", "int[2]", 4},    {"auto", "c", "int[2]", 4},    {"register", "i", "int", 3},
        {"auto", "d", "int", 4},       {"auto", "d", "int", 4},       {"auto", "d", "int", 4},
        {"auto", "b", "int[2]", 3},    {"register", "i", "int", 3},   {"register", "i", "int", 3},
        {"auto", "a", "int[2]", 3},    {"auto", "a", "int[2]", 3}}},
      {"after",
       "int (int)",
       {{"auto", "k", "int", 1},
        {"static", "calls", "int", 2},
        {"register", "k", "int", 2},
        {"auto", "r", "int", 3},
        {"auto", "y", "int[3]", 4},
        {"auto", "r", "int", 3}}},
  };
  expect_procedures(c.hll, want, "siblings");
  const HllProcedure *f = c.hll.procedure("siblings");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->blocks, 15);  // the two of the function and the brackets' thirteen
  // The procedure ends where after begins.
  EXPECT_EQ(f->length, offset_of(c.hll.procedure("after")->address));
  std::vector<std::string> statics;
  for (const HllVariable &v : c.hll.file_scope) statics.push_back(v.kind + " " + v.name);
  EXPECT_EQ(statics, (std::vector<std::string>{"static calls", "static g"}));
}

// Code inlined from a header puts changes of source file among a
// function's lines; the registers that gcc -O2 lists after those lines
// still belong to the function, in its function-wide block, whether the
// function has no brackets (store, load) or blocks side by side (both).
TEST(DebugFixtures, RegistersAfterInlinedLinesStayInTheirFunction) {
  Converted c = convert(data_path("debug/inlined-O2-stabsplus.o"));
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.warnings, "");
  EXPECT_EQ(c.hll.problems, std::vector<std::string>{});
  const std::vector<Procedure> want = {
      {"_ZN6Holder5storeEi",
       "void (class Holder *, int)",
       {{"auto", "this", "class Holder *", 1}, {"auto", "v", "int", 1}, {"register", "this", "class Holder *", 2}}},
      {"_ZNK6Holder4loadEi",
       "int (class Holder *, int)",
       {{"auto", "this", "class Holder *", 1},
        {"auto", "k", "int", 1},
        {"register", "this", "class Holder *", 2},
        {"register", "k", "int", 2}}},
      {"_ZN6Holder4bothEii",
       "int (class Holder *, int, int)",
       {{"auto", "this", "class Holder *", 1},
        {"auto", "m", "int", 1},
        {"auto", "k", "int", 1},
        {"register", "this", "class Holder *", 2},
        {"register", "m", "int", 2},
        {"register", "k", "int", 2},
        {"auto", "a", "int[2]", 3},
        {"auto", "b", "int[2]", 3},
        {"auto", "b", "int[2]", 3}}},
  };
  expect_procedures(c.hll, want, "inlined");
}

// A method the converted module must hold: its mangled name, its type as
// the decoder spells it, and the class it belongs to.
struct Method {
  const char *name, *type, *class_type;
};

template <class Hll, std::size_t N>
void expect_methods(const Hll &hll, const Method (&want)[N]) {
  for (const Method &m : want) {
    const HllProcedure *p = hll.procedure(m.name);
    ASSERT_NE(p, nullptr) << m.name;
    EXPECT_TRUE(p->method) << m.name;
    EXPECT_EQ(p->type, m.type) << m.name;
    EXPECT_EQ(p->class_type, m.class_type) << m.name;
  }
}

// Every member function type lists its arguments: the this pointer first
// for ordinary methods, constructors and destructors, none for static
// ones, then arguments of class, pointer and reference type.
TEST(DebugFixtures, MethodsCarryTheirArguments) {
  Converted c = convert(data_path("debug/methods-stabsplus.o"));
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.warnings, "");
  EXPECT_EQ(c.hll.problems, std::vector<std::string>{});
  const Method want[] = {
      {"_ZN7SegmentC2ERK5PointS2_", "void (class Segment *, class Point &, class Point &)", "class Segment"},
      {"_ZN7SegmentD2Ev", "void (class Segment *)", "class Segment"},
      {"_ZN4Path3addERK7Segment", "void (class Path *, class Segment &)", "class Path"},
      {"_ZNK7Segment6lengthEv", "int (class Segment *)", "class Segment"},
      {"_ZNK7Segment7shiftedE5Pointi", "class Segment (class Segment *, class Point, int)", "class Segment"},
      {"_ZN7Segment4joinEPS_R4Path", "void (class Segment *, class Segment *, class Path &)", "class Segment"},
      // gcc writes the bool parameter as an int.
      {"_ZN7Segment5countEb", "int (int)", "class Segment"},
      {"_ZN7Segment4makeEP5PointRKS_", "class Segment * (class Point *, class Segment &)", "class Segment"},
  };
  expect_methods(c.hll, want);
  EXPECT_EQ(c.hll.procedure("_Z3useR4Path")->type, "int (class Path &)");
  // The class records list the same types, with the methods' kinds; each
  // class once.
  std::string types;
  int points = 0;
  for (const std::string &l : c.hll.types_listing) {
    types += l + "\n";
    points += l.find(" class Point, 8 bytes") != std::string::npos;
  }
  EXPECT_EQ(points, 1);
  for (const char *part : {"public constructor method __ct_base : void (class Segment *, class Point &, class Point &)",
                           "public destructor method __dt_base : void (class Segment *)",
                           "public const method length: int (class Segment *)",
                           "public static method count: int (int)",
                           "public static method make: class Segment * (class Point *, class Segment &)",
                           "public method operator=: class Point & (class Point *, class Point &)"})
    EXPECT_NE(types.find(part), std::string::npos) << part;
}

// Classes that the stabs name through a cross reference before their
// definition: instances of one template, which g++ names alike, and a
// nested class, which it defines as "List::Impl" and refers to as "Impl".
// Each method's this pointer is of its own class (the decoder checks the
// indices), each member has the size of its own instance, and no
// placeholder is left.
TEST(DebugFixtures, ClassesNamedBeforeTheirDefinition) {
  Converted c = convert(data_path("debug/xrefs-stabsplus.o"));
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.warnings, "");
  EXPECT_EQ(c.hll.problems, std::vector<std::string>{});
  const Method want[] = {
      {"_ZN4PairIiEC2Ev", "void (class Pair *)", "class Pair"},
      {"_ZNK4PairIcE3sumEv", "unsigned char (class Pair *)", "class Pair"},
      {"_ZNK4PairIiE3sumEv", "int (class Pair *)", "class Pair"},
      {"_ZN4NodeIcE3getEv", "class Pair * (class Node *)", "class Node"},
      {"_ZN4ListIcEC2Ev", "void (class List *)", "class List"},
      {"_ZN4ListIiED2Ev", "void (class List *)", "class List"},
      {"_ZN4ListIiE3addEP4NodeIiE", "void (class List *, class Node *)", "class List"},
      {"_ZN4ListIcE4ImplC2Ev", "void (class List::Impl *)", "class List::Impl"},
      {"_ZN4ListIiE4ImplD2Ev", "void (class List::Impl *)", "class List::Impl"},
      {"_ZN4ListIcE4Impl4pushEP4NodeIcE", "void (class List::Impl *, class Node *)", "class List::Impl"},
  };
  expect_methods(c.hll, want);
  // One record per instance, with its own size and members.
  const std::map<std::string, int> want_records = {
      {" class Pair, 8 bytes, 9 members: int a @0;", 1},
      {" class Pair, 2 bytes, 9 members: unsigned char a @0;", 1},
      {" class Node, 8 bytes, 3 members: class Pair value @0; class Node * next @4;", 1},
      {" class Node, 12 bytes, 3 members: class Pair value @0; class Node * next @8;", 1},
      {" class List, 4 bytes, 10 members: class List::Impl impl @0;", 2},
      {" class List::Impl, 4 bytes, 8 members: class Node * head @0;", 2},
  };
  std::map<std::string, int> records;
  std::string types;
  for (const std::string &l : c.hll.types_listing) {
    types += l + "\n";
    for (const auto &[head, n] : want_records) records[head] += l.find(head) != std::string::npos;
  }
  EXPECT_EQ(records, want_records);
  EXPECT_NE(types.find("public const method sum: unsigned char (class Pair *)"), std::string::npos);
  EXPECT_EQ(types.find("This_Is_an_Incomplete_Structure_SORRY"), std::string::npos);
  EXPECT_EQ(types.find("bits "), std::string::npos);
}

// Each statement's address maps to its line as objdump shows it; of
// several lines at one address the last one stays.  Procedures sit at
// their functions' offsets (static ones too).
TEST(DebugFixtures, LineTablesAndAddressesFollowBinutils) {
  for (const char *base :
       {"debug/types-stabsplus", "debug/types-stabs", "debug/classes-stabsplus", "debug/quirks-stabsplus",
        "debug/siblings-O2-stabsplus", "debug/methods-stabsplus", "debug/xrefs-stabsplus"}) {
    Converted c = convert(data_path(std::string(base) + ".o"));
    ASSERT_EQ(c.status, 0);
    std::map<std::string, std::uint32_t> nm = nm_offsets(data_path(std::string(base) + ".nm"));
    std::set<std::string> procs;
    for (const HllProcedure &p : c.hll.procedures) {
      procs.insert(p.name);
      ASSERT_TRUE(nm.count(p.name)) << base << ": " << p.name;
      EXPECT_EQ(offset_of(p.address), nm[p.name]) << base << ": " << p.name;
    }
    // gcc emits the complete-object constructors and destructors (C1, D1)
    // as aliases of the base-object ones, without stabs of their own.
    for (const auto &[name, off] : nm) {
      if (name.find("C1E") == std::string::npos && name.find("D1E") == std::string::npos) {
        EXPECT_TRUE(procs.count(name)) << base << ": no procedure " << name;
      }
    }

    std::map<std::pair<std::string, std::uint32_t>, int> want;
    for (const StabLine &l : stab_lines(data_path(std::string(base) + ".stabs"))) {
      const HllProcedure *p = c.hll.procedure(l.function);
      ASSERT_NE(p, nullptr) << l.function;
      std::string seg = p->address.substr(0, p->address.find('+'));
      auto key = std::make_pair(seg, nm[l.function] + l.value);
      want[key] = std::max(want.count(key) ? want[key] : 0, l.line);
    }
    std::map<std::pair<std::string, std::uint32_t>, int> got;
    for (const HllLine &l : c.hll.lines) {
      EXPECT_TRUE(got.emplace(std::make_pair(l.segment, l.offset), l.line).second) << base << ": twice " << l.offset;
      EXPECT_EQ(l.file, 1u);
    }
    EXPECT_EQ(got, want) << base;
  }
}

// Static variables without initial value have no external index and no
// symbol of their own in the stabs' view: they are found in BSS32 where
// the code finds them.  A function whose name an earlier parameter took
// keeps its address and its lines.
TEST(DebugFixtures, WhatTheStabsNameIndirectly) {
  Converted c = convert(data_path("debug/quirks-stabsplus.o"));
  ASSERT_EQ(c.status, 0);
  std::vector<std::string> statics;
  for (const HllVariable &v : c.hll.file_scope) statics.push_back(v.name + " " + v.where);
  EXPECT_EQ(statics, (std::vector<std::string>{"zero_filled BSS32+0x0", "padding BSS32+0x4", "later_zero BSS32+0x10",
                                               "hits BSS32+0x14"}));
  const HllProcedure *shadow = c.hll.procedure("shadow");
  ASSERT_NE(shadow, nullptr);
  ASSERT_EQ(shadow->vars.size(), 2u);
  EXPECT_EQ(shadow->vars[1].where, "BSS32+0x14");
  const HllProcedure *count = c.hll.procedure("count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->address, "TEXT32+0x2C");
  EXPECT_EQ(count->length, 0x39u);
  EXPECT_EQ(c.hll.procedure("helper")->address, "TEXT32+0x22");
  int count_lines = 0;
  for (const HllLine &l : c.hll.lines) count_lines += l.offset >= 0x2C;
  EXPECT_EQ(count_lines, 7);
}

TEST(DebugFixtures, HllVersion3PutsTheFileNamesAfterTheLines) {
  Converted c = convert(data_path("debug/types-stabsplus.o"), {"-h", "3"});
  ASSERT_EQ(c.status, 0);
  ASSERT_EQ(c.module.linnums.size(), 1u);  // the lines, then the file names
  EXPECT_TRUE(c.module.linnums[0].fixups.empty());
  EXPECT_EQ(c.hll.files, (std::vector<std::string>{".\\src\\types.c"}));
  Converted v4 = convert(data_path("debug/types-stabsplus.o"));
  ASSERT_EQ(v4.module.linnums.size(), 2u);  // the file names, then the lines
  EXPECT_EQ(v4.module.linnums[0].segment, 0u);
  EXPECT_EQ(v4.module.linnums[1].fixups.size(), 2u);
  EXPECT_EQ(v4.hll.lines.size(), c.hll.lines.size());
}

TEST(DebugFixtures, StrippedModulesCarryNoDebugInformation) {
  Converted c = convert(data_path("debug/types-stabsplus.o"), {"-s"});
  ASSERT_EQ(c.status, 0);
  for (const OmfSegdef &s : c.module.segdefs) EXPECT_NE(s.name.substr(0, 2), "$$");
  EXPECT_TRUE(c.module.linnums.empty());
  EXPECT_FALSE(c.module.debug_style);
}

TEST(DebugFixtures, HllTypesReachThePublicsAndExternals) {
  Converted c = convert(data_path("debug/types-stabsplus.o"));
  ASSERT_EQ(c.status, 0);
  std::vector<std::uint8_t> tt = segment_contents(c.module, [&] {
    for (std::size_t i = 0; i < c.module.segdefs.size(); i++)
      if (c.module.segdefs[i].name == "$$TYPES") return static_cast<unsigned>(i + 1);
    return 0u;
  }());
  std::map<std::string, std::string> typed;
  for (const OmfPublic &p : c.module.publics) typed[p.name] = hll_type_name(tt, p.type_index);
  EXPECT_EQ(typed["total"], "int (int)");
  EXPECT_EQ(typed["scale"], "double (float, double, enum mode)");
  EXPECT_EQ(typed["shorts"], "unsigned short[2]");
}

// Modules with stabs in a library: each member's debug information is its
// own, whatever the member before held.
TEST(DebugFixtures, ArchiveMembersEachKeepTheirDebugInformation) {
  ArBuilder ar;
  const char *members[] = {"types-stabsplus.o", "quirks-stabsplus.o", "classes-stabsplus.o"};
  for (const char *m : members) ar.add_gnu_member(m, slurp(data_path(std::string("debug/") + m)));
  TempDir dir;
  std::string in = (dir / "dbg.a").string(), out = (dir / "dbg.lib").string();
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(ar.build().data()),
                                            static_cast<std::streamsize>(ar.build().size()));
  int status;
  {
    FixedTime t;
    status = run_tarvok_inprocess({"-o", out, in}, RunHooks{nullptr, ClockTime{1173103389, 0}});
  }
  ASSERT_EQ(status, 0);
  OmfLibrary lib = read_library(slurp(out));
  EXPECT_EQ(lib.problems, std::vector<std::string>{});
  ASSERT_EQ(lib.modules.size(), std::size(members));
  for (std::size_t i = 0; i < lib.modules.size(); i++) {
    HllDecoded d = decode_hll(lib.modules[i]);
    EXPECT_EQ(d.problems, std::vector<std::string>{}) << members[i];
    Converted alone = convert(data_path(std::string("debug/") + members[i]));
    EXPECT_EQ(d.types_listing, alone.hll.types_listing) << members[i];
    EXPECT_EQ(d.symbols_listing, alone.hll.symbols_listing) << members[i];
  }
}

// A program built with -O2 -gstabs+ still links and runs as natively:
// the debug segments and their fixups do not disturb the code.
TEST(DebugFixtures, ADebugBuildStillLinksAndRuns) {
  TempDir dir;
  std::vector<LinkInput> inputs;
  int n = 0;
  for (const char *obj : {"elf/crt0.o", "elf/io.o", "debug/calls-main-g.o", "debug/calls-text-g.o"}) {
    std::string out = (dir / ("m" + std::to_string(n++) + ".obj")).string();
    RunResult r = run_tarvok({"-o", out, data_path(obj)});
    ASSERT_TRUE(r.status_is(0)) << obj << ": " << r;
    std::vector<std::uint8_t> bytes = read_file(out);
    OmfFile f = read_object(bytes);
    EXPECT_EQ(f.problems, std::vector<std::string>{}) << obj;
    if (std::string(obj).find("-g") != std::string::npos) {
      EXPECT_EQ(r.err, "") << obj;
      HllDecoded d = decode_hll(f.modules.at(0));
      EXPECT_EQ(d.problems, std::vector<std::string>{}) << obj;
      EXPECT_FALSE(d.procedures.empty()) << obj;
      // -O2 keeps the parameters of show in registers ("label:P..."): they
      // are register variables of the procedure, with their types.
      if (const HllProcedure *show = d.procedure("show")) {
        std::vector<std::string> vars;
        for (const HllVariable &v : show->vars) vars.push_back(v.kind + " " + v.name + " " + v.where + ": " + v.type);
        EXPECT_EQ(vars, (std::vector<std::string>{"register label eax: unsigned char *", "register value ebx: int"}));
      } else {
        EXPECT_EQ(std::string(obj), "debug/calls-text-g.o");
      }
    }
    inputs.push_back(LinkInput{obj, bytes});
  }
  LinkResult link = link_flat(inputs);
  ASSERT_TRUE(link.ok) << link.error;
  std::string exe = (dir / "calls").string();
  std::string err;
  ASSERT_TRUE(write_executable(exe, link.image, &err)) << err;
  RunResult run = run_program({exe});
  EXPECT_TRUE(run.status_is(std::stoi(text_of(data_path("elf/calls.status"))))) << run;
  EXPECT_EQ(run.out, text_of(data_path("elf/calls.stdout")));
}

}  // namespace
}  // namespace tarvok::test
