// ELF objects made by gcc, converted and read back record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/inproc.h"
#include "support/image_builder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

// The initial values are what a failed conversion leaves: convert() fills module and bytes only
// for status 0, while status and warnings are set after every run. A test therefore asserts the
// status before it looks at records.
struct Converted {
  int status = -1;
  OmfModule module;
  std::vector<std::uint8_t> bytes;
  std::string warnings;
};

// Takes the options by value, so it can append the output and the input to its own copy. The
// output is always named out.obj, and the tests below rely on this: the module name inside a weak
// public name comes out as out_obj.
Converted convert(const std::string &input, std::vector<std::string> options = {}) {
  TempDir dir;
  std::string out = (dir / "out.obj").string();
  CapturedWarnings w;
  options.push_back("-o");
  options.push_back(out);
  options.push_back(input);
  Converted c;
  c.status = run_tarvok_inprocess(options, RunHooks{&w});
  c.warnings = w.text;
  if (c.status == 0) {
    c.bytes = slurp(out);
    OmfFile f = read_object(c.bytes);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. The input path tells which fixture failed.
    EXPECT_EQ(f.problems, std::vector<std::string>{}) << input;
    if (!f.modules.empty()) c.module = f.modules[0];
  }
  return c;
}

// Takes every .o directly in the elf directory, without descending, so an object added there joins
// the test that uses this list and must convert with status 0. The example object from outside is
// added by hand.
std::vector<std::string> fixture_objects() {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(data_path("elf")))
    if (e.path().extension() == ".o") out.push_back(e.path().string());
  out.push_back(data_path("../../examples/hello.o"));
  // directory_iterator gives entries in no specified order; sorting keeps the order of the test
  // the same on each machine.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ElfConvert, EveryFixtureGivesAValidModule) {
  for (const std::string &obj : fixture_objects()) {
    Converted c = convert(obj);
    // Stops at the first fixture that does not convert, as there is no module to examine then; the
    // EXPECT checks let the loop go on to the next fixture.
    ASSERT_EQ(c.status, 0) << obj;
    EXPECT_TRUE(c.module.modend.present) << obj;
    // One MODEND32, at the very end.
    ASSERT_FALSE(c.module.records.empty());
    EXPECT_EQ(c.module.records.back().type, omf::MODEND32) << obj;
  }
}

