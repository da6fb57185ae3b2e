// Archives written by GNU ar (tests/data/ar): long names through the "//"
// table, the symbol tables, thin archives, damaged long names, members of
// the same name extracted with -x, and member names that carry a path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "elf/elfdefs.h"
#include "support/image_builder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

std::string ar_data(const std::string &name) { return std::string(TARVOK_TEST_DATA) + "/ar/" + name; }

class GnuArchive : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string &name) const { return (dir / name).string(); }
  RunResult run(const std::vector<std::string> &args) const { return run_tarvok(args, {}, {}, dir.path().string()); }
  // Every file below the test directory, relative to it.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The header offset of the member whose name field, without its trailing
// blanks, is `field` (walking the headers as ar lays them out).
std::size_t header_of(const Bytes &ar, const std::string &field) {
  std::size_t pos = 8;
  while (pos + 60 <= ar.size()) {
    std::string name(ar.begin() + static_cast<long>(pos), ar.begin() + static_cast<long>(pos) + 16);
    name.erase(name.find_last_not_of(' ') + 1);
    if (name == field) return pos;
    std::size_t size = std::stoul(std::string(ar.begin() + static_cast<long>(pos) + 48, ar.begin() + static_cast<long>(pos) + 58));
    pos += 60 + size + (size & 1);
  }
  throw std::runtime_error("no member " + field);
}

void set_name_field(Bytes &ar, std::size_t header, const std::string &field) {
  std::string padded = field + std::string(16 - field.size(), ' ');
  std::copy(padded.begin(), padded.end(), ar.begin() + static_cast<long>(header));
}

std::vector<std::string> module_names(const OmfLibrary &lib) {
  std::vector<std::string> out;
  for (const auto &m : lib.modules) out.push_back(m.name);
  return out;
}

std::vector<std::string> publics_of(const std::string &obj) {
  OmfFile f = read_object(read_file(obj));
  EXPECT_EQ(f.problems, std::vector<std::string>{}) << obj;
  std::vector<std::string> out;
  for (const auto &m : f.modules)
    for (const auto &p : m.publics) out.push_back(p.name);
  return out;
}

const std::vector<std::string> libnames_members = {
    "short",  // "short.o/"
    "exactly15char",  // "exactly15char.o/": fills the header field
    "exactly16chars",  // the shortest name in "//"
    "a_rather_long_member_name", "later_member_long_name", "unused_member_with_long_name"};

// Library modules and extracted files are named after the whole member
// names, however long; the "/" symbol table and the "//" table make no
// module and no message.
TEST_F(GnuArchive, LongNamesNameModulesAndExtractedFiles) {
  fs::create_directories(dir / "lib");
  fs::create_directories(dir / "x");
  RunResult r = run({"-O", "lib", ar_data("libnames.a")});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "");
  OmfLibrary lib = read_library(read_file(path("lib/libnames.lib")));
  EXPECT_EQ(lib.problems, std::vector<std::string>{});
  std::vector<std::string> expected;
  for (const auto &m : libnames_members) expected.push_back(m + ".obj");
  EXPECT_EQ(module_names(lib), expected);

  r = run({"-x", "-O", "x", "-r", "x.rsp", ar_data("libnames.a")});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "");
  std::string rsp;
  std::vector<std::string> made;
  for (const auto &m : libnames_members) {
    rsp += (rsp.empty() ? "" : " &\n") + std::string("+ x\\") + m + ".obj";
    made.push_back("x/" + m + ".obj");
  }
  EXPECT_EQ(read_file(path("x.rsp")), to_bytes(rsp + "\n"));
  // Each file holds its own member.
  EXPECT_EQ(publics_of(path("x/exactly15char.obj")), std::vector<std::string>{"fifteen_value"});
  EXPECT_EQ(publics_of(path("x/exactly16chars.obj")), std::vector<std::string>{"sixteen_value"});
  EXPECT_EQ(publics_of(path("x/unused_member_with_long_name.obj")), std::vector<std::string>{"unused_value"});
  std::vector<std::string> all = files();
  for (const auto &f : made) EXPECT_TRUE(std::count(all.begin(), all.end(), f)) << f;
  EXPECT_EQ(all.size(), made.size() + 2);  // and x.rsp and lib/libnames.lib
}

