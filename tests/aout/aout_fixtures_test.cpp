// a.out objects and an archive made by gcc and the a.out assembler,
// converted by the program and read back record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/inproc.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

// status stays -1 until a run has set it, and module stays empty unless that run returned 0 and
// gave at least one module.
struct Converted {
  int status = -1;
  OmfModule module;
  std::string warnings;
};

// Runs the program in-process and reads the object back while the temporary directory still
// exists. The status is handed to the caller to check, because module means nothing after a failed
// run; problems found by the reader are reported here.
Converted convert(const std::string &input, std::vector<std::string> options = {}) {
  TempDir dir;
  std::string out = (dir / "out.obj").string();
  CapturedWarnings w;
  options.insert(options.end(), {"-o", out, input});
  Converted c;
  c.status = run_tarvok_inprocess(options, RunHooks{&w});
  c.warnings = w.text;
  if (c.status == 0) {
    OmfFile f = read_object(slurp(out));
    EXPECT_EQ(f.problems, std::vector<std::string>{}) << input;
    if (!f.modules.empty()) c.module = f.modules[0];
  }
  return c;
}

std::vector<std::string> fixture_objects() {
  std::vector<std::string> out;
  // directory_iterator does not descend, so the subdirectory is listed on its own.
  for (const char *d : {"aout", "aout/libutil"})
    for (const auto &e : fs::directory_iterator(data_path(d)))
      if (e.path().extension() == ".o") out.push_back(e.path().string());
  // The order of a directory listing is unspecified; sorting makes each run visit the objects in
  // the same order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AoutFixtureObjects, EveryOneGivesAValidModule) {
  // The empty set converts with the default options. Each object goes through all the sets, so a
  // new fixture is covered without a change here.
  const std::vector<std::vector<std::string>> option_sets = {{}, {"-s"}, {"-b"}, {"-h", "3"}, {"-z"}, {"-j", "-q"}};
  for (const std::string &obj : fixture_objects()) {
    for (const auto &options : option_sets) {
      Converted c = convert(obj, options);
      ASSERT_EQ(c.status, 0) << obj;
      // The -O2 objects with stabs describe register parameters with 'P',
      // which the stabs parser warns about (types defined only there).
      if (obj.find("-g.o") == std::string::npos) {
        EXPECT_EQ(c.warnings, "") << obj;
      }
      ASSERT_FALSE(c.module.records.empty()) << obj;
      EXPECT_EQ(c.module.records.back().type, omf::MODEND32) << obj;
    }
  }
}

TEST(AoutFixtureObjects, CommonAndWeakSymbols) {
  Converted c = convert(data_path("aout/commonweak.o"));
  ASSERT_EQ(c.status, 0);
  const OmfModule &m = c.module;
  EXPECT_EQ(m.name, "out.obj");  // no stabs: named after the output
  std::vector<std::string> ext;
  for (const OmfExtern &e : m.externs) ext.push_back(e.name);
  // The weak function is defined in this object, yet its plain name is an external; the definition
  // itself is the decorated public checked below.
  EXPECT_EQ(ext, (std::vector<std::string>{"_weak_fn", "WEAK$ZERO", "_weak_ext", "_strong_ext", "_common_1",
                                           "_common_200", "_common_74565"}));
  ASSERT_EQ(m.comdefs.size(), 3u);
  EXPECT_EQ(m.comdefs[0].length, 4u);  // raised from 1
  EXPECT_EQ(m.comdefs[1].length, 200u);
  EXPECT_EQ(m.comdefs[2].length, 74565u);
  ASSERT_EQ(m.weak_externs.size(), 1u);
  // External indexes count from 1: in the list above 3 is _weak_ext and 2 is its fallback,
  // WEAK$ZERO.
  EXPECT_EQ(m.weak_externs[0].weak, 3u);
  EXPECT_EQ(m.weak_externs[0].fallback, 2u);
  std::vector<std::string> pub;
  for (const OmfPublic &p : m.publics) pub.push_back(p.name);
  ASSERT_EQ(pub.size(), 3u);
  EXPECT_EQ(pub[0], "_use_all");
  EXPECT_EQ(pub[1], "_bss_global");
  // Only the two ends of the decorated name are fixed here. The last 8 characters carry the output
  // name, out.obj with its dot turned into an underscore.
  EXPECT_EQ(pub[2].rfind("_weak_fn$w$", 0), 0u) << pub[2];
  EXPECT_EQ(pub[2].substr(pub[2].size() - 8), "#out_obj") << pub[2];
  EXPECT_EQ(m.publics[2].offset, 0x17u);
}

