// The structure checks that CI runs: each fails on the fault it is for and
// passes a tree without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

// One file of a made-up source tree. The path is relative to the tree's root, and check() creates
// its parent directories, so a case can use a directory name that no real layer has.
struct File {
  const char *path;
  const char *text;
};

// One tree with the verdict expected from the script. The text in what goes into each failure
// message to tell the rows apart; message is looked for only when passes is false, so passing rows
// leave it empty.
struct Case {
  const char *what;
  std::vector<File> files;
  bool passes;
  const char *message;  // a part of standard error when it fails
};

// Writes the files into a fresh temporary directory and runs the script from the source tree with
// that directory as its one argument. The script has to finish before the return, because the
// directory lives only as long as dir.
RunResult check(const char *script, const std::vector<File> &files) {
  TempDir dir;
  for (const File &f : files) {
    std::filesystem::path p = dir / f.path;
    std::filesystem::create_directories(p.parent_path());
    write_file(p.string(), std::string(f.text));
  }
  return run_program({"bash", std::string(TARVOK_SOURCE_DIR) + "/scripts/" + script, dir.path().string()});
}

TEST(StructureChecks, IncludesOnlyGoDownTheLayers) {
  const Case cases[] = {
      {"down and within", {{"src/elf/a.cpp", "#include \"elf/a.h\"\n#include \"debug/hll.h\"\n#include \"support/view.h\"\n"},
                           {"src/driver/m.cpp", "#include \"aout/x.h\"\n#include <vector>\n"}}, true, ""},
      {"up", {{"src/support/view.h", "#pragma once\n#include \"driver/diag.h\"\n"}}, false,
       "src/support/view.h:2: includes driver/diag.h (driver is not below support)"},
      {"sideways between the front ends", {{"src/aout/lines.cpp", "#include \"elf/elflines.h\"\n"}}, false,
       "src/aout/lines.cpp:1: includes elf/elflines.h (elf is not below aout)"},
      {"the debug layer reads the DWARF reader", {{"src/debug/x.cpp", "#include \"dwarf/dwarf.h\"\n"}}, true, ""},
      {"the DWARF reader reaching up", {{"src/dwarf/x.cpp", "#include \"debug/hll.h\"\n"}}, false,
       "src/dwarf/x.cpp:1: includes debug/hll.h (debug is not below dwarf)"},
      {"the DWARF reader beside the OMF layer", {{"src/dwarf/y.cpp", "#include \"omf/omf.h\"\n"}}, false,
       "(omf is not below dwarf)"},
      {"a directory without a layer", {{"src/misc/x.cpp", "int x;\n"}}, false, "directory misc has no layer"},
      {"an include from no layer", {{"src/omf/x.cpp", "  #  include \"tools/y.h\"\n"}}, false, "which is in no layer"},
  };
  for (const Case &c : cases) {
    RunResult r = check("check-layers.sh", c.files);
    // A rejected tree must give exactly status 1, so a script that stops with some other status
    // does not count as having found the fault.
    EXPECT_TRUE(r.status_is(c.passes ? 0 : 1)) << c.what << ": " << r.describe();
    if (!c.passes) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
  }
}

// What matters is whether the variable itself can change: const char *name can be pointed
// elsewhere and is rejected, while const char *const names[] passes. The local in f() must not be
// reported, nor must b, whose own line shows no constexpr.
TEST(StructureChecks, NoMutableVariableAtNamespaceScope) {
  if (!have_program("ctags")) GTEST_SKIP() << "no ctags";
  const Case cases[] = {
      {"constants", {{"src/omf/c.cpp", "namespace t {\nconstexpr int n = 3;\nconst char *const names[] = {\"a\"};\n"
                                       "const int limit = 4;\nint f() { int local = 0; return local; }\n}\n"}},
       true, ""},
      {"constants declared over several lines",
       {{"src/omf/c.h", "namespace t {\ninline constexpr int a = 1,\n                     b = 2;\n}\n"}}, true, ""},
      {"a counter", {{"src/omf/c.cpp", "namespace t {\nint counter = 0;\n}\n"}}, false, "int counter = 0;"},
      {"a pointer to const", {{"src/omf/c.cpp", "namespace t {\nconst char *name = \"x\";\n}\n"}}, false,
       "const char *name"},
      {"in an unnamed namespace", {{"src/debug/c.cpp", "namespace {\nstd::string last;\n}\n"}}, false,
       "std::string last;"},
  };
  for (const Case &c : cases) {
    RunResult r = check("check-state.sh", c.files);
    EXPECT_TRUE(r.status_is(c.passes ? 0 : 1)) << c.what << ": " << r.describe();
    // The status alone could come from an unrelated complaint, so the text must also name the
    // expected declaration.
    if (!c.passes) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace tarvok::test
