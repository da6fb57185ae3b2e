// Freestanding programs assembled as a.out objects: every object converted by
// the built binary, linked by the flat test linker, and run.  Exit status and
// output must equal those of the native link recorded with the fixtures.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/program_run.h"

namespace tarvok::test {
namespace {

std::string aout_data(const std::string &name) { return std::string(TARVOK_TEST_DATA) + "/aout/" + name; }

struct Program {
  std::string name;
  std::vector<std::string> options;  // extra converter options
  std::string label;
};

// gcc -O2 describes register parameters with the descriptor 'P', which the
// stabs parser's first pass passes over: types defined only there are
// unknown when they are used, and the parser warns.  The programs built
// with stabs may therefore give warnings; the others must not.
bool may_warn(const Program &p) { return p.name == "callsg" && std::find(p.options.begin(), p.options.end(), "-s") == p.options.end(); }

std::ostream &operator<<(std::ostream &os, const Program &p) { return os << p.label; }

class AoutProgram : public ::testing::TestWithParam<Program> {};

std::vector<std::uint8_t> convert(const TempDir &dir, const std::string &input, const std::string &out,
                                  const std::vector<std::string> &options, bool may_warn) {
  std::vector<std::string> args = options;
  args.insert(args.end(), {"-o", (dir / out).string(), input});
  RunResult r = run_tarvok(args);
  EXPECT_TRUE(r.status_is(0)) << input << ": " << r;
  if (!may_warn) {
    EXPECT_EQ(r.err, "") << input;
  }
  return read_file((dir / out).string());
}

TEST_P(AoutProgram, RunsLikeItsNativeLink) {
  const Program &p = GetParam();
  TempDir dir;
  expect_runs_like_native_link(aout_data(""), p.name, dir, [&](const std::string &input, const std::string &out) {
    return convert(dir, input, out, p.options, may_warn(p));
  });
}

std::vector<Program> programs() {
  std::vector<Program> out;
  for (const char *name : {"calls", "callsg", "tables", "weak1", "weak2", "bigdata", "fsections", "cxx", "uselib",
                           "relocs"}) {
    out.push_back({name, {}, name});
    out.push_back({name, {"-b"}, std::string(name) + "_big"});  // 32-bit record forms throughout
  }
  out.push_back({"weak1", {"-j"}, "weak1_plain_weak_names"});
  out.push_back({"callsg", {"-h", "3"}, "callsg_hll3"});
  out.push_back({"callsg", {"-s"}, "callsg_stripped"});
  return out;
}

INSTANTIATE_TEST_SUITE_P(AoutFixtures, AoutProgram, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program> &info) { return info.param.label; });

}  // namespace
}  // namespace tarvok::test