TEST(AoutFixtureObjects, StabsGiveDebugSegmentsAndLineNumbers) {
  for (const char *obj : {"aout/hello-stabs.o", "aout/hello-stabsplus.o"}) {
    Converted c = convert(data_path(obj));
    ASSERT_EQ(c.status, 0) << obj;
    const OmfModule &m = c.module;
    EXPECT_EQ(m.name, "..\\elf\\src\\hello.c") << obj;
    ASSERT_TRUE(m.debug_style) << obj;
    std::vector<std::string> segs;
    for (const OmfSegdef &s : m.segdefs) segs.push_back(s.name);
    EXPECT_EQ(segs, (std::vector<std::string>{"TEXT32", "DATA32", "BSS32", "$$SYMBOLS", "$$TYPES"})) << obj;
    // The first record is read as the file-names table; the second belongs to segment 1, which is
    // TEXT32 in the list above.
    ASSERT_EQ(m.linnums.size(), 2u) << obj;
    // The file-names table names the source, prefixed with the directory
    // of the N_SO entry (-gstabs+) or the working directory (-gstabs).
    const std::vector<std::uint8_t> &files = m.linnums[0].bytes;
    ASSERT_GT(files.size(), 25u);
    // Byte 24 holds the length of the first name and its text starts at byte 25, hence the size
    // check before.
    std::string first(files.begin() + 25, files.begin() + 25 + files[24]);
    const std::string tail = "\\..\\elf\\src\\hello.c";
    if (std::string(obj) == "aout/hello-stabsplus.o") {
      EXPECT_EQ(first, "." + tail);
    } else {
      // The working directory depends on where the test runs, so only the end of the path can be
      // compared.
      EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
    }
    EXPECT_EQ(m.linnums[1].segment, 1u) << obj;
    EXPECT_EQ(m.linnums[1].fixups.size(), 2u) << obj;
  }
  // Without stabs: the symbol table alone still asks for the debug style
  // and the (empty) debug segments, but there are no line numbers.
  Converted plain = convert(data_path("aout/hello.o"));
  ASSERT_EQ(plain.status, 0);
  EXPECT_TRUE(plain.module.debug_style);
  EXPECT_TRUE(plain.module.linnums.empty());
}

TEST(AoutFixtureArchive, BecomesALibraryWithItsLongMemberNames) {
  TempDir dir;
  std::string lib = (dir / "util.lib").string();
  ASSERT_EQ(run_tarvok_inprocess({"-o", lib, data_path("aout/libutil.a")}), 0);
  OmfLibrary l = read_library(slurp(lib));
  EXPECT_EQ(l.problems, std::vector<std::string>{});
  std::vector<std::string> names;
  for (const OmfModule &m : l.modules) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mathutil.obj", "string_utilities.obj", "checksum_adler32.obj",
                                             "neverused.obj"}));
  for (const char *pub : {"_util_gcd", "_util_mod", "_str_count", "_str_reverse", "_str_digit", "_adler32",
                          "_never_used", "_never_used_data", "_str_calls", "string_utilities!"})
    EXPECT_TRUE(lib_lookup(l, pub)) << pub;
  EXPECT_FALSE(lib_lookup(l, "_digits"));  // a local symbol
  // A member name followed by "!" is an entry of the library too, and leads to the same place as a
  // public of that member.
  EXPECT_EQ(lib_lookup(l, "_adler32"), lib_lookup(l, "checksum_adler32!"));

  // -x: one object file per member, named after it.
  TempDir out;
  ASSERT_EQ(run_tarvok_inprocess({"-x", "-O", out.path().string(), data_path("aout/libutil.a")}), 0);
  // These names are expected in alphabetical order, whereas the library above keeps mathutil.obj
  // first.
  EXPECT_EQ(list_dir(out.path().string()), (std::vector<std::string>{"checksum_adler32.obj", "mathutil.obj",
                                                                      "neverused.obj", "string_utilities.obj"}));
}

}  // namespace
}  // namespace tarvok::test
