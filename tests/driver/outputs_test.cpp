// What a run leaves under its output names: a finished file or what stood
// there before, never half of one; no output that overwrites an input.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/image_builder.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

const std::string data_dir = TARVOK_TEST_DATA;
const std::string sample = data_dir + "/../../examples/hello.o";

class Outputs : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string &name) const { return (dir / name).string(); }
  void object(const std::string &name, const std::string &from = sample) const {
    fs::create_directories((dir / name).parent_path());
    fs::copy_file(from, dir / name, fs::copy_options::overwrite_existing);
  }
  RunResult run(const std::vector<std::string> &args) const { return run_tarvok(args, {}, {}, dir.path().string()); }
  // Every file below the directory, with its contents.
  std::map<std::string, Bytes> snapshot() const {
    std::map<std::string, Bytes> out;
    for (const auto &e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) out[fs::relative(e.path(), dir.path()).string()] = read_file(e.path().string());
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &[name, bytes] : snapshot()) out.push_back(name);
    return out;
  }
};

Bytes not_i386() {
  Bytes b = read_file(sample);
  store_u16(b, 18, 62);
  return b;
}

// An output that is an input, by its name, through a link, or by the name
// an input or an archive member gives: refused before anything is
// written, naming both; every file stays as it was.
TEST_F(Outputs, NoOutputOverwritesAnInput) {
  object("a.o");
  object("b.o");
  object("sub/c.o");
  fs::create_symlink("a.o", dir / "link.o");
  fs::create_hard_link(dir / "a.o", dir / "hard.o");
  object("c.obj");  // an object named like an output
  ArBuilder ar;
  ar.add_gnu_member("arch.o", read_file(sample));
  Bytes archive = ar.build();
  write_file(path("arch.obj"), archive);  // an archive whose member's output takes its name
  write_file(path("lib.a"), archive);
  fs::create_symlink("lib.a", dir / "lib.lib");

  struct Case {
    std::vector<std::string> args;
    std::string output, input;
  };
  const Case cases[] = {
      {{"-o", "a.o", "a.o"}, "a.o", "a.o"},
      {{"-o", "link.o", "a.o"}, "link.o", "a.o"},
      {{"-o", "hard.o", "a.o"}, "hard.o", "a.o"},
      {{"-o", "./sub/../a.o", "a.o"}, "./sub/../a.o", "a.o"},
      {{"-r", "b.o", "a.o", "b.o"}, "b.o", "b.o"},
      {{"a.o", "c.o", "c.obj"}, "c.obj", "c.obj"},
      {{"-O", ".", "sub/c.o", "c.obj"}, "./c.obj", "c.obj"},
      {{"lib.a"}, "lib.lib", "lib.a"},
      {{"-x", "-O", ".", "arch.obj"}, "./arch.obj", "arch.obj"},
  };
  object("c.o");
  const auto before = snapshot();
  for (const Case &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += "[" + a + "]";
    RunResult r = run(c.args);
    EXPECT_TRUE(r.status_is(2)) << shown << " " << r;
    EXPECT_EQ(r.err, "tarvok: Output file `" + c.output + "' would overwrite the input file `" + c.input +
                         "'; choose another output name\n")
        << shown;
    EXPECT_EQ(snapshot(), before) << shown;
  }
  // The same names are fine when they are no input.
  EXPECT_TRUE(run({"-o", "new.obj", "a.o"}).status_is(0));
}

// A failing input ends the run: what the inputs before it gave stays (each
// output complete), the failing one leaves nothing, and neither does the
// response file, so that a rule whose target it is runs again.  An output
// that existed is left as it was.
TEST_F(Outputs, AFailureKeepsFinishedOutputsAndNoHalfOnes) {
  object("a.o");
  write_file(path("bad.o"), not_i386());
  ArBuilder ar;
  ar.add_gnu_member("one.o", read_file(sample));
  ar.add_gnu_member("two.o", not_i386());
  ar.add_gnu_member("three.o", read_file(sample));
  write_file(path("lib.a"), ar.build());
  fs::create_directories(dir / "x");
  write_file(path("bad.obj"), to_bytes("an older bad.obj"));
  write_file(path("old.rsp"), to_bytes("+ earlier\n"));

  RunResult r = run({"-r", "old.rsp", "a.o", "bad.o"});
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_TRUE(fs::is_regular_file(dir / "a.obj"));
  EXPECT_EQ(read_file(path("bad.obj")), to_bytes("an older bad.obj"));
  EXPECT_EQ(read_file(path("old.rsp")), to_bytes("+ earlier\n"));

  r = run({"-x", "-O", "x", "-r", "x.rsp", "lib.a"});
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_NE(r.err.find("lib.a(two.o): Not an I386 object file"), std::string::npos) << r;
  EXPECT_EQ(names(), (std::vector<std::string>{"a.o", "a.obj", "bad.o", "bad.obj", "lib.a", "old.rsp", "x/one.obj"}));
  // The member that was converted is whole: a fresh run makes the same file.
  const Bytes one = read_file(path("x/one.obj"));
  ArBuilder good;
  good.add_gnu_member("one.o", read_file(sample));
  write_file(path("good.a"), good.build());
  fs::remove(dir / "x/one.obj");
  ASSERT_TRUE(run({"-x", "-O", "x", "good.a"}).status_is(0));
  EXPECT_EQ(read_file(path("x/one.obj")), one);
}

