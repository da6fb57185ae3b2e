// Running a program for a test: fork and exec without a shell, standard input from
// /dev/null, standard output and standard error captured whole, a time limit.
// Plus small file helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tarvok::test {

struct RunResult {
  bool exited = false;      // ended through exit(); exit_status is valid
  int exit_status = -1;
  int signal = 0;           // the signal that ended it, or 0
  bool timed_out = false;   // killed (SIGKILL to its process group) at the time limit
  std::string exec_error;   // non-empty when the program could not be started
  std::string out, err;     // everything written to standard output / standard error

  // exited normally with this status
  bool status_is(int status) const { return exited && exit_status == status; }
  // One line for failure messages: how it ended, and the start of stderr.
  std::string describe() const;
};
std::ostream &operator<<(std::ostream &os, const RunResult &r);

constexpr std::chrono::milliseconds kDefaultRunTimeout{60000};

// argv[0] is the program; without a "/" it is looked up in the PATH that the child will
// see. The child's environment is this process's, with the variables in env_unset
// removed and then those in env_overrides set. cwd empty: this process's directory.
// The child runs in a process group of its own; at the time limit the whole group is
// killed. Never throws for the child's behaviour; throws std::runtime_error when pipes
// or fork fail.
RunResult run_program(const std::vector<std::string> &argv,
                      const std::map<std::string, std::string> &env_overrides = {},
                      const std::vector<std::string> &env_unset = {}, const std::string &cwd = "",
                      std::chrono::milliseconds timeout = kDefaultRunTimeout);

// The variables that change the converter's behaviour; run_tarvok removes them unless
// env_overrides sets them.
extern const std::vector<std::string> kTarvokEnvironment;

// Runs the converter at `binary` with `args` (argv[0] is `binary`), with the variables
// of kTarvokEnvironment unset unless overridden, plus those in env_unset.
RunResult run_tarvok_at(const std::string &binary, const std::vector<std::string> &args,
                        const std::map<std::string, std::string> &env_overrides = {},
                        const std::vector<std::string> &env_unset = {}, const std::string &cwd = "");

#ifdef TARVOK_BINARY
// The same with the binary that the build made (the executable's TARVOK_BINARY).
inline RunResult run_tarvok(const std::vector<std::string> &args,
                            const std::map<std::string, std::string> &env_overrides = {},
                            const std::vector<std::string> &env_unset = {}, const std::string &cwd = "") {
  return run_tarvok_at(TARVOK_BINARY, args, env_overrides, env_unset, cwd);
}
#endif

// Whole-file read and write; both throw std::runtime_error on failure.
std::vector<std::uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<std::uint8_t> &bytes);
void write_file(const std::string &path, const std::string &text);
// The names (not paths) of all entries of a directory, sorted; throws when it cannot
// be read.
std::vector<std::string> list_dir(const std::string &path);
// Whether `name` is found as an executable in PATH (for skipping tests that need a tool).
bool have_program(const std::string &name);

}  // namespace tarvok::test
