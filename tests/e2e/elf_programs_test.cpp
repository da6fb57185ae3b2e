// Freestanding programs built by gcc: every object converted by the built
// binary, linked by the flat test linker, and run.  Exit status and output
// must equal those of the native link recorded with the fixtures.
#include <gtest/gtest.h>

#include <algorithm>


#include "common/program_run.h"

namespace tarvok::test {
namespace {

std::string elf_data(const std::string &name) { return std::string(TARVOK_TEST_DATA) + "/elf/" + name; }

struct Program {
  std::string name;
  std::vector<std::string> options;  // extra converter options
};

std::ostream &operator<<(std::ostream &os, const Program &p) {
  os << p.name;
  for (const auto &o : p.options) os << " " << o;
  return os;
}

class ElfProgram : public ::testing::TestWithParam<Program> {};

// Converts one input with the binary; returns the output's bytes.
std::vector<std::uint8_t> convert(const TempDir &dir, const std::string &input, const std::string &out,
                                  const std::vector<std::string> &options) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-o", (dir / out).string(), input});
  RunResult r = run_tarvok(args);
  EXPECT_TRUE(r.status_is(0)) << input << ": " << r;
  return read_file((dir / out).string());
}

TEST_P(ElfProgram, RunsLikeItsNativeLink) {
  const Program &p = GetParam();
  TempDir dir;
  expect_runs_like_native_link(elf_data(""), p.name, dir, [&](const std::string &input, const std::string &out) {
    return convert(dir, input, out, p.options);
  });
}

std::vector<Program> programs() {
  std::vector<Program> out;
  for (const char *name : {"calls", "tables", "weak1", "weak2", "bigdata", "fsections", "cxx", "uselib", "relocs", "ctors",
                           "ctorlib", "comdat", "longname", "calls-dwarf", "cxx-dwarf", "names-dwarf",
                           "nested-dwarf", "frames-dwarf"}) {
    out.push_back({name, {}});
    out.push_back({name, {"-b"}});  // 32-bit record forms throughout
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfProgram, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program> &info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + (info.param.options.empty() ? "" : "_big");
                         });

}  // namespace
}  // namespace tarvok::test