TEST(ElfConvert, SymbolRecordsOfCommonAndWeakSymbols) {
  Converted c = convert(data_path("elf/commonweak.o"));
  ASSERT_EQ(c.status, 0);
  const OmfModule &m = c.module;
  EXPECT_EQ(m.name, "commonweak.c");
  EXPECT_EQ(m.tis_level, 0x0101);
  EXPECT_EQ(m.idmdll, "ZEPHAX");
  EXPECT_FALSE(m.debug_style);
  EXPECT_EQ(m.lnames, (std::vector<std::string>{"", "TEXT32", "DATA32", "BSS32", "CODE", "DATA", "BSS", "FLAT",
                                                  "DGROUP"}));
  ASSERT_EQ(m.segdefs.size(), 3u);
  EXPECT_EQ(m.segdefs[0].name, "TEXT32");
  EXPECT_EQ(m.segdefs[0].class_name, "CODE");
  EXPECT_EQ(m.segdefs[0].acbp, 0xA9);
  EXPECT_EQ(m.segdefs[2].name, "BSS32");
  EXPECT_EQ(m.segdefs[2].class_name, "BSS");
  ASSERT_EQ(m.grpdefs.size(), 2u);
  EXPECT_EQ(m.grpdefs[0].name, "FLAT");
  EXPECT_TRUE(m.grpdefs[0].segments.empty());
  EXPECT_EQ(m.grpdefs[1].name, "DGROUP");
  // Segment numbers count from 1, so 3 is segdefs[2] and 2 is segdefs[1].
  EXPECT_EQ(m.grpdefs[1].segments, (std::vector<unsigned>{3, 2}));  // BSS32 before DATA32

  // A star marks a communal external, so one comparison checks names, order and kind together.
  std::vector<std::string> ext;
  for (const auto &e : m.externs) ext.push_back(e.name + (e.communal ? "*" : ""));
  // The weak definition weak_fn is referenced through an external of its
  // plain name; the undefined weak weak_ext defaults to WEAK$ZERO.
  EXPECT_EQ(ext, (std::vector<std::string>{"weak_fn", "WEAK$ZERO", "weak_ext", "strong_ext", "common_1*",
                                             "common_200*", "common_74565*", "bss_global*"}));
  ASSERT_EQ(m.weak_externs.size(), 1u);
  // Externals are numbered from 1 in the order of the list above: 3 is weak_ext and 2 is
  // WEAK$ZERO.
  EXPECT_EQ(m.weak_externs[0].weak, 3u);
  EXPECT_EQ(m.weak_externs[0].fallback, 2u);
  std::vector<std::uint64_t> lengths;
  for (const auto &cd : m.comdefs) lengths.push_back(cd.length);
  // One length for each starred external, in the same order. The values exercise different COMDEF
  // length forms: 4 fits a single byte, 200 is above that form's limit of 128, and 74565 does not
  // fit 16 bits.
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{4, 200, 74565, 4}));

  std::vector<std::string> pubs;
  // Written as name@segment:offset with segments counted from 1, so "use_all@1:68" is offset 68 of
  // TEXT32.
  for (const auto &p : m.publics) pubs.push_back(p.name + "@" + std::to_string(p.segment) + ":" + std::to_string(p.offset));
  ASSERT_EQ(pubs.size(), 3u);
  // The weak definition is public under its weak name: "$w$", the time
  // stamp in base 36, "#" and the module name.
  EXPECT_EQ(pubs[0].rfind("weak_fn$w$", 0), 0u) << pubs[0];
  // The stamp changes with time, so only the text before it and the text after it are compared.
  EXPECT_NE(pubs[0].find("#out_obj@1:23"), std::string::npos) << pubs[0];  // module named after the output
  EXPECT_EQ(pubs[1], "use_all@1:68");
  // bss_global is seen twice: as a communal external of 4 bytes above, and here as a public at the
  // start of BSS32.
  EXPECT_EQ(pubs[2], "bss_global@3:0");
  EXPECT_EQ(m.link_pass_separators, 1);
  EXPECT_FALSE(m.modend.has_start);
}

// Definitions in COMDAT groups that g++ binds STB_GNU_UNIQUE (an inline
// variable, a static local of an inline function) are weak: public under
// their weak names and referenced through externals of their plain names;
// the ordinary function stays a plain public.
TEST(ElfConvert, ComdatDefinitionsBecomeWeak) {
  // With -j the weak name carries neither stamp nor "#", so the names below can be compared whole.
  Converted c = convert(data_path("elf/cxx-inlinevar.o"), {"-j"});
  ASSERT_EQ(c.status, 0);
  std::vector<std::string> pubs, ext;
  for (const auto &p : c.module.publics) pubs.push_back(p.name);
  for (const auto &e : c.module.externs) ext.push_back(e.name);
  EXPECT_NE(std::find(pubs.begin(), pubs.end(), "_ZZ7next_idvE2id$w$out_obj"), pubs.end());
  EXPECT_NE(std::find(pubs.begin(), pubs.end(), "shared_total$w$out_obj"), pubs.end());
  EXPECT_NE(std::find(pubs.begin(), pubs.end(), "_Z7take_idv"), pubs.end());
  EXPECT_NE(std::find(ext.begin(), ext.end(), "_ZZ7next_idvE2id"), ext.end());
  EXPECT_NE(std::find(ext.begin(), ext.end(), "shared_total"), ext.end());
  // A plain public here would define the name again in each object that holds a copy of the inline
  // variable.
  EXPECT_EQ(std::find(pubs.begin(), pubs.end(), "shared_total"), pubs.end());
}

