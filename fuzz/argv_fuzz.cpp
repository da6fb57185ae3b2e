// The argument vector: VORZAKOPT split into arguments, and response files
// expanded.  The input up to its first NUL is the value of VORZAKOPT, the
// rest the contents of a response file named on the command line (and
// possibly in VORZAKOPT too).  Inputs whose VORZAKOPT would name another
// response file are passed over: they would read files of this machine.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/tarvokmain.h"
#include "fuzz_support.h"

using namespace tarvok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static fuzz::MemFile response;
  fuzz::init_process();
  const auto *text = reinterpret_cast<const char *>(data);
  const void *nul = std::memchr(data, 0, size);
  std::size_t env_len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(nul) - data) : size;
  std::string env(text, env_len);
  std::size_t rest = nul ? env_len + 1 : size;
  response.assign(std::span<const std::uint8_t>(data + rest, size - rest));

  const std::string at = "@" + response.path();
  for (const Arg &a : split_options(env))
    if (!a.quoted && !a.text.empty() && a.text[0] == '@' && a.text != at) return 0;

  std::vector<std::string> args = {"tarvok", "-q", at, "input.o"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // putenv() with a buffer of our own: setenv() keeps every old value.
  static std::vector<char> env_entry;
  const std::string entry = "VORZAKOPT=" + env;
  env_entry.assign(entry.begin(), entry.end());
  env_entry.push_back('\0');
  fuzz::run_once([&](Driver &) {
    if (putenv(env_entry.data()) != 0) std::abort();
    std::vector<Arg> v = build_argument_vector(static_cast<int>(args.size()), argv.data());
    // Every argument was either given, taken from VORZAKOPT, or read from the
    // response file; the program name stays first.
    if (v.empty() || v[0].text != "tarvok") std::abort();
  });
  unsetenv("VORZAKOPT");
  return 0;
}