// A conversion stopped by a signal half way leaves the library that was
// there before, byte for byte, and no temporary.
TEST_F(Outputs, AStoppedConversionLeavesTheEarlierLibrary) {
  // Enough members that the run is still writing when the signal comes.
  ArBuilder big;
  const Bytes member = read_file(data_dir + "/elf/big-data.o");
  for (int i = 0; i < 400; i++) big.add_gnu_member("m" + std::to_string(i) + ".o", member);
  write_file(path("big.a"), big.build());
  ArBuilder small;
  small.add_gnu_member("m.o", read_file(sample));
  write_file(path("small.a"), small.build());
  ASSERT_TRUE(run({"-o", "big.lib", "small.a"}).status_is(0));
  const Bytes before = read_file(path("big.lib"));

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // The test runner may ignore the signal; the run must not inherit that.
      signal(sig, SIG_DFL);
      execl(TARVOK_BINARY, TARVOK_BINARY, "big.a", static_cast<char *>(nullptr));
      _exit(127);
    }
    // Wait until the library is being written, then stop the run.
    bool writing = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!writing && std::chrono::steady_clock::now() < deadline) {
      for (const auto &e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("big.lib.tmp", 0) == 0 && e.file_size() > 100000) writing = true;
      if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(writing) << "the run never wrote its temporary";
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run finished before the signal came: status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(read_file(path("big.lib")), before);
    EXPECT_EQ(names(), (std::vector<std::string>{"big.a", "big.lib", "small.a"}));
  }
}

// An output over a file that was there replaces it whole, with the mode a
// new file gets; through a symbolic link the file it leads to is replaced
// and the link stays.  A failing run leaves both as they were.
TEST_F(Outputs, AFinishedOutputReplacesWhatWasThere) {
  object("a.o");
  write_file(path("target.obj"), to_bytes("the link's target"));
  fs::create_symlink("target.obj", dir / "via.obj");
  write_file(path("old.obj"), to_bytes("old contents"));
  ASSERT_TRUE(run({"-o", "ref.obj", "a.o"}).status_is(0));
  const Bytes ref = read_file(path("ref.obj"));
  for (const char *out : {"old.obj", "via.obj"}) {
    RunResult r = run({"-o", out, "a.o"});
    ASSERT_TRUE(r.status_is(0)) << r;
    EXPECT_EQ(read_file(path(out)), ref) << out;
  }
  EXPECT_TRUE(fs::is_symlink(dir / "via.obj"));
  EXPECT_EQ(read_file(path("target.obj")), ref);
  write_file(path("target.obj"), to_bytes("the link's target"));
  write_file(path("bad.o"), not_i386());
  EXPECT_TRUE(run({"-o", "via.obj", "bad.o"}).status_is(2));
  EXPECT_TRUE(run({"-o", "old.obj", "bad.o"}).status_is(2));
  EXPECT_TRUE(fs::is_symlink(dir / "via.obj"));
  EXPECT_EQ(read_file(path("target.obj")), to_bytes("the link's target"));
  EXPECT_EQ(read_file(path("old.obj")), ref);
  // Written through a link to a descriptor (what /dev/stdout is) into a file
  // the shell opened; a link of the test's own, so that a fault cannot
  // replace the system's.
  fs::create_symlink("/proc/self/fd/1", dir / "stdout");
  RunResult r = run_program({"/bin/sh", "-c", std::string(TARVOK_BINARY) + " -o stdout a.o > piped.obj"}, {}, {},
                            dir.path().string());
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(read_file(path("piped.obj")), ref);
  EXPECT_TRUE(fs::is_symlink(dir / "stdout"));
  struct stat made, fresh;
  ASSERT_EQ(stat(path("old.obj").c_str(), &made), 0);
  ASSERT_EQ(stat(path("ref.obj").c_str(), &fresh), 0);
  EXPECT_EQ(made.st_mode, fresh.st_mode);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fresh.st_mode & 0777, 0666 & ~mask);
}

// A directory that takes no new file, holding a writable output: the output
// is written in place, as it always could be.
TEST_F(Outputs, AWritableOutputInAClosedDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  object("a.o");
  fs::create_directories(dir / "closed");
  write_file(path("closed/a.obj"), to_bytes("old"));
  fs::permissions(dir / "closed", fs::perms::owner_read | fs::perms::owner_exec);
  RunResult r = run({"-o", "closed/a.obj", "a.o"});
  fs::permissions(dir / "closed", fs::perms::owner_all);
  ASSERT_TRUE(r.status_is(0)) << r;
  ASSERT_TRUE(run({"-o", "ref.obj", "a.o"}).status_is(0));
  EXPECT_EQ(read_file(path("closed/a.obj")), read_file(path("ref.obj")));
}

}  // namespace
}  // namespace tarvok::test
