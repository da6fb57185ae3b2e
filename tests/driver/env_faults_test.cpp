// Faults of the environment the built binary meets: a full disk, missing
// directories, inputs it cannot read or that end early, device nodes in
// place of output files, and many runs at once into one directory.  Each
// fault ends the run with "tarvok: <message>", status 2, and no partial
// object file; a device node is never removed.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/image_builder.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

const std::string data_dir = TARVOK_TEST_DATA;

class EnvFaults : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string &name) const { return (dir / name).string(); }
  void copy(const std::string &fixture, const std::string &name) const {
    fs::create_directories((dir / name).parent_path());
    fs::copy_file(data_dir + "/" + fixture, dir / name, fs::copy_options::overwrite_existing);
  }
  void file(const std::string &name, const Bytes &b) const {
    fs::create_directories((dir / name).parent_path());
    write_file(path(name), b);
  }
  // An archive of one ELF member, m.o, with the bytes given.
  void archive(const std::string &name, const Bytes &member) const {
    ArBuilder ar;
    ar.add_bsd_member("m.o", member);
    file(name, ar.build());
  }
  // A character device node (1, minor) in the scratch directory: 3 is the
  // null device, 7 the full one.  False when nodes cannot be made here.
  bool device(const std::string &name, unsigned minor) const {
    fs::create_directories((dir / name).parent_path());
    return mknod(path(name).c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
  }
  bool is_device(const std::string &name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
  }
  RunResult run(const std::vector<std::string> &args) const { return run_tarvok(args, {}, {}, dir.path().string()); }
};

struct Case {
  const char *what;
  std::vector<std::string> args;
  std::string message;
  std::vector<std::string> absent;  // files that must not be left behind
};

void expect_fatal(const RunResult &r, const Case &c) {
  EXPECT_TRUE(r.status_is(2)) << c.what << ": " << r;
  EXPECT_EQ(r.err, "tarvok: " + c.message + "\n") << c.what;
}

// Every kind of output written to a full device: the write error is noticed
// (also when it only shows when the file is closed), and the node stays.
TEST_F(EnvFaults, FullDiskIsAWriteError) {
  if (!device("full", 7) || !device("sub/m.obj", 7)) GTEST_SKIP() << "mknod needs root";
  copy("elf/hello-stabs.o", "small.o");
  copy("elf/big-data.o", "big.o");  // its object is larger than the stream buffer
  copy("aout/hello.o", "aout.o");
  copy("aout/big-data.o", "bigaout.o");
  copy("elf/libutil.a", "lib.a");
  archive("one.a", read_file(data_dir + "/elf/hello-stabs.o"));
  const std::string enospc = "No space left on device";
  const Case cases[] = {
      {"small ELF object", {"-o", "full", "small.o"}, "Write error on output file `full': " + enospc, {}},
      {"large ELF object", {"-o", "full", "big.o"}, "Write error on output file `full': " + enospc, {}},
      {"small a.out object", {"-o", "full", "aout.o"}, "Write error on output file `full': " + enospc, {}},
      {"large a.out object", {"-o", "full", "bigaout.o"}, "Write error on output file `full': " + enospc, {}},
      {"extracted member", {"-x", "-O", "sub", "one.a"}, "Write error on output file `sub/m.obj': " + enospc, {}},
      {"library", {"-o", "full", "lib.a"}, "Write error on output file `full': " + enospc, {}},
      {"response file", {"-r", "full", "-O", "out", "small.o"}, "Write error on response file `full': " + enospc,
       {}},
  };
  fs::create_directories(dir / "out");
  for (const Case &c : cases) {
    expect_fatal(run(c.args), c);
    EXPECT_TRUE(is_device("full")) << c.what << ": the device node was removed";
    EXPECT_TRUE(is_device("sub/m.obj")) << c.what << ": the device node was removed";
  }
}

