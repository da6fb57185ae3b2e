// Runs the converter in-process on files, for tests that look at the
// records it writes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/legacy.h"
#include "support/diag.h"
#include "driver/tarvokmain.h"

namespace tarvok::test {

inline std::vector<std::uint8_t> slurp(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Warnings of the runs made while it lives.
struct CapturedWarnings : WarningSink {
  std::string text;
  CapturedWarnings() { set_warning_sink(this); }
  ~CapturedWarnings() override { set_warning_sink(nullptr); }
  void write(const std::string &line) override { text += line; }
};

// tarvok ARGS..., with the environment variables that steer it unset.
inline int run_tarvok_inprocess(std::vector<std::string> args) {
  for (const char *v : {"VORZAKOPT", "VORZAKLD_TYPE", "POSIXLY_CORRECT", "GCCLOAD", "SOURCE_DATE_EPOCH"}) unsetenv(v);
  reset_program_state();
  args.insert(args.begin(), "tarvok");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = run_main(static_cast<int>(args.size()), argv.data());
  reset_program_state();
  return status;
}

inline std::string data_path(const std::string &rel) { return std::string(TARVOK_TEST_DATA) + "/" + rel; }

}  // namespace tarvok::test
