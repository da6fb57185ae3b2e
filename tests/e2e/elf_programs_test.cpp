// Freestanding programs built by gcc: every object converted by the built
// binary, linked by the flat test linker, and run.  Exit status and output
// must equal those of the native link recorded with the fixtures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/fixture_files.h"
#include "support/flat_linker.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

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
  std::vector<LinkInput> inputs;
  int n = 0;
  for (const std::string &obj : lines_of(elf_data(p.name + ".objs"))) {
    auto bytes = convert(dir, elf_data(obj), "m" + std::to_string(n++) + ".obj", p.options);
    OmfFile f = read_object(bytes);
    EXPECT_EQ(f.problems, std::vector<std::string>{}) << obj;
    inputs.push_back(LinkInput{obj, bytes});
  }
  for (const std::string &lib : lines_of(elf_data(p.name + ".libs"))) {
    auto bytes = convert(dir, elf_data(lib), "l" + std::to_string(n++) + ".lib", p.options);
    OmfLibrary l = read_library(bytes);
    EXPECT_EQ(l.problems, std::vector<std::string>{}) << lib;
    inputs.push_back(LinkInput{lib, bytes});
  }
  LinkResult link = link_flat(inputs);
  ASSERT_TRUE(link.ok) << link.error;
  std::string exe = (dir / p.name).string();
  std::string err;
  ASSERT_TRUE(write_executable(exe, link.image, &err)) << err;
  RunResult run = run_program({exe});
  EXPECT_TRUE(run.status_is(std::stoi(text_of(elf_data(p.name + ".status"))))) << run;
  EXPECT_EQ(run.out, text_of(elf_data(p.name + ".stdout")));
}

std::vector<Program> programs() {
  std::vector<Program> out;
  for (const char *name : {"calls", "tables", "weak1", "weak2", "bigdata", "fsections", "cxx", "uselib"}) {
    out.push_back({name, {}});
    out.push_back({name, {"-b"}});  // 32-bit record forms throughout
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ElfProgram, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program> &info) {
                           return info.param.name + (info.param.options.empty() ? "" : "_big");
                         });

}  // namespace
}  // namespace tarvok::test
