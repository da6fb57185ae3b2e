/*
 * Tests the process runner and the file helpers against real programs, mostly short /bin/sh
 * scripts whose exit, output and environment are known in advance. sh() passes a script to
 * run_program, and the tests examine the fields of the returned RunResult. EnvGuard changes this
 * process's environment, which the child inherits, and restores it when the test ends. The tests
 * need a POSIX system with /bin/sh, /usr/bin/env and common tools such as head and tr.
 */
#include "support/run.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

RunResult sh(const std::string &script, const std::map<std::string, std::string> &env = {},
             const std::vector<std::string> &unset = {}, const std::string &cwd = "") {
  return run_program({"/bin/sh", "-c", script}, env, unset, cwd);
}

// Sets environment variables of this process for one test and restores them after.
class EnvGuard {
 public:
  void set(const std::string &name, const std::string &value) {
    // The old value has to be saved before setenv replaces it.
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    for (const auto &[name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const std::string &name) {
    const char *v = std::getenv(name.c_str());
    // nullopt records that the variable was not set, so the destructor removes it instead of
    // leaving it empty.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RunProgram, ReportsExitStatusOrSignal) {
  struct Case {
    const char *script;
    bool exited;
    int status;
    int signal;
  } const cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 3", true, 3, 0},
      {"exit 255", true, 255, 0},
      {"kill -TERM $$", false, -1, SIGTERM},
      {"kill -KILL $$", false, -1, SIGKILL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = sh(c.script);
    EXPECT_EQ(r.exec_error, "");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.signal, c.signal);
  }
}

TEST(RunProgram, CapturesBothStreamsWithStdinEmpty) {
  // printf writes a NUL byte; `read` fails at once because standard input is /dev/null.
  RunResult r = sh("printf 'out\\000x'; printf 'err' >&2; read line; echo \"[$?]\"; exit 4");
  ASSERT_TRUE(r.status_is(4)) << r;
  // The explicit length 9 is needed because the text contains a NUL: three letters, the NUL, x,
  // [1] and the newline. The 1 is the status of the failed read.
  EXPECT_EQ(r.out, std::string("out\0x[1]\n", 9));
  EXPECT_EQ(r.err, "err");
}

TEST(RunProgram, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard error is filled first: a reader that waits for the end of standard output
  // before reading standard error would hang here.
  RunResult r = sh(
      "head -c 3000000 /dev/zero | tr '\\000' e >&2; head -c 3000000 /dev/zero | tr '\\000' o; "
      "head -c 1000 /dev/zero | tr '\\000' E >&2");
  ASSERT_TRUE(r.status_is(0)) << r;
  // Three million bytes are far more than a pipe holds by default, so the child can finish only if
  // the parent keeps reading while it runs.
  EXPECT_EQ(r.out, std::string(3000000, 'o'));
  EXPECT_EQ(r.err, std::string(3000000, 'e') + std::string(1000, 'E'));
}

TEST(RunProgram, EnvironmentOverridesUnsetAndWorkingDirectory) {
  EnvGuard env;
  env.set("TARVOK_RT_KEEP", "k");
  env.set("TARVOK_RT_DROP", "d");
  env.set("TARVOK_RT_OVER", "o");
  // ${NAME-unset} prints "unset" only for a missing variable, so a removed variable differs from
  // an empty one. The value n=1 shows that an equals sign inside a value survives.
  RunResult r = sh("echo \"${TARVOK_RT_KEEP-unset} ${TARVOK_RT_DROP-unset} ${TARVOK_RT_NEW-unset} "
                   "${TARVOK_RT_OVER-unset}\"",
                   {{"TARVOK_RT_NEW", "n=1"}, {"TARVOK_RT_OVER", "x y"}}, {"TARVOK_RT_DROP"});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.out, "k unset n=1 x y\n");

  TempDir dir;
  // Without a slash, pwd is looked up in PATH. Both -P and canonical() resolve symbolic links, so
  // the paths agree even if the temporary directory is reached through one.
  RunResult pwd = run_program({"pwd", "-P"}, {}, {}, dir.path().string());
  ASSERT_TRUE(pwd.status_is(0)) << pwd;
  EXPECT_EQ(pwd.out, std::filesystem::canonical(dir.path()).string() + "\n");

  // run_tarvok_at removes the converter's variables unless they are overridden; /usr/bin/env
  // stands in for the converter and shows what it would see.
  for (const auto &name : kTarvokEnvironment) env.set(name, "from-parent");
  RunResult e = run_tarvok_at("/usr/bin/env", {}, {{"GCCLOAD", "5"}}, {"TARVOK_RT_KEEP"});
  ASSERT_TRUE(e.status_is(0)) << e;
  // The newline in front ties the match to the start of a variable's line, so a name that merely
  // ends in the same letters does not count.
  for (const char *gone : {"VORZAKOPT=", "VORZAKLD_TYPE=", "POSIXLY_CORRECT=", "TARVOK_RT_KEEP="})
    EXPECT_EQ(e.out.find(std::string("\n") + gone), std::string::npos) << gone;
  EXPECT_NE(e.out.find("\nGCCLOAD=5\n"), std::string::npos) << e.out;
  // The override of the first run was for that child alone; this one sees the value set through
  // EnvGuard.
  EXPECT_NE(e.out.find("\nTARVOK_RT_OVER=o\n"), std::string::npos) << e.out;
}

TEST(RunProgram, StartFailuresAndTimeout) {
  // A path with a slash skips the PATH lookup, so the failure comes from execve in the child and
  // returns through the pipe. The unknown name below fails earlier, before any fork.
  RunResult missing = run_program({"/nonexistent/program"});
  EXPECT_NE(missing.exec_error.find("exec /nonexistent/program"), std::string::npos) << missing;
  EXPECT_FALSE(missing.status_is(0));
  RunResult unknown = run_program({"tarvok-no-such-program"});
  EXPECT_NE(unknown.exec_error.find("not found"), std::string::npos) << unknown;
  // The child changes directory before exec, so the error names chdir although /bin/sh exists.
  RunResult no_dir = run_program({"/bin/sh", "-c", "exit 0"}, {}, {}, "/nonexistent/dir");
  EXPECT_NE(no_dir.exec_error.find("chdir"), std::string::npos) << no_dir;
  EXPECT_FALSE(no_dir.status_is(0));

  // The shell's child `sleep` holds the pipes too: the whole process group must go.
  auto start = std::chrono::steady_clock::now();
  RunResult slow = run_program({"/bin/sh", "-c", "echo early; sleep 30; echo late"}, {}, {}, "",
                               std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.exited);
  // The kill at the deadline is recorded like any other signal, next to timed_out.
  EXPECT_EQ(slow.signal, SIGKILL);
  EXPECT_EQ(slow.out, "early\n");
  // Well below the 30 seconds of sleep, so waiting for it to end would fail here, while a slow
  // machine still has room.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(FileHelpers, RoundTripAndListing) {
  TempDir dir;
  // NUL, 0xFF and a newline would reveal text conversion or a stop at the first zero byte.
  const std::vector<std::uint8_t> bytes{0, 1, 0xFF, '\n', 0};
  write_file((dir / "b.bin").string(), bytes);
  write_file((dir / "a.txt").string(), std::string("text"));
  // Shows that the listing includes directories, not just files.
  std::filesystem::create_directory(dir / "sub");
  EXPECT_EQ(read_file((dir / "b.bin").string()), bytes);
  EXPECT_EQ(read_file((dir / "a.txt").string()), (std::vector<std::uint8_t>{'t', 'e', 'x', 't'}));
  EXPECT_EQ(list_dir(dir.path().string()), (std::vector<std::string>{"a.txt", "b.bin", "sub"}));
  EXPECT_THROW(read_file((dir / "none").string()), std::runtime_error);
  // The parent directory is missing, and write_file does not create it.
  EXPECT_THROW(write_file((dir / "no" / "such").string(), bytes), std::runtime_error);
  EXPECT_THROW(list_dir((dir / "none").string()), std::exception);
}

}  // namespace
}  // namespace tarvok::test
