// Archives converted into OMF libraries, read back with the test reader and
// searched through the dictionary as a linker does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/program_run.h"
#include "support/image_builder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4, SHF_WRITE = 1;
constexpr std::uint8_t STB_GLOBAL = 1, STT_FUNC = 2, STT_OBJECT = 1;

// An object with `count` public functions named prefix0, prefix1, ... and
// `data_size` bytes of initialised data.
Bytes object_with_publics(const std::string &prefix, int count, std::uint32_t data_size = 4) {
  ElfBuilder b;
  int text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(static_cast<std::size_t>(count) * 4, 0xC3));
  b.add_section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, Bytes(data_size, 0x11));
  for (int i = 0; i < count; i++)
    b.add_symbol(prefix + std::to_string(i), static_cast<std::uint32_t>(i) * 4, 4, STB_GLOBAL, STT_FUNC,
                 static_cast<std::uint16_t>(text));
  return b.build();
}

std::vector<std::string> publics_of(const OmfModule &m) {
  std::vector<std::string> out;
  for (const auto &p : m.publics) out.push_back(p.name);
  return out;
}

// Every module starts on a page, every public and every module name is
// found through the dictionary at the page of the module defining it.
void check_library(const OmfLibrary &lib, std::size_t expected_modules) {
  ASSERT_EQ(lib.problems, std::vector<std::string>{});
  ASSERT_EQ(lib.modules.size(), expected_modules);
  EXPECT_EQ(lib.dictionary_offset % 512, 0u);
  for (const OmfModule &m : lib.modules) {
    EXPECT_EQ(m.offset % lib.page_size, 0u) << m.name;
    auto page = static_cast<std::uint16_t>(m.offset / lib.page_size);
    std::string stem = m.name.substr(0, m.name.find('.'));
    EXPECT_EQ(lib_lookup(lib, stem + "!"), page) << m.name;
    for (const std::string &p : publics_of(m)) EXPECT_EQ(lib_lookup(lib, p), page) << p;
  }
  EXPECT_EQ(lib_lookup(lib, "no_such_name"), std::nullopt);
}