// GNU ar's 64-bit symbol table "/SYM64/" is skipped like "/", silently.
TEST_F(GnuArchive, SymbolTablesAreSkipped) {
  Bytes ar = read_file(ar_data("libnames.a"));
  set_name_field(ar, header_of(ar, "/"), "/SYM64/");
  write_file(path("sym64.a"), ar);
  RunResult r = run({"sym64.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "");
  OmfLibrary lib = read_library(read_file(path("sym64.lib")));
  EXPECT_EQ(lib.problems, std::vector<std::string>{});
  EXPECT_EQ(lib.modules.size(), libnames_members.size());
}

// A thin archive holds no members, only the names of their files: it is
// refused before any output is made.
TEST_F(GnuArchive, ThinArchivesAreRefused) {
  fs::copy_file(ar_data("thin.a"), dir / "thin.a");
  for (const std::vector<std::string> &args : {std::vector<std::string>{"thin.a"}, {"-x", "thin.a"},
                                               {"-o", "t.lib", "thin.a"}, {"-x", "-O", "out", "thin.a"}}) {
    RunResult r = run(args);
    EXPECT_TRUE(r.status_is(2)) << r;
    EXPECT_EQ(r.err, "tarvok: Thin archive `thin.a' not supported\n");
    EXPECT_EQ(files(), std::vector<std::string>{"thin.a"});
  }
}

// A damaged long name is an error that names the archive and the member's
// reference; nothing is extracted for it.
TEST_F(GnuArchive, DamagedLongNamesAreErrors) {
  const Bytes real = read_file(ar_data("libnames.a"));
  const std::size_t first_long = header_of(real, "/0");  // exactly16chars.o
  const std::size_t table = header_of(real, "//") + 60;
  auto patched = [&](const std::string &file, auto edit) {
    Bytes b = real;
    edit(b);
    write_file(path(file), b);
  };
  patched("past.a", [&](Bytes &b) { set_name_field(b, first_long, "/4000"); });
  patched("inside.a", [&](Bytes &b) { set_name_field(b, first_long, "/3"); });
  patched("unterminated.a", [&](Bytes &b) {
    ASSERT_EQ(std::string(b.begin() + static_cast<long>(table), b.begin() + static_cast<long>(table) + 18),
              "exactly16chars.o/\n");
    b[table + 16] = 'x';
  });
  Bytes obj = read_file(ar_data("libnames/short.o"));
  auto built = [&](const std::string &file, const std::string &names, const std::string &ref) {
    ArBuilder ar;
    if (!names.empty()) ar.add_member("//", to_bytes(names));
    ar.add_member(ref, obj);
    write_file(path(file), ar.build());
  };
  built("notable.a", "", "/0");
  built("empty.a", "/\n", "/0");
  built("nul.a", std::string("ab\0c.o/\n", 8), "/0");
  built("lastcut.a", "first_long_name.o/\nsecond_long_name.o", "/19");
  built("toolong.a", std::string(4097, 'n') + "/\n", "/0");
  built("wide.a", "a_long_member_name.o/\n", "/123456789012345");  // all 16 characters
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {"past.a", "past.a(/4000): long name offset past the end of the `//' member"},
      {"inside.a", "inside.a(/3): long name offset not at the start of a name in the `//' member"},
      {"unterminated.a", "unterminated.a(/0): long name not terminated by `/' in the `//' member"},
      {"notable.a", "notable.a(/0): long name without a `//' member before it"},
      {"empty.a", "empty.a(/0): empty long name in the `//' member"},
      {"nul.a", "nul.a(/0): long name not terminated by `/' in the `//' member"},
      {"lastcut.a", "lastcut.a(/19): long name not terminated by `/' in the `//' member"},
      {"toolong.a", "toolong.a(/0): long name longer than 4096 characters"},
      {"wide.a", "wide.a(/123456789012345): long name offset past the end of the `//' member"},
  };
  fs::create_directories(dir / "out");
  for (const auto &c : cases) {
    RunResult r = run({"-x", "-O", "out", c.input});
    EXPECT_TRUE(r.status_is(2)) << c.input << " " << r;
    EXPECT_EQ(r.err, "tarvok: " + c.message + "\n");
    RunResult lib = run({"-o", "out.lib", c.input});
    EXPECT_TRUE(lib.status_is(2)) << c.input << " " << lib;
    EXPECT_EQ(lib.err, r.err);
  }
  // The real archives fail at their first long name, behind the two short ones.
  EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"exactly15char.obj", "short.obj"}));
  // The last name may end the table without its line end, and a name may
  // have 4096 characters.
  struct Good {
    std::string input, names, module;
  };
  const Good good[] = {
      {"lastok.a", "first_long_name.o/\nsecond_long_name.o/", "second_long_name.obj"},
      {"longest.a", "first_long_name.o/\n" + std::string(4092, 'd') + "/x.o/\n", "x.obj"},
  };
  for (const auto &g : good) {
    built(g.input, g.names, "/19");
    RunResult r = run({"-o", "ok.lib", g.input});
    EXPECT_TRUE(r.status_is(0)) << g.input << " " << r;
    EXPECT_EQ(module_names(read_library(read_file(path("ok.lib")))), std::vector<std::string>{g.module});
  }
}