TEST_F(EnvFaults, MissingOutputDirectory) {
  copy("elf/hello-stabs.o", "a.o");
  copy("elf/libutil.a", "lib.a");
  const std::string enoent = "No such file or directory";
  const Case cases[] = {
      {"object by -o", {"-o", "nodir/a.obj", "a.o"}, "Cannot create output file `nodir/a.obj': " + enoent, {}},
      {"object by -O", {"-O", "nodir", "a.o"}, "Cannot create output file `nodir/a.obj': " + enoent, {}},
      {"extracted member", {"-x", "-O", "nodir", "lib.a"},
       "Cannot create output file `nodir/mathutil.obj': " + enoent, {}},
      {"library", {"-O", "nodir", "lib.a"}, "Cannot create output file `nodir/lib.lib': " + enoent, {}},
      {"response file", {"-r", "nodir/r.rsp", "a.o"}, "Cannot create response file `nodir/r.rsp': " + enoent, {}},
  };
  for (const Case &c : cases) {
    expect_fatal(run(c.args), c);
    EXPECT_FALSE(fs::exists(dir / "nodir")) << c.what;
  }
}

TEST_F(EnvFaults, InputIsADirectory) {
  fs::create_directories(dir / "d.o");
  fs::create_directories(dir / "out");
  const Case cases[] = {
      {"alone", {"d.o"}, "Cannot read input file `d.o': Is a directory", {"d.obj"}},
      {"into a directory", {"-O", "out", "d.o"}, "Cannot read input file `d.o': Is a directory", {"out/d.obj"}},
      {"named by -o", {"-o", "d.obj", "d.o"}, "Cannot read input file `d.o': Is a directory", {"d.obj"}},
  };
  for (const Case &c : cases) {
    expect_fatal(run(c.args), c);
    for (const auto &f : c.absent) EXPECT_FALSE(fs::exists(dir / f)) << c.what << ": " << f;
  }
}

TEST_F(EnvFaults, UnreadableInput) {
  // Permissions do not keep root from reading.
  if (geteuid() == 0) GTEST_SKIP() << "running as root";
  copy("elf/hello-stabs.o", "locked.o");
  fs::permissions(dir / "locked.o", fs::perms::none);
  Case c{"no read permission", {"locked.o"}, "Cannont open input file `locked.o': Permission denied", {}};
  expect_fatal(run(c.args), c);
  EXPECT_FALSE(fs::exists(dir / "locked.obj"));
}

// Inputs that end before their own headers say: the run stops with the
// message of the format, and the partial object is removed.
TEST_F(EnvFaults, InputShorterThanItsHeaderSays) {
  Bytes elf = read_file(data_dir + "/elf/hello-stabs.o");
  Bytes aout = read_file(data_dir + "/aout/hello-stabs.o");
  Bytes lib = read_file(data_dir + "/elf/libutil.a");
  file("elf.o", Bytes(elf.begin(), elf.begin() + static_cast<long>(elf.size() * 2 / 3)));
  file("aout.o", Bytes(aout.begin(), aout.begin() + static_cast<long>(aout.size() * 2 / 3)));
  file("cutlib.a", Bytes(lib.begin(), lib.end() - 100));
  archive("member.a", Bytes(elf.begin(), elf.begin() + static_cast<long>(elf.size() * 2 / 3)));
  fs::create_directories(dir / "x");
  const std::string cut =
      "Truncated: the section header table (15 entries of 40 bytes at offset 0x804) runs past the end of the file "
      "(0x6e8 bytes)";
  const Case cases[] = {
      {"ELF object", {"elf.o"}, "elf.o: " + cut, {"elf.obj"}},
      {"a.out object", {"aout.o"}, "Malformed a.out file `aout.o'", {"aout.obj"}},
      {"archive", {"cutlib.a"}, "Malformed archive `cutlib.a'", {"cutlib.lib"}},
      {"archive member, extracted", {"-x", "-O", "x", "member.a"}, "member.a(m.o): " + cut, {"x/m.obj"}},
      {"archive member, library", {"member.a"}, "member.a(m.o): " + cut, {"member.lib"}},
  };
  for (const Case &c : cases) {
    expect_fatal(run(c.args), c);
    for (const auto &f : c.absent) EXPECT_FALSE(fs::exists(dir / f)) << c.what << ": " << f;
  }
  // Nothing else either: no library, no temporary.
  std::vector<std::string> left;
  for (const auto &e : fs::recursive_directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"aout.o", "cutlib.a", "elf.o", "member.a", "x"}));
}