TEST(Library, GccArchiveBecomesASearchableLibrary) {
  TempDir dir;
  std::string out = (dir / "util.lib").string();
  RunResult r = run_tarvok({"-o", out, std::string(TARVOK_TEST_DATA) + "/elf/libutil.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  OmfLibrary lib = read_library(read_file(out));
  EXPECT_EQ(lib.page_size, 16u);  // a small archive gets the smallest page
  EXPECT_EQ(lib.flags & 1, 1);
  check_library(lib, 4);
  std::set<std::string> names;
  for (const auto &m : lib.modules) names.insert(m.name);
  // Names of 16 characters and more come from the "//" table.
  EXPECT_EQ(names, (std::set<std::string>{"mathutil.obj", "string_utilities.obj", "checksum_adler32.obj",
                                          "neverused.obj"}));
}

// A program linked with a GNU ar library whose members have names of 7, 15,
// 16 and more characters, searched more than once, runs as its native link.
TEST(Library, GnuLongNamedMembersLinkAndRun) {
  TempDir dir;
  expect_runs_like_native_link(std::string(TARVOK_TEST_DATA) + "/ar/", "arlong", dir,
                               [&](const std::string &input, const std::string &out) {
                                 RunResult r = run_tarvok({"-o", (dir / out).string(), input});
                                 EXPECT_TRUE(r.status_is(0)) << input << ": " << r;
                                 EXPECT_EQ(r.err, "");
                                 return read_file((dir / out).string());
                               });
  OmfLibrary lib = read_library(read_file((dir / "l3.lib").string()));
  check_library(lib, 6);
  EXPECT_EQ(lib.modules[2].name, "exactly16chars.obj");
}

TEST(Library, HundredsOfMembersThousandsOfPublics) {
  TempDir dir;
  ArBuilder ar;
  const int members = 300, per_member = 20;
  for (int i = 0; i < members; i++)
    ar.add_bsd_member("member_number_" + std::to_string(i) + ".o", object_with_publics("f" + std::to_string(i) + "_", per_member));
  write_file((dir / "big.a").string(), ar.build());
  RunResult r = run_tarvok({"-p", "512", "-O", dir.path().string(), (dir / "big.a").string()});
  ASSERT_TRUE(r.status_is(0)) << r;
  OmfLibrary lib = read_library(read_file((dir / "big.lib").string()));
  EXPECT_EQ(lib.page_size, 512u);
  check_library(lib, members);
  std::size_t entries = all_dictionary_names(lib).size();
  EXPECT_EQ(entries, static_cast<std::size_t>(members * (per_member + 1)));
  // Long member names came through the ARFILENAMES/ table.
  EXPECT_EQ(lib.modules[299].name, "member_number_299.obj");
}

TEST(Library, PageSizeChosenFromArchiveSize) {
  TempDir dir;
  ArBuilder ar;
  ar.add_bsd_member("a.o", object_with_publics("a", 1, 3 * 1024 * 1024));
  write_file((dir / "big.a").string(), ar.build());
  RunResult r = run_tarvok({"-O", dir.path().string(), (dir / "big.a").string()});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(read_library(read_file((dir / "big.lib").string())).page_size, 128u);
}

TEST(Library, WriterLimitsAreReported) {
  TempDir dir;
  ArBuilder big;
  big.add_bsd_member("a.o", object_with_publics("a", 1, 1100 * 1024));
  big.add_bsd_member("b.o", object_with_publics("b", 1));
  write_file((dir / "big.a").string(), big.build());
  ArBuilder dup;
  dup.add_bsd_member("x.o", object_with_publics("same", 1));
  dup.add_bsd_member("y.o", object_with_publics("same", 1));
  write_file((dir / "dup.a").string(), dup.build());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-p", "16", "-o", "big.lib", "big.a"}, "big.lib: Library too big -- increase page size"},
      {{"-o", "dup.lib", "dup.a"}, "dup.lib: Symbol multiply defined: same0"},
  };
  for (const auto &c : cases) {
    RunResult r = run_tarvok(c.args, {}, {}, dir.path().string());
    EXPECT_TRUE(r.status_is(2)) << r;
    EXPECT_EQ(r.err, "tarvok: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(dir / c.args[c.args.size() - 2])) << c.message;
  }
  // The same modules fit with a larger page.
  RunResult r = run_tarvok({"-p", "64", "-o", (dir / "big.lib").string(), (dir / "big.a").string()});
  EXPECT_TRUE(r.status_is(0)) << r;
}

// A library is there whole or not at all: a failing member leaves none,
// and what stood under the name before stays as it was.
TEST(Library, FailingMemberIsNamedAndLeavesNoLibrary) {
  TempDir dir;
  Bytes bad = object_with_publics("b", 1);
  store_u16(bad, 18, 62);  // not i386
  ArBuilder ar;
  ar.add_bsd_member("good.o", object_with_publics("g", 2));
  ar.add_bsd_member("bad.o", bad);
  write_file((dir / "mixed.a").string(), ar.build());
  const std::string message =
      "tarvok: mixed.a(bad.o): Not an I386 object file: it is an x86-64 object (ELF machine 62, the x32 ABI); "
      "compile with -m32\n";
  RunResult r = run_tarvok({"mixed.a"}, {}, {}, dir.path().string());
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_EQ(r.err, message);
  EXPECT_FALSE(fs::exists(dir / "mixed.lib"));

  ArBuilder good;
  good.add_bsd_member("good.o", object_with_publics("g", 2));
  write_file((dir / "good.a").string(), good.build());
  ASSERT_TRUE(run_tarvok({"-o", "mixed.lib", "good.a"}, {}, {}, dir.path().string()).status_is(0));
  const Bytes before = read_file((dir / "mixed.lib").string());
  r = run_tarvok({"mixed.a"}, {}, {}, dir.path().string());
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_EQ(r.err, message);
  EXPECT_EQ(read_file((dir / "mixed.lib").string()), before);
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"good.a", "mixed.a", "mixed.lib"}));
}

TEST(Library, MembersThatAreNoObjectsAreSkipped) {
  TempDir dir;
  ArBuilder ar;
  ar.add_bsd_symdef();
  ar.add_bsd_member("one.o", object_with_publics("one", 1));
  ar.add_bsd_member("notes.txt", to_bytes("plain text\n"));
  ar.add_bsd_member("two.o", object_with_publics("two", 1));
  write_file((dir / "m.a").string(), ar.build());
  RunResult r = run_tarvok({"-q", "-o", (dir / "m.lib").string(), (dir / "m.a").string()});
  ASSERT_TRUE(r.status_is(0)) << r;
  OmfLibrary lib = read_library(read_file((dir / "m.lib").string()));
  check_library(lib, 2);
}

// "DosWrite DOSCALLS.282", "greet MYDLL.Greet": an import as its .stabs
// string writes it (an empty entry name is written as such).
std::string describe(const OmfImpdef &i) {
  return i.internal_name + " " + i.module_name + "." + (i.by_ordinal ? std::to_string(i.ordinal) : i.entry_name);
}

