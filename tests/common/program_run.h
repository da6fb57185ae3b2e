// The end-to-end check of a program fixture: its objects and libraries
// converted, read back (their HLL tables decoded), linked by the flat test
// linker and run; exit status
// and output must equal those of the native link recorded with the fixture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/fixture_files.h"
#include "support/flat_linker.h"
#include "support/hll_decoder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {

// Converts `input` into `out` (a name in the test's directory) and returns
// the output's bytes.
using ConvertFixture = std::function<std::vector<std::uint8_t>(const std::string &input, const std::string &out)>;

// NAME.objs and NAME.libs in `data_dir` list the inputs; NAME.status and
// NAME.stdout hold the native results.
inline void expect_runs_like_native_link(const std::string &data_dir, const std::string &name, const TempDir &dir,
                                         const ConvertFixture &convert) {
  std::vector<LinkInput> inputs;
  int n = 0;
  for (const std::string &obj : lines_of(data_dir + name + ".objs")) {
    auto bytes = convert(data_dir + obj, "m" + std::to_string(n++) + ".obj");
    OmfFile f = read_object(bytes);
    EXPECT_EQ(f.problems, std::vector<std::string>{}) << obj;
    // Its debugging information reads back consistent too.
    for (const OmfModule &m : f.modules) {
      if (std::any_of(m.segdefs.begin(), m.segdefs.end(), [](const auto &s) { return s.name == "$$SYMBOLS"; })) {
        EXPECT_EQ(decode_hll(m).problems, std::vector<std::string>{}) << obj;
      }
    }
    inputs.push_back(LinkInput{obj, bytes});
  }
  for (const std::string &lib : lines_of(data_dir + name + ".libs")) {
    auto bytes = convert(data_dir + lib, "l" + std::to_string(n++) + ".lib");
    OmfLibrary l = read_library(bytes);
    EXPECT_EQ(l.problems, std::vector<std::string>{}) << lib;
    inputs.push_back(LinkInput{lib, bytes});
  }
  LinkResult link = link_flat(inputs);
  ASSERT_TRUE(link.ok) << link.error;
  std::string exe = (dir / name).string();
  std::string err;
  ASSERT_TRUE(write_executable(exe, link.image, &err)) << err;
  RunResult run = run_program({exe});
  EXPECT_TRUE(run.status_is(std::stoi(text_of(data_dir + name + ".status")))) << run;
  EXPECT_EQ(run.out, text_of(data_dir + name + ".stdout"));
}

}  // namespace tarvok::test