// Every path that fails while an output is open, with a device node where
// the output goes: the error removes regular files only.
TEST_F(EnvFaults, FailuresNeverRemoveADeviceNode) {
  if (!device("null", 3) || !device("x/m.obj", 3)) GTEST_SKIP() << "mknod needs root";
  Bytes elf = read_file(data_dir + "/elf/hello-stabs.o");
  Bytes bad = elf;
  store_u16(bad, 18, 62);  // not i386
  file("bad.o", bad);
  Bytes aout = read_file(data_dir + "/aout/hello-stabs.o");
  file("badaout.o", Bytes(aout.begin(), aout.begin() + static_cast<long>(aout.size() / 2)));
  archive("bad.a", bad);
  const std::string not_i386 =
      "Not an I386 object file: it is an x86-64 object (ELF machine 62, the x32 ABI); compile with -m32";
  const Case cases[] = {
      {"ELF object", {"-o", "null", "bad.o"}, "bad.o: " + not_i386, {}},
      {"a.out object", {"-o", "null", "badaout.o"}, "Malformed a.out file `badaout.o'", {}},
      {"extracted member", {"-x", "-O", "x", "bad.a"}, "bad.a(m.o): " + not_i386, {}},
      {"library", {"-o", "null", "bad.a"}, "bad.a(m.o): " + not_i386, {}},
  };
  for (const Case &c : cases) {
    expect_fatal(run(c.args), c);
    EXPECT_TRUE(is_device("null")) << c.what << ": the device node was removed";
    EXPECT_TRUE(is_device("x/m.obj")) << c.what << ": the device node was removed";
  }
}

// Sixteen runs at once, as make -j starts them, each converting its own
// input into one shared directory: every output equals the one a run alone
// makes, and no other file appears.
TEST_F(EnvFaults, ParallelRunsIntoOneDirectory) {
  const char *fixtures[] = {"elf/hello-stabs.o", "elf/cxx.o",      "elf/big-data.o", "elf/sections.o",
                            "aout/hello-stabs.o", "aout/cxx-main.o", "aout/big-data.o", "aout/tables-ops.o",
                            "elf/libutil.a",      "aout/libutil.a"};
  std::vector<std::string> inputs;
  for (int i = 0; i < 16; i++) {
    std::string fixture = fixtures[i % std::size(fixtures)];
    std::string name = "in/i" + std::to_string(i) + fs::path(fixture).extension().string();
    copy(fixture, name);
    inputs.push_back(name);
  }
  fs::create_directories(dir / "alone");
  fs::create_directories(dir / "shared");
  // -s and -j: no time stamps in the output, so that runs can be compared.
  for (const auto &in : inputs) ASSERT_TRUE(run({"-s", "-j", "-O", "alone", in}).status_is(0)) << in;

  std::vector<RunResult> results(inputs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < inputs.size(); i++)
    threads.emplace_back([&, i] { results[i] = run({"-s", "-j", "-O", "shared", inputs[i]}); });
  for (auto &t : threads) t.join();
  for (std::size_t i = 0; i < inputs.size(); i++) EXPECT_TRUE(results[i].status_is(0)) << inputs[i] << results[i];

  ASSERT_EQ(list_dir(path("shared")), list_dir(path("alone")));
  EXPECT_EQ(list_dir(path("alone")).size(), inputs.size());
  for (const auto &name : list_dir(path("alone")))
    EXPECT_EQ(read_file(path("shared/" + name)), read_file(path("alone/" + name))) << name;
}

}  // namespace
}  // namespace tarvok::test
