// The manual pages and the installation: the pages format without a
// warning and document every option and environment variable the program
// knows; cmake --install puts the programs and the pages where a prefix
// wants them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

const std::string man_dir = std::string(TARVOK_SOURCE_DIR) + "/man";

std::string page(const std::string &name) {
  std::vector<std::uint8_t> b = read_file(man_dir + "/" + name);
  return std::string(b.begin(), b.end());
}

// Whether the page has an entry (.B, .BI or .BR line) for the option `-c`.
bool documents_option(const std::string &text, char c) {
  const std::string o = std::string("\\-") + c;
  for (const char *macro : {".B ", ".BI ", ".BR "}) {
    for (const char *after : {"\n", " ", "\\"}) {
      if (text.find(std::string("\n") + macro + o + after) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(ManPages, FormatWithoutWarnings) {
  if (!have_program("groff")) GTEST_SKIP() << "groff is not installed";
  for (const char *name : {"tarvok.1", "tarvok-dump.1"}) {
    SCOPED_TRACE(name);
    RunResult r = run_program({"groff", "-man", "-ww", "-z", man_dir + "/" + name});
    EXPECT_TRUE(r.status_is(0)) << r;
    EXPECT_EQ(r.err, "");
  }
}

// Every letter of the option string, every option of the usage screen,
// every environment variable and every exit status has its entry.
TEST(ManPages, TarvokPageDocumentsEveryOption) {
  const std::string text = page("tarvok.1");
  const std::string optstring = "bdD:h:i:jI:m:l::o:P:p:qO:r:R:tsuvxwzZ:G:";
  std::set<char> letters;
  for (char c : optstring)
    if (c != ':') letters.insert(c);
  RunResult usage = run_tarvok({});
  ASSERT_TRUE(usage.status_is(1)) << usage;
  // The option lines of the usage screen: "  -X ...".
  std::size_t from_usage = 0;
  for (std::size_t p = 0, e; p < usage.out.size(); p = e + 1) {
    e = usage.out.find('\n', p);
    if (e == std::string::npos) e = usage.out.size();
    std::string line = usage.out.substr(p, e - p);
    if (line.size() >= 4 && line.rfind("  -", 0) == 0 && std::isalpha(static_cast<unsigned char>(line[3]))) {
      letters.insert(line[3]);
      from_usage++;
    }
  }
  EXPECT_GE(from_usage, 20u);
  for (char c : letters) EXPECT_TRUE(documents_option(text, c)) << "-" << c;
  EXPECT_TRUE(documents_option(text, 'G')) << "-G-";
  EXPECT_NE(text.find("\n.B \\-G\\-\n"), std::string::npos);
  for (const char *section : {".SH ENVIRONMENT", ".SH \"EXIT STATUS\"", ".SH \"RESPONSE FILES\"",
                              ".SH \"OUTPUT FILES\"", ".SH EXAMPLES"}) {
    EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
  }
  for (const char *var : {"VORZAKOPT", "VORZAKLD_TYPE", "GCCLOAD", "POSIXLY_CORRECT", "SOURCE_DATE_EPOCH"}) {
    EXPECT_NE(text.find(std::string("\n.TP\n.B ") + var + "\n"), std::string::npos) << var;
  }
  for (const char *status : {"0", "1", "2", "255"}) {
    EXPECT_NE(text.find(std::string("\n.TP\n.B ") + status + "\n"), std::string::npos) << status;
  }
}

TEST(ManPages, DumpPageDocumentsEveryOption) {
  const std::string text = page("tarvok-dump.1");
  RunResult help = run_program({TARVOK_DUMP_BINARY, "--help"});
  ASSERT_TRUE(help.status_is(0)) << help;
  // Every "--word" of the help text.
  std::size_t n = 0;
  for (std::size_t p = help.out.find("--"); p != std::string::npos; p = help.out.find("--", p + 2)) {
    std::size_t e = p + 2;
    while (e < help.out.size() && help.out[e] >= 'a' && help.out[e] <= 'z') e++;
    if (e == p + 2) continue;
    std::string word = help.out.substr(p + 2, e - p - 2);
    EXPECT_NE(text.find("\\-\\-" + word), std::string::npos) << "--" << word;
    n++;
  }
  EXPECT_GE(n, 3u);
}

// cmake --install under a fresh prefix: both programs in bin/, both pages
// in share/man/man1/, and the installed program runs.
TEST(Install, PutsProgramsAndManPagesUnderThePrefix) {
  TempDir dir;
  const fs::path prefix = dir / "usr" / "local";
  RunResult r = run_program({TARVOK_CMAKE, "--install", TARVOK_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_TRUE(r.status_is(0)) << r;
  for (const char *program : {"tarvok", "tarvok-dump"}) {
    fs::path p = prefix / "bin" / program;
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_NE(fs::status(p).permissions() & fs::perms::owner_exec, fs::perms::none) << p;
  }
  for (const char *name : {"tarvok.1", "tarvok-dump.1"}) {
    fs::path plain = prefix / "share" / "man" / "man1" / name;
    fs::path packed = plain.string() + ".gz";
    EXPECT_TRUE(fs::exists(plain) || fs::exists(packed)) << plain;
  }
  RunResult usage = run_tarvok_at((prefix / "bin" / "tarvok").string(), {});
  EXPECT_TRUE(usage.status_is(1)) << usage;
  EXPECT_EQ(usage.out.rfind("tarvok\n", 0), 0u);
  RunResult version = run_program({(prefix / "bin" / "tarvok-dump").string(), "--version"});
  EXPECT_TRUE(version.status_is(0)) << version;
}

}  // namespace
}  // namespace tarvok::test