// With -x the first member of a name keeps it; a later one whose name is
// taken, without regard to case, gets the first free "-2", "-3", ...; the
// response file names the files written. In a library the modules keep
// their names.
TEST_F(GnuArchive, MembersOfTheSameNameAreExtractedToDifferentFiles) {
  fs::create_directories(dir / "out");
  RunResult r = run({"-x", "-O", "out", "-r", "out.rsp", ar_data("dup.a")});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"dup.obj", "dup_one"}, {"dup-2.obj", "dup_minus_two"}, {"dup-3.obj", "dup_two"}, {"DUP-4.obj", "dup_upper"}};
  std::string rsp;
  for (const auto &[file, pub] : expected) {
    EXPECT_EQ(publics_of(path("out/" + file)), std::vector<std::string>{pub}) << file;
    rsp += (rsp.empty() ? "" : " &\n") + std::string("+ out\\") + file;
  }
  EXPECT_EQ(list_dir(path("out")), (std::vector<std::string>{"DUP-4.obj", "dup-2.obj", "dup-3.obj", "dup.obj"}));
  EXPECT_EQ(read_file(path("out.rsp")), to_bytes(rsp + "\n"));

  r = run({"-o", "dup.lib", ar_data("dup.a")});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(module_names(read_library(read_file(path("dup.lib")))),
            (std::vector<std::string>{"dup.obj", "dup-2.obj", "dup.obj", "DUP.obj"}));

  // A name with its suffix must still fit into 260 characters with the
  // directory.
  ArBuilder ar;
  Bytes obj = read_file(ar_data("libnames/short.o"));
  const std::string base(100, 'm'), outdir(153, 'o');
  ar.add_gnu_member(base + ".o", obj);
  ar.add_gnu_member(base + ".o", obj);
  write_file(path("long.a"), ar.build());
  fs::create_directories(dir / outdir);
  r = run({"-x", "-O", outdir, "long.a"});
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_EQ(r.err, "tarvok: File name `" + base + "-2' too long\n");
  EXPECT_EQ(list_dir(path(outdir)), std::vector<std::string>{base + ".obj"});
}