std::vector<std::string> describe_all(const std::vector<OmfImpdef> &imports) {
  std::vector<std::string> out;
  for (const OmfImpdef &i : imports) out.push_back(describe(i));
  return out;
}

// The import library of docs/imports.md, assembled and archived by the a.out
// binutils (tests/data/aout/src/imports): each import-definition module and
// the import-table module become a library module of one IMPDEF comment that
// the dictionary finds under the imported name; the ordinary module keeps
// its code, its IMPDEF and its EXPDEF.
TEST(Library, AoutImportLibraryFromTheAssembler) {
  TempDir dir;
  std::string out = (dir / "imp.lib").string();
  RunResult r = run_tarvok({"-o", out, std::string(TARVOK_TEST_DATA) + "/aout/libimp.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "");
  OmfLibrary lib = read_library(read_file(out));
  ASSERT_EQ(lib.problems, std::vector<std::string>{});
  struct Import {
    std::string module, name, import;
  };
  const Import imports[] = {
      {"doswrite.obj", "DosWrite", "DosWrite DOSCALLS.282"},
      {"greet.obj", "greet", "greet MYDLL.Greet"},
      {"farewell.obj", "Farewell", "Farewell MYDLL."},  // entry name = internal name: written empty
      {"dosbeep.obj", "DosBeep", "DosBeep DOSCALLS.286"},  // from the import table
  };
  ASSERT_EQ(lib.modules.size(), std::size(imports) + 1);
  for (std::size_t i = 0; i < std::size(imports); ++i) {
    const Import &c = imports[i];
    const OmfModule &m = lib.modules[i];
    EXPECT_EQ(m.name, c.module);
    EXPECT_EQ(describe_all(m.impdefs), std::vector<std::string>{c.import}) << c.module;
    EXPECT_TRUE(m.segdefs.empty() && m.externs.empty() && m.publics.empty()) << c.module;
    auto page = static_cast<std::uint16_t>(m.offset / lib.page_size);
    EXPECT_EQ(lib_lookup(lib, c.name), page) << c.name;
    // An import module is found by its import alone, not by its name.
    EXPECT_EQ(lib_lookup(lib, c.module.substr(0, c.module.find('.')) + "!"), std::nullopt) << c.module;
  }
  const OmfModule &say = lib.modules.back();
  EXPECT_EQ(say.name, "say.obj");
  EXPECT_EQ(describe_all(say.impdefs), std::vector<std::string>{"DosWrite DOSCALLS.282"});
  ASSERT_EQ(say.expdefs.size(), 1u);
  EXPECT_EQ(say.expdefs[0].flags, 0x80);  // by ordinal
  EXPECT_EQ(say.expdefs[0].exported_name, "Say");
  EXPECT_EQ(say.expdefs[0].internal_name, "_say");
  EXPECT_EQ(say.expdefs[0].ordinal, 1);
  ASSERT_EQ(say.externs.size(), 1u);
  EXPECT_EQ(say.externs[0].name, "DosWrite");
  EXPECT_EQ(publics_of(say), std::vector<std::string>{"_say"});
  auto page = static_cast<std::uint16_t>(say.offset / lib.page_size);
  EXPECT_EQ(lib_lookup(lib, "_say"), page);
  EXPECT_EQ(lib_lookup(lib, "say!"), page);
}

// With -x no library is written, so the import modules are converted as
// ordinary modules: the definition modules keep their import as an IMPDEF
// comment, the import-table module is its code and its table.
TEST(Library, AoutImportModulesExtractedAreOrdinaryModules) {
  TempDir dir;
  RunResult r = run_tarvok({"-x", "-O", dir.path().string(), std::string(TARVOK_TEST_DATA) + "/aout/libimp.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  const std::pair<const char *, std::vector<std::string>> cases[] = {
      {"doswrite.obj", {"DosWrite DOSCALLS.282"}},
      {"greet.obj", {"greet MYDLL.Greet"}},
      {"farewell.obj", {"Farewell MYDLL."}},
      {"dosbeep.obj", {}},
  };
  for (const auto &[name, want] : cases) {
    OmfFile f = read_object(read_file((dir / name).string()));
    ASSERT_EQ(f.problems, std::vector<std::string>{}) << name;
    ASSERT_EQ(f.modules.size(), 1u) << name;
    const OmfModule &m = f.modules[0];
    EXPECT_EQ(describe_all(m.impdefs), want) << name;
    EXPECT_FALSE(m.segdefs.empty()) << name;
  }
  OmfFile beep = read_object(read_file((dir / "dosbeep.obj").string()));
  EXPECT_EQ(publics_of(beep.modules.at(0)), std::vector<std::string>{"DosBeep"});
}

}  // namespace
}  // namespace tarvok::test