// Names over 255 characters are shortened by one rule wherever they are
// written (LNAMES, PUBDEF, the library dictionary), with one warning per
// name: the library finds the module under the shortened name.
TEST(ElfConvert, LongNamesAreShortenedOnceAndTheLibraryFindsThem) {
  ArBuilder ar;
  // The slash ends the member name, as GNU ar writes it.
  ar.add_member("longname-lib.o/", slurp(data_path("elf/longname-lib.o")));
  TempDir dir;
  write_file((dir / "long.a").string(), ar.build());
  CapturedWarnings w;
  ASSERT_EQ(run_tarvok_inprocess({"-o", (dir / "long.lib").string(), (dir / "long.a").string()}, RunHooks{&w}), 0);
  std::vector<std::string> lines;
  // Keeps each line up to the backquote that opens the symbol name, which leaves only the fixed
  // text and the original length. Any repeated warning would add an item and fail the comparison.
  for (std::size_t at = 0, nl; (nl = w.text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(w.text.substr(at, w.text.find('`', at) - at));
  // Two segment names and two symbols.
  EXPECT_EQ(lines, (std::vector<std::string>{"tarvok warning: Symbol length truncated to 255 characters (from 306) for ",
                                             "tarvok warning: Symbol length truncated to 255 characters (from 286) for ",
                                             "tarvok warning: Symbol length truncated to 255 characters (from 300) for ",
                                             "tarvok warning: Symbol length truncated to 255 characters (from 280) for "}))
      << w.text;
  OmfLibrary lib = read_library(slurp(dir / "long.lib"));
  ASSERT_EQ(lib.problems, std::vector<std::string>{});
  ASSERT_EQ(lib.modules.size(), 1u);
  std::vector<std::string> pubs;
  for (const auto &p : lib.modules[0].publics) {
    EXPECT_EQ(p.name.size(), 255u) << p.name;
    // Comparing with an optional makes a name missing from the dictionary fail here too, without a
    // dereference.
    EXPECT_EQ(lib_lookup(lib, p.name), std::optional<std::uint16_t>(1)) << p.name;
  }
  EXPECT_EQ(lib.modules[0].publics.size(), 2u);
}

TEST(ElfConvert, UnderscoreOptionsAndAliases) {
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> externs;  // first two
    std::string first_public;
    // Pairs of alias and substitute in record order; an empty list demands that there are no
    // aliases.
    std::vector<std::pair<std::string, std::string>> aliases;
  };
  // All cases convert the same object. "-Z e" puts the underscore on externals only and -Zp on
  // publics only, in front of the whole weak name; -z after -Zp gives the plain public name again;
  // -Za leaves the names alone and adds aliases to underscored ones.
  const Case cases[] = {
      {{"-j"}, {"weak_fn", "WEAK$ZERO"}, "weak_fn$w$out_obj", {}},
      {{"-j", "-Z", "e"}, {"_weak_fn", "_WEAK$ZERO"}, "weak_fn$w$out_obj", {}},
      {{"-j", "-Zp"}, {"weak_fn", "WEAK$ZERO"}, "_weak_fn$w$out_obj", {}},
      {{"-j", "-Zp", "-z"}, {"weak_fn", "WEAK$ZERO"}, "weak_fn$w$out_obj", {}},
      // No alias for the weak definition: it would define the plain name.
      {{"-j", "-Za"}, {"weak_fn", "WEAK$ZERO"}, "weak_fn$w$out_obj",
       {{"use_all", "_use_all"}, {"bss_global", "_bss_global"}}},
  };
  for (const auto &c : cases) {
    Converted r = convert(data_path("elf/commonweak.o"), c.options);
    ASSERT_EQ(r.status, 0);
    // Guards the two indexed accesses that follow.
    ASSERT_GE(r.module.externs.size(), 2u);
    EXPECT_EQ(r.module.externs[0].name, c.externs[0]);
    EXPECT_EQ(r.module.externs[1].name, c.externs[1]);
    EXPECT_EQ(r.module.publics.at(0).name, c.first_public);
    std::vector<std::pair<std::string, std::string>> al;
    for (const auto &a : r.module.aliases) al.emplace_back(a.alias, a.substitute);
    EXPECT_EQ(al, c.aliases);
  }
}

TEST(ElfConvert, EntryPointLibrariesAndComments) {
  Converted c = convert(data_path("elf/calls-main.o"),
                        {"-m", "_start", "-i", "os2386", "-i", "c_alias", "-I", "-", "-P", "MYPACK", "-s"});
  ASSERT_EQ(c.status, 0);
  // Repeated -i options accumulate in the order given.
  EXPECT_EQ(c.module.default_libraries, (std::vector<std::string>{"os2386", "c_alias"}));
  // "-I -" drops the record that holds ZEPHAX when no option is given.
  EXPECT_FALSE(c.module.idmdll);
  EXPECT_FALSE(c.module.dbgpack);  // only with debug information
  // The start address comes from "-m _start"; the common and weak symbol test, run without -m,
  // expects none.
  ASSERT_TRUE(c.module.modend.has_start);
  EXPECT_EQ(c.module.modend.module_type, 0xC1);
}

TEST(ElfConvert, LargeSegmentsUse32BitRecords) {
  Converted c = convert(data_path("elf/big-data.o"));
  ASSERT_EQ(c.status, 0);
  const OmfModule &m = c.module;
  bool big_segdef = false, big_ledata = false;
  // Strictly greater, because a 16-bit SEGDEF can still express exactly 65536 bytes through its
  // big bit. Likewise 0xFFFF is the last offset a 16-bit data record can hold.
  for (const auto &s : m.segdefs) big_segdef |= s.is32 && s.length > 65536;
  for (const auto &d : m.data) big_ledata |= d.is32 && d.offset > 0xFFFF;
  EXPECT_TRUE(big_segdef);
  EXPECT_TRUE(big_ledata);
  // The limit holds for all data records, whichever form they use.
  for (const auto &d : m.data) EXPECT_LE(d.bytes.size(), 1017u);
}

TEST(ElfConvert, ForcedBigFormsEverywhere) {
  Converted c = convert(data_path("elf/calls-main.o"), {"-b"});
  ASSERT_EQ(c.status, 0);
  for (const auto &s : c.module.segdefs) EXPECT_TRUE(s.is32);
  for (const auto &d : c.module.data) {
    EXPECT_TRUE(d.is32);
    // Two bytes below the limit in the test above, which is how much longer a 32-bit offset is
    // than a 16-bit one.
    EXPECT_LE(d.bytes.size(), 1015u);
  }
  for (const auto &p : c.module.publics) EXPECT_TRUE(p.is32);
}

TEST(ElfConvert, DebugStyleFollowsLinkerTypeAndOption) {
  struct Case {
    // Null means that the variable is not set at all.
    const char *ld_type;
    std::vector<std::string> options;
    // An empty optional, here and in dbgpack, demands that the record is absent.
    std::optional<std::uint16_t> tis;
    int version;
    std::optional<std::string> dbgpack;
  };
  // The linker type is matched without regard to case: vac308 and VAC308 both give level 0x0100.
  // Explicit options win over it: -h 6 replaces LINK386's version 3, and -P MINE replaces
  // LNKOH410. An unknown type keeps version 4 but writes no level.
  const Case cases[] = {
      {nullptr, {}, 0x0101, 4, std::nullopt},
      {"vac308", {}, 0x0100, 4, "LNKOH410"},
      {"VAC365", {}, 0x0101, 4, std::nullopt},
      {"LINK386", {}, std::nullopt, 3, std::nullopt},
      {"LINK386", {"-h", "6"}, std::nullopt, 6, std::nullopt},
      {"VAC308", {"-P", "MINE"}, 0x0100, 4, "MINE"},
      {"other", {}, std::nullopt, 4, std::nullopt},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.options;
    TempDir dir;
    std::string out = (dir / "x.obj").string();
    args.insert(args.end(), {"-o", out, data_path("elf/hello-stabsplus.o")});
    // Keeps settings of the calling environment from changing the results.
    for (const char *v : {"VORZAKOPT", "POSIXLY_CORRECT", "GCCLOAD"}) unsetenv(v);
    if (c.ld_type)
      setenv("VORZAKLD_TYPE", c.ld_type, 1);
    else
      unsetenv("VORZAKLD_TYPE");
    // The program name has to go in before the pointers are taken below, since a later insertion
    // would move the strings they point into.
    args.insert(args.begin(), "tarvok");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    ASSERT_EQ(run_main(static_cast<int>(argv.size()), argv.data()), 0);
    // Cleared ahead of the checks below, as a failing ASSERT there leaves the test at once and
    // would pass the setting on to later tests.
    unsetenv("VORZAKLD_TYPE");
    OmfFile f = read_object(slurp(out));
    ASSERT_EQ(f.modules.size(), 1u);
    const OmfModule &m = f.modules[0];
    EXPECT_EQ(m.tis_level, c.tis) << (c.ld_type ? c.ld_type : "unset");
    ASSERT_TRUE(m.debug_style);
    EXPECT_EQ(m.debug_style->version, c.version);
    EXPECT_EQ(m.dbgpack, c.dbgpack);
  }
}

}  // namespace
}  // namespace tarvok::test