// Member names with directories, relative or absolute, lose them: the
// output stays in the -O directory.
TEST_F(GnuArchive, MemberNamesWithPathsStayInTheOutputDirectory) {
  fs::create_directories(dir / "work" / "out");
  Bytes obj = read_file(ar_data("libnames/short.o"));
  ArBuilder ar;
  ar.add_gnu_member("/etc/abs.o", obj);
  ar.add_gnu_member("/usr/lib/../../a_long_absolute_name.o", obj);
  ar.add_gnu_member("..\\..\\back.o", obj);
  ar.add_bsd_member("../../bsd_long_relative_name.o", obj);
  write_file(path("work/abs.a"), ar.build());
  fs::copy_file(ar_data("esc.a"), dir / "work" / "esc.a");
  for (const char *input : {"esc.a", "abs.a"}) {
    RunResult r = run_tarvok({"-x", "-O", "out", input}, {}, {}, path("work"));
    ASSERT_TRUE(r.status_is(0)) << input << " " << r;
    r = run_tarvok({"-x", input}, {}, {}, path("work"));
    ASSERT_TRUE(r.status_is(0)) << input << " " << r;
  }
  EXPECT_EQ(files(), (std::vector<std::string>{
                         "work/a_long_absolute_name.obj", "work/abs.a", "work/abs.obj", "work/back.obj",
                         "work/bsd_long_relative_name.obj", "work/esc.a", "work/member_named_with_a_path.obj",
                         "work/out/a_long_absolute_name.obj", "work/out/abs.obj", "work/out/back.obj",
                         "work/out/bsd_long_relative_name.obj", "work/out/member_named_with_a_path.obj",
                         "work/out/up.obj", "work/up.obj"}));
  RunResult r = run_tarvok({"-o", "esc.lib", "esc.a"}, {}, {}, path("work"));
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(module_names(read_library(read_file(path("work/esc.lib")))),
            (std::vector<std::string>{"member_named_with_a_path.obj", "up.obj"}));
}

// Member names too long for an OMF name become library modules all the same:
// 255 characters ending in a hash of the whole name and ".obj", with a
// warning, so that two names that differ only near their ends stay apart
// and each module is found by its name.
TEST_F(GnuArchive, OverlongMemberNamesAreShortenedWithAHash) {
  // The last two differ only behind the 255 characters that a base name keeps.
  const std::string common(270, 'n');
  const std::vector<std::string> bases = {std::string(251, 'f'), std::string(252, 'g'), common + "_one",
                                          common + "_two"};
  ArBuilder ar;
  int n = 0;
  for (const auto &b : bases) {
    ElfBuilder e;
    int text = e.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, from_hex("c3"));
    e.add_symbol("f" + std::to_string(n++), 0, 1, SYMB_GLOBAL, SYMT_FUNC, static_cast<std::uint16_t>(text));
    ar.add_gnu_member(b + ".o", e.build());
  }
  write_file(path("long.a"), ar.build());
  RunResult r = run({"long.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  // One warning for each name that did not fit.
  for (std::size_t i = 1; i < bases.size(); i++)
    EXPECT_NE(r.err.find("tarvok warning: Module name truncated to 255 characters (from " +
                         std::to_string(std::min<std::size_t>(bases[i].size(), 255) + 4) + ") for `long.a(" +
                         bases[i] + ".o)'\n"),
              std::string::npos)
        << bases[i];
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  OmfLibrary lib = read_library(read_file(path("long.lib")));
  EXPECT_EQ(lib.problems, std::vector<std::string>{});
  std::vector<std::string> names = module_names(lib);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], bases[0] + ".obj");
  std::set<std::string> stems;
  for (std::size_t i = 1; i < names.size(); i++) {
    EXPECT_EQ(names[i].size(), 255u) << names[i];
    EXPECT_EQ(names[i].substr(names[i].size() - 4), ".obj");
    EXPECT_EQ(names[i].substr(0, 200), bases[i].substr(0, 200));
    EXPECT_NE(names[i].find("!_"), std::string::npos) << names[i];
    stems.insert(names[i].substr(0, names[i].size() - 4));
  }
  EXPECT_EQ(stems.size(), 3u);
  // Every module is in the dictionary under its name.
  std::set<std::string> dictionary;
  for (const auto &e : all_dictionary_names(lib)) dictionary.insert(e.name);
  for (const auto &stem : stems) EXPECT_TRUE(dictionary.count(stem + "!")) << stem;
}

}  // namespace
}  // namespace tarvok::test
