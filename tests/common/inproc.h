// Runs the converter in-process on files, for tests that look at the
// records it writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/diag.h"

namespace tarvok::test {

inline std::vector<std::uint8_t> slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Warnings of the runs that are given it.
struct CapturedWarnings : WarningSink {
  std::string text;
  void write(const std::string &line) override { text += line; }
};

// tarvok ARGS..., with the environment variables that steer it unset; a
// run of its own, its warnings and clock as `hooks` say.
inline int run_tarvok_inprocess(std::vector<std::string> args, const RunHooks &hooks = {}) {
  for (const char *v : {"VORZAKOPT", "VORZAKLD_TYPE", "POSIXLY_CORRECT", "GCCLOAD", "SOURCE_DATE_EPOCH"}) unsetenv(v);
  args.insert(args.begin(), "tarvok");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run_main(static_cast<int>(args.size()), argv.data(), hooks);
}

inline std::string data_path(const std::string &rel) { return std::string(TARVOK_TEST_DATA) + "/" + rel; }

}  // namespace tarvok::test
