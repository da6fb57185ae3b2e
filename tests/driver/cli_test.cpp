// The command line as a user meets it: the built binary run with options,
// environment and files, checked by exit status, exact messages and the
// files left behind.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/image_builder.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

// The one good object the tests start from. Tests that need a bad object read its bytes, patch a
// header field in their own copy and write that copy under another name, so the file itself stays
// as it is.
const std::string sample = std::string(TARVOK_TEST_DATA) + "/../../examples/hello.o";

// Gets the usage screen from the binary itself by running it with no arguments and keeping its
// standard output. The static is filled on the first call, so later calls in the same process cost
// no further run. Tests that compare against it therefore check that the screen is shown, not what
// it says; the wording is pinned in UsageScreenStartsWithBannerAndListsOptions.
std::string usage_text() {
  static std::string text = [] {
    RunResult r = run_tarvok({});
    return r.out;
  }();
  return text;
}

// The test framework builds a new fixture for each test, so each one starts with an empty
// directory. The binary runs inside that directory, which is why arguments and expected messages
// use bare names such as `a.o'.
class Cli : public ::testing::Test {
 protected:
  TempDir dir;
  // Full name of a file in the test directory, for calls made by the test process itself, which
  // does not run in that directory. Arguments for run() stay relative, since messages repeat a
  // name just as it was given.
  std::string path(const std::string &name) const { return (dir / name).string(); }
  void object(const std::string &name) const {
    // Lets a name carry directories: "b/c.o" creates b first. For a plain name the parent is the
    // test directory, which is already there, and nothing happens.
    fs::create_directories((dir / name).parent_path());
    fs::copy_file(sample, dir / name, fs::copy_options::overwrite_existing);
  }
  void file(const std::string &name, const Bytes &b) const {
    fs::create_directories((dir / name).parent_path());
    write_file(path(name), b);
  }
  RunResult run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) const {
    return run_tarvok(args, env, {}, dir.path().string());
  }
  // Relative names of the regular files below the test directory. Directories are left out, so an
  // expected list need not mention them, but an extra empty directory goes unnoticed too.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir.path()).string());
    // The iteration order of a directory is unspecified. Sorting makes the result comparable with
    // a literal list, which must then be written in byte order as well.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Cli, UsageScreenStartsWithBannerAndListsOptions) {
  std::string u = usage_text();
  // With a start position of 0, rfind can match at index 0 and nowhere else, so this tests for a
  // prefix without searching the whole text.
  EXPECT_EQ(u.rfind("tarvok\n", 0), 0u);
  // The line breaks inside the searched strings pin the text to whole lines; a match in the middle
  // of another line would not count.
  EXPECT_NE(u.find("\n a.out specific code is\n"), std::string::npos);
  EXPECT_NE(u.find("\nUsage:\n  tarvok [-dqs] [-l[<symbol>]] [-m <symbol>] [-p <page_size>]\n"), std::string::npos);
  EXPECT_NE(u.find("  -G-                Clear all group definitions\n"), std::string::npos);
  EXPECT_NE(u.find("\n\nAOUT specific options:\n  -t                 Add timestamping to the weak symbol mangling "
                   "(def)\n  -j                 Do not add timestamping to the weak symbol mangling\n"),
            std::string::npos);
  EXPECT_EQ(u.substr(u.size() - 1), "\n");
}

// Every misuse: one line on standard error that names the culprit, then
// the usage screen, status 1, and nothing converted.
TEST_F(Cli, OptionMisuseSaysWhatIsWrong) {
  // Both inputs exist and are valid, so no case can fail for want of a file, and a conversion that
  // went ahead by mistake would leave an .obj behind for the check at the end.
  object("a.o");
  object("b.o");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Common tail of the page size messages. It begins with the closing quote, so "invalid page size
  // `8" + page reads: invalid page size `8' for -p: a power of two from 16 to 32768. With an empty
  // value the two quotes meet.
  const std::string page = "' for -p: a power of two from 16 to 32768";
  // Some cases differ by order alone: a conflict names the option given first, then the second, so
  // `-o -O' and `-O -o' have different messages. The page sizes each break one rule: 8 is a power
  // of two below the range, 65536 one above it, 48 is in range but no power of two, 1k has a
  // trailing letter, and the twenty nines exceed 64 bits. In `-qk' the q is taken as an option of
  // its own and only k is blamed. `-l -l' counts as a repeat because a symbol for -l must be
  // attached to it.
  const Case cases[] = {
      {{}, "no input files"},
      {{"-q"}, "no input files"},
      {{"-k", "a.o"}, "unknown option `-k'"},
      {{"-qk", "a.o"}, "unknown option `-k'"},
      {{"-g", "a.o"}, "unknown option `-g'"},
      {{"-y", "a.o"}, "unknown option `-y'"},
      {{"-:", "a.o"}, "unknown option `-:'"},
      {{"--verbose", "a.o"}, "unknown option `--verbose'"},
      {{"-w", "a.o"}, "option `-w' is not supported"},
      {{"a.o", "-o"}, "option `-o' requires an argument"},
      {{"a.o", "-p"}, "option `-p' requires an argument"},
      {{"-o", "x.obj", "a.o", "b.o"}, "-o names one output file, but 2 input files are given"},
      {{"-o", "x.obj", "-O", "out", "a.o"}, "options `-o' and `-O' cannot be used together"},
      {{"-O", "out", "-o", "x.obj", "a.o"}, "options `-O' and `-o' cannot be used together"},
      {{"-O", "out", "-O", "out2", "a.o"}, "option `-O' given twice"},
      {{"-o", "x.obj", "-o", "y.obj", "a.o"}, "option `-o' given twice"},
      {{"-m", "main", "-l", "a.o"}, "options `-m' and `-l' cannot be used together"},
      {{"-l", "-l", "a.o"}, "option `-l' given twice"},
      {{"-l", "-m", "x", "a.o"}, "options `-l' and `-m' cannot be used together"},
      {{"-r", "r1", "-R", "r2", "a.o"}, "options `-r' and `-R' cannot be used together"},
      {{"-r", "r1", "-r", "r2", "a.o"}, "option `-r' given twice"},
      {{"-p", "8", "a.o"}, "invalid page size `8" + page},
      {{"-p", "7", "a.o"}, "invalid page size `7" + page},
      {{"-p", "65536", "a.o"}, "invalid page size `65536" + page},
      {{"-p", "48", "a.o"}, "invalid page size `48" + page},
      {{"-p", "1k", "a.o"}, "invalid page size `1k" + page},
      {{"-p", "", "a.o"}, "invalid page size `" + page},
      {{"-p", "99999999999999999999", "a.o"}, "invalid page size `99999999999999999999" + page},
      {{"-Z", "x", "a.o"}, "invalid letter `x' in -Z: a, e or p"},
      {{"-Zex", "a.o"}, "invalid letter `x' in -Z: a, e or p"},
      {{"--debug=foo", "a.o"}, "invalid value `foo' for --debug: stabs or dwarf"},
      {{"--debug", "a.o"}, "option `--debug' needs a value: --debug=stabs or --debug=dwarf"},
  };
  for (const auto &c : cases) {
    RunResult r = run(c.args);
    std::string shown;
    // Brackets keep an empty argument visible in a failure report: the empty page size shows as
    // [-p][][a.o].
    for (const auto &a : c.args) shown += "[" + a + "]";
    EXPECT_TRUE(r.status_is(1)) << shown << " " << r;
    // The two streams are checked apart: the usage screen goes to standard output, and standard
    // error holds the single message line and nothing else.
    EXPECT_EQ(r.out, usage_text()) << shown;
    EXPECT_EQ(r.err, "tarvok: " + c.err + "\n") << shown;
  }
  // Checked once after the loop. All cases share the directory, so an output from any of them
  // would still be lying here.
  EXPECT_EQ(files(), (std::vector<std::string>{"a.o", "b.o"}));
}

// --help and --version end the run at once with status 0, wherever they
// stand among the options; an option error before them still wins.
TEST_F(Cli, HelpAndVersion) {
  // A valid input that would be converted to a.obj if the run went on after printing.
  object("a.o");
  // The macro is joined to its neighbours by the compiler, so it has to be a string literal.
  const std::string version = "tarvok " TARVOK_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out, err;
  };
  // The last three cases mark the limits. In `-w --help' the error comes first and wins;
  // `--helpme' is not taken for --help; and after `--' the word --help is an operand, so it fails
  // as a missing input with status 2 and no usage screen.
  const Case cases[] = {
      {{"--help"}, {}, 0, usage_text(), ""},
      {{"--version"}, {}, 0, version, ""},
      {{"-q", "--help", "a.o"}, {}, 0, usage_text(), ""},
      {{"a.o", "--version"}, {}, 0, version, ""},
      {{"a.o"}, {{"VORZAKOPT", "--version"}}, 0, version, ""},
      {{"-w", "--help"}, {}, 1, usage_text(), "tarvok: option `-w' is not supported\n"},
      {{"--helpme"}, {}, 1, usage_text(), "tarvok: unknown option `--helpme'\n"},
      {{"--", "--help"}, {}, 2, "", "tarvok: Cannont open input file `--help': No such file or directory\n"},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const auto &a : c.args) shown += "[" + a + "]";
    RunResult r = run(c.args, c.env);
    EXPECT_TRUE(r.status_is(c.status)) << shown << " " << r;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
  // Nothing was converted.
  EXPECT_EQ(files(), (std::vector<std::string>{"a.o"}));
  // The banner names the same version.
  EXPECT_NE(usage_text().find("\ntarvok " TARVOK_VERSION " -- "), std::string::npos);
}

// Options from VORZAKOPT and from the command line count as one list. Each place gives -o just
// once here, yet together they make it given twice, so the command line does not override the
// variable.
TEST_F(Cli, RepeatedOptionAcrossVorzakoptIsAUsageError) {
  object("a.o");
  RunResult r = run({"-o", "y.obj", "a.o"}, {{"VORZAKOPT", "-o x.obj"}});
  EXPECT_TRUE(r.status_is(1)) << r;
}

TEST_F(Cli, AcceptedOptionValues) {
  object("a.o");
  // Status 0 is all that is checked here. 16 and 32768 are the two ends of the page size range.
  // Hexadecimal 0x1000 is 4096, and 020 is octal for 16: read as decimal it would be 20, which is
  // no power of two and would be refused. Empty values are fine for -Z and -G, though not for -p.
  const std::vector<std::vector<std::string>> cases = {
      {"-p", "16"}, {"-p", "32768"}, {"-p", "0x1000"}, {"-p", "020"}, {"-h", "3"}, {"-h", "4"}, {"-h", "6"},
      {"-l"},       {"-lentry"},     {"-m", "main"},    {"-Zaep"},     {"-Z", ""},  {"-G-"},       {"-G", ""},
      {"-I", "-"},  {"-P", "-"},     {"-t"},            {"-j"},        {"-u"},      {"-b"},        {"-z"},
      {"-D", "DATA32=D"}, {"-D", "UDATA"}, {"-qs"},
  };
  // Taken by value on purpose: the input name is appended to each copy, while the table is const.
  for (auto args : cases) {
    args.push_back("a.o");
    RunResult r = run(args);
    EXPECT_TRUE(r.status_is(0)) << args[0] << " " << r;
  }
}

TEST_F(Cli, InvalidHllVersion) {
  object("a.o");
  // The second string is the number shown on standard output. "x" has no digits to read and shows
  // as 0 there, while the line on standard error repeats the argument as typed. The first line
  // therefore precedes the usage screen on standard output, unlike in the other usage errors.
  for (const auto &[arg, shown] : std::vector<std::pair<std::string, std::string>>{{"5", "5"}, {"x", "0"}}) {
    RunResult r = run({"-h", arg, "a.o"});
    EXPECT_TRUE(r.status_is(1)) << r;
    EXPECT_EQ(r.out, "syntax error: Invalid HLL version specified (" + shown + ")\n" + usage_text());
    EXPECT_EQ(r.err, "tarvok: invalid HLL version `" + arg + "' for -h: 3, 4 or 6\n");
  }
}

TEST_F(Cli, OutputNames) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
  };
  // Without -O the output stays beside its input; with -O the input's directory is dropped, so
  // dir/a.o becomes out/a.obj. A trailing slash changes nothing, and an empty -O acts as if it
  // were absent. Only the last extension is replaced (x.y.o gives x.y.obj), a leading dot does not
  // start one (.profile gives .profile.obj), and a name given with -o is used unchanged.
  const Case cases[] = {
      {{"a.o"}, {"a.o"}, {"a.obj"}},
      {{"dir/a.o"}, {"dir/a.o"}, {"dir/a.obj"}},
      {{"-O", "out", "dir/a.o"}, {"dir/a.o", "out/keep"}, {"out/a.obj"}},
      {{"-O", "out/", "a.o"}, {"a.o", "out/keep"}, {"out/a.obj"}},
      {{"-O", "", "dir/a.o"}, {"dir/a.o"}, {"dir/a.obj"}},
      {{".profile"}, {".profile"}, {".profile.obj"}},
      {{"x.y.o"}, {"x.y.o"}, {"x.y.obj"}},
      {{"noext"}, {"noext"}, {"noext.obj"}},
      {{"-o", "given.name", "a.o"}, {"a.o"}, {"given.name"}},
  };
  for (const auto &c : cases) {
    // A directory for each case rather than the fixture's: several cases produce the same a.obj,
    // and a leftover from one would let the next pass without writing anything.
    TempDir d;
    for (const auto &in : c.inputs) {
      fs::create_directories((d / in).parent_path());
      // A file called keep is there just to bring its directory into being. The output directory
      // must exist before the run, because the program does not create it.
      if (fs::path(in).filename() == "keep")
        write_file((d / in).string(), std::string());
      else
        fs::copy_file(sample, d / in);
    }
    RunResult r = run_tarvok(c.args, {}, {}, d.path().string());
    ASSERT_TRUE(r.status_is(0)) << c.args.back() << " " << r;
    for (const auto &out : c.outputs) EXPECT_TRUE(fs::is_regular_file(d / out)) << out;
  }
}

// Each fatal error is one line that names the file and says why.
TEST_F(Cli, FatalMessages) {
  object("a.o");
  file("short", to_bytes("abc"));
  file("empty.o", {});
  fs::create_directories(dir / "adir");
  Bytes exec_elf = read_file(sample);
  // Offset 16 of an ELF header is the file type. The rest of the object stays valid, so the type
  // alone must cause the refusal.
  store_u16(exec_elf, 16, 2);  // ET_EXEC
  file("exec.o", exec_elf);
  Bytes dyn_elf = read_file(sample);
  store_u16(dyn_elf, 16, 3);  // ET_DYN
  file("dyn.o", dyn_elf);
  Bytes arm = read_file(sample);
  // Offset 18 of an ELF header is the machine number; 40 is ARM, as the expected message says.
  store_u16(arm, 18, 40);
  file("arm.o", arm);
  Bytes big_endian = read_file(sample);
  // Byte 5 of an ELF file states the byte order, and 2 means big-endian. Only this flag changes;
  // the other fields keep their little-endian bytes. Read the new way, machine 3 would come out as
  // 0x0300, so the message has to name the byte order and not some unknown machine.
  big_endian[5] = 2;
  file("be.o", big_endian);
  fs::copy_file(std::string(TARVOK_TEST_DATA) + "/driver/util64.o", dir / "util64.o");
  ArBuilder ar;
  ar.add_gnu_member("m.o", read_file(sample));
  file("lib.a", ar.build());
  // The good member comes first, so the fault turns up only at the second one. The message must
  // then name both the archive and the member, as in mixed.a(util64.o).
  ArBuilder mixed;
  mixed.add_gnu_member("util.o", read_file(std::string(TARVOK_TEST_DATA) + "/driver/util.o"));
  mixed.add_gnu_member("util64.o", read_file(std::string(TARVOK_TEST_DATA) + "/driver/util64.o"));
  file("mixed.a", mixed.build());

  const std::string x86_64 =
      "Not an I386 object file: it is an x86-64 object (ELF machine 62, 64-bit); compile with -m32";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // All of these end with status 2 and leave standard output empty, which sets them apart from
  // usage errors with status 1 and the usage screen. The nodir cases show that a missing directory
  // is an error for response files, objects and libraries alike.
  const Case cases[] = {
      {{"missing.o"}, "Cannont open input file `missing.o': No such file or directory"},
      {{"short"}, "Cannot read input file `short': the file has only 3 bytes, too few for an object file or an "
                  "archive"},
      {{"empty.o"}, "Cannot read input file `empty.o': the file is empty"},
      {{"adir"}, "Cannot read input file `adir': Is a directory"},
      {{"-r", "nodir/r.rsp", "a.o"}, "Cannot create response file `nodir/r.rsp': No such file or directory"},
      {{"-O", "nodir", "a.o"}, "Cannot create output file `nodir/a.obj': No such file or directory"},
      {{"-o", "nodir/x.obj", "a.o"}, "Cannot create output file `nodir/x.obj': No such file or directory"},
      {{"-O", "nodir", "lib.a"}, "Cannot create output file `nodir/lib.lib': No such file or directory"},
      {{"-x", "-o", "x.obj", "lib.a"}, "Cannot process archive if -o and -x are used"},
      {{"exec.o"}, "exec.o: Not an object file: it is an executable (ET_EXEC); convert the object files it was "
                   "linked from"},
      {{"dyn.o"}, "dyn.o: Not an object file: it is a shared object or a position-independent executable (ET_DYN); "
                  "convert the object files it was linked from"},
      {{"util64.o"}, "util64.o: " + x86_64},
      {{"mixed.a"}, "mixed.a(util64.o): " + x86_64},
      {{"arm.o"}, "arm.o: Not an I386 object file: it is an ARM object (ELF machine 40)"},
      {{"be.o"}, "be.o: Not an I386 object file: it is a big-endian object"},
      {{"-O", std::string(256, 'd'), "a.o"}, "File name `a.o' too long"},
  };
  for (const auto &c : cases) {
    RunResult r = run(c.args);
    EXPECT_TRUE(r.status_is(2)) << c.message << " " << r;
    EXPECT_EQ(r.err, "tarvok: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A failed conversion leaves no output behind.
  EXPECT_EQ(files(), (std::vector<std::string>{"a.o", "arm.o", "be.o", "dyn.o", "empty.o", "exec.o", "lib.a",
                                               "mixed.a", "short", "util64.o"}));
}

TEST_F(Cli, MalformedArchives) {
  Bytes obj = read_file(sample);
  // Writes one archive under the given name. The callback adds the members, so each call below
  // shows just what is wrong with its archive.
  auto archive = [&](const std::string &name, auto fill) {
    ArBuilder ar;
    fill(ar);
    file(name, ar.build());
  };
  // A complete member followed by 17 bytes of the next header. An ar header takes 60 bytes, so the
  // archive ends inside it.
  archive("cut.a", [&](ArBuilder &ar) {
    ar.add_bsd_member("a.o", obj);
    ar.add_raw(to_bytes("b.o/            0"));
  });
  // In this and the next three archives the member's data is intact and only the size field of its
  // header is replaced. A size of 0, an empty one and "12x" are reported as a malformed header.
  // 999999 is a proper number that reaches past the end of the file, so there the archive as a
  // whole is called malformed.
  archive("zero.a", [&](ArBuilder &ar) { ar.add_member("a.o/", obj, ArHeader{.size = "0"}); });
  archive("empty.a", [&](ArBuilder &ar) { ar.add_member("a.o/", obj, ArHeader{.size = ""}); });
  archive("letters.a", [&](ArBuilder &ar) { ar.add_member("a.o/", obj, ArHeader{.size = "12x"}); });
  archive("past.a", [&](ArBuilder &ar) { ar.add_member("a.o/", obj, ArHeader{.size = "999999"}); });
  Bytes table = to_bytes("averylongmembername.o\nsecond");  // no final line end
  archive("corrupt.a", [&](ArBuilder &ar) { ar.add_member("ARFILENAMES/", table); });
  archive("truncnames.a", [&](ArBuilder &ar) {
    // The name table claims 200 bytes but holds 2. This counts as a malformed archive, not as the
    // corrupt name table of the case before.
    ar.add_member("ARFILENAMES/", to_bytes("x\n"), ArHeader{.size = "200"});
  });
  struct Case {
    std::string input, message;
  };
  const Case cases[] = {
      {"cut.a", "Malformed archive `cut.a'"},
      {"zero.a", "Malformed archive header in `zero.a'"},
      {"empty.a", "Malformed archive header in `empty.a'"},
      {"letters.a", "Malformed archive header in `letters.a'"},
      {"past.a", "Malformed archive `past.a'"},
      {"corrupt.a", "corrupt.a: ARFILENAMES/ member corrupt"},
      {"truncnames.a", "Malformed archive `truncnames.a'"},
  };
  for (const auto &c : cases) {
    RunResult r = run({"-x", c.input});
    EXPECT_TRUE(r.status_is(2)) << c.input << " " << r;
    EXPECT_EQ(r.err, "tarvok: " + c.message + "\n");
  }
}

TEST_F(Cli, LongMemberNames) {
  ArBuilder ar;
  // At 27 characters this name does not fit the 16 bytes an ar header has for one, so it has to be
  // stored elsewhere and found again when the member is extracted.
  ar.add_bsd_member("a_rather_long_member_name.o", read_file(sample));
  // An offset outside the table, and one into the middle of a name: the
  // name is used as it stands.
  ar.add_member(" 999", read_file(sample));
  ar.add_member(" 3", read_file(sample));
  file("long.a", ar.build());
  // Needed before the run, since -O does not create its directory.
  fs::create_directories(dir / "ex");
  RunResult r = run({"-x", "-O", "ex", "long.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_TRUE(fs::exists(dir / "ex" / "a_rather_long_member_name.obj"));
  EXPECT_TRUE(fs::exists(dir / "ex" / " 999.obj"));
  EXPECT_TRUE(fs::exists(dir / "ex" / " 3.obj"));
}

TEST_F(Cli, ResponseFiles) {
  object("a.o");
  object("b/c.o");
  file("plain.txt", to_bytes("just text\n"));
  RunResult r = run({"-r", "add.rsp", "a.o", "b/c.o"});
  ASSERT_TRUE(r.status_is(0)) << r;
  // Each entry but the last ends in " &", which carries the list on to the next line. Slashes
  // become backslashes: b/c.o is listed as b\c.obj.
  EXPECT_EQ(read_file(path("add.rsp")), to_bytes("+ a.obj &\n+ b\\c.obj\n"));
  r = run({"-R", "rep.rsp", "a.o"});
  ASSERT_TRUE(r.status_is(0)) << r;
  // -R writes "-+" where -r writes "+". A single entry is also the last, so it has no "&".
  EXPECT_EQ(read_file(path("rep.rsp")), to_bytes("-+ a.obj\n"));
  // An archive written as a library adds no entry; the file is still made.
  ArBuilder ar;
  ar.add_gnu_member("m.o", read_file(sample));
  file("lib.a", ar.build());
  r = run({"-r", "lib.rsp", "lib.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_TRUE(read_file(path("lib.rsp")).empty());
  // With -x every member is an object file with its entry.
  r = run({"-x", "-O", "ex", "-r", "x.rsp", "lib.a"});
  ASSERT_TRUE(fs::create_directories(dir / "ex") || true);
  r = run({"-x", "-O", "ex", "-r", "x.rsp", "lib.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  // One line, although x.rsp was named in the run before as well: the file holds the entries of
  // the latest run and is not added to.
  EXPECT_EQ(read_file(path("x.rsp")), to_bytes("+ ex\\m.obj\n"));
}

TEST_F(Cli, ArgumentFilesAndVorzakopt) {
  object("a.o");
  fs::create_directories(dir / "out dir");
  // The line ends are mixed on purpose: "-O\r\n" must yield -O without the carriage return. The
  // space in "out dir" does not split the line. The second of the two final line breaks ends an
  // empty line.
  file("args", to_bytes("-O\r\nout dir\na.o\n\n"));
  // Lines of an argument file are arguments as they stand, one per line;
  // the empty line is an (empty) input name.
  RunResult r = run({"@args"});
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_EQ(r.err, "tarvok: Cannont open input file `': No such file or directory\n");
  // Inputs are handled in order, so a.o was already converted when the empty name failed, and its
  // output is kept in spite of status 2.
  EXPECT_TRUE(fs::exists(dir / "out dir" / "a.obj"));

  // The same arguments without a final line break: the last line still counts, and no empty
  // argument follows it, so the run succeeds.
  file("args2", to_bytes("-O\nout dir\na.o"));
  // Removes the output of the earlier run; otherwise the check below would pass even if nothing
  // were written.
  fs::remove(dir / "out dir" / "a.obj");
  r = run({"@args2"});
  EXPECT_TRUE(r.status_is(0)) << r;
  EXPECT_TRUE(fs::exists(dir / "out dir" / "a.obj"));

  // A missing argument file stays an argument and fails as an input.
  r = run({"@nothere"});
  EXPECT_EQ(r.err, "tarvok: Cannont open input file `@nothere': No such file or directory\n");

  // VORZAKOPT: quotes group, a backslash makes a quote literal, a quoted @ is no file.
  fs::remove(dir / "out dir" / "a.obj");
  // The two blanks before -q must not make an empty argument. It would be taken as an input name
  // and end the run with status 2.
  r = run({"a.o"}, {{"VORZAKOPT", "-O \"out dir\"  -q"}});
  EXPECT_TRUE(r.status_is(0)) << r;
  EXPECT_TRUE(fs::exists(dir / "out dir" / "a.obj"));
  // args2 exists in this directory, so the failure shows that the quotes kept it from being
  // opened. The same word without quotes, in the next run, is expanded and succeeds.
  r = run({}, {{"VORZAKOPT", "\"@args2\""}});
  EXPECT_EQ(r.err, "tarvok: Cannont open input file `@args2': No such file or directory\n");
  r = run({}, {{"VORZAKOPT", "@args2"}});
  EXPECT_TRUE(r.status_is(0)) << r;
  // After the C++ escapes the variable holds a\"b.o, and the input name taken from it is a"b.o.
  r = run({}, {{"VORZAKOPT", "a\\\"b.o"}});
  EXPECT_EQ(r.err, "tarvok: Cannont open input file `a\"b.o': No such file or directory\n");

  // An argument file that cannot be read to its end.
  fs::create_directories(dir / "adir");
  r = run({"@adir"});
  // An unreadable argument file has a status of its own, neither the 1 of a usage error nor the 2
  // of a failed input.
  EXPECT_TRUE(r.status_is(255)) << r;
  EXPECT_EQ(r.err, "tarvok: Cannot read response file `adir': Is a directory\n");
}

TEST_F(Cli, PosixlyCorrectStopsAtFirstOperand) {
  object("a.o");
  // By default options are recognized after an input too, so -q is an option here and the run
  // succeeds. With POSIXLY_CORRECT set, the first input ends the options and -q becomes the name
  // of a missing file. `--' has the same effect without the variable.
  RunResult r = run({"a.o", "-q"});
  EXPECT_TRUE(r.status_is(0)) << r;
  r = run({"a.o", "-q"}, {{"POSIXLY_CORRECT", "1"}});
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_EQ(r.err, "tarvok: Cannont open input file `-q': No such file or directory\n");
  r = run({"--", "-q"});
  EXPECT_EQ(r.err, "tarvok: Cannont open input file `-q': No such file or directory\n");
}

TEST_F(Cli, DeleteInputsKeepsArchives) {
  object("a.o");
  ArBuilder ar;
  ar.add_gnu_member("m.o", read_file(sample));
  file("lib.a", ar.build());
  // One run with both kinds of input: -d removes the object once it is converted, but leaves the
  // archive although its library was written.
  RunResult r = run({"-d", "a.o", "lib.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_FALSE(fs::exists(dir / "a.o"));
  EXPECT_TRUE(fs::exists(dir / "lib.a"));
  EXPECT_TRUE(fs::exists(dir / "a.obj"));
  EXPECT_TRUE(fs::exists(dir / "lib.lib"));
}

// An input that is no object and no archive is refused: an empty output
// object would pass for a converted one.
TEST_F(Cli, NonObjectInputIsRefused) {
  file("notes.txt", to_bytes("these are no object bytes\n"));
  RunResult r = run({"notes.txt"});
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_EQ(r.err, "tarvok: notes.txt: neither an ELF nor an a.out object file, nor an archive\n");
  EXPECT_FALSE(fs::exists(dir / "notes.obj"));
}

TEST_F(Cli, NonObjectArchiveMembersAreSkipped) {
  ArBuilder ar;
  ar.add_gnu_member("m.o", read_file(sample));
  ar.add_gnu_member("README", to_bytes("text\n"));
  file("lib.a", ar.build());
  fs::create_directories(dir / "ex");
  // Unlike the same bytes given as an input of their own, a text member does not fail the run: it
  // costs a warning and the other members are still extracted. An x86-64 object in an archive is
  // not skipped in this way; it is fatal, as mixed.a shows in FatalMessages.
  RunResult r = run({"-x", "-O", "ex", "lib.a"});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "tarvok warning: `lib.a(README)' is not an object file, skipped\n");
  EXPECT_TRUE(fs::exists(dir / "ex" / "m.obj"));
  EXPECT_FALSE(fs::exists(dir / "ex" / "README.obj"));
  // -q silences the warning. The members are handled as before, so only standard error is looked
  // at.
  r = run({"-q", "-x", "-O", "ex", "lib.a"});
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, FailedConversionNeverRemovesADevice) {
  Bytes bad = read_file(sample);
  // Marks the object as an executable, which makes the conversion fail after an output has been
  // named.
  store_u16(bad, 16, 2);
  file("bad.o", bad);
  std::string dev = path("null");
  // Device 1, 3 is the null device on Linux. The node is made inside the test directory, so the
  // system's own /dev/null is not at stake. Creating one takes privileges, and without them the
  // test is skipped, not failed.
  if (mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
  RunResult r = run({"-o", "null", "bad.o"});
  EXPECT_TRUE(r.status_is(2)) << r;
  struct stat st;
  // Has to be an ASSERT: st is filled only when stat succeeds, and the check after it reads st.
  ASSERT_EQ(stat(dev.c_str(), &st), 0) << "the device was removed";
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// What a new user runs into, each in a directory of its own: the exact
// line on standard error, the exit status, and every file left behind
// (inputs and what stood there before included, with their bytes).
TEST(NewUser, EveryMistakeSaysWhatWhereAndWhy) {
  const std::string data = TARVOK_TEST_DATA;
  const Bytes obj = read_file(sample);
  const Bytes util = read_file(data + "/driver/util.o");
  const Bytes util64 = read_file(data + "/driver/util64.o");
  // The first 300 bytes, 0x12c in the expected message. The section header table starts inside
  // them at 0xf4 (244) but needs 9 * 40 = 360 bytes and so would end at 604. util.o must be at
  // least 300 bytes long for this copy.
  const Bytes trunc(util.begin(), util.begin() + 300);
  ArBuilder mixed;
  mixed.add_gnu_member("util.o", util);
  mixed.add_gnu_member("util64.o", util64);
  const Bytes mixed_a = mixed.build();
  // Recognizable bytes that no conversion produces. They stand where an output would go, so
  // finding them unchanged afterwards proves that a failed run left the earlier file alone.
  const Bytes old_obj = to_bytes("an earlier object");
  const std::string x86_64 =
      "Not an I386 object file: it is an x86-64 object (ELF machine 62, 64-bit); compile with -m32";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, Bytes> files;  // before the run; a name ending in "/" is a directory
    int status;
    std::string err;
    std::map<std::string, Bytes> after;  // every regular file after the run
    // The default lets the cases for the main program leave this value out.
    bool dump = false;                   // run tarvok-dump instead
  };
  const std::string page = "' for -p: a power of two from 16 to 32768";
  // Where an output name already exists before the run (mixed.lib, old.obj), it must come through
  // with its old bytes, so removing a partial output is not enough. In `-o util.o util.o' the
  // output is the input itself, and the run has to stop before it writes. err is given without the
  // program's name, which is added when it is compared.
  const std::vector<Case> cases = {
      {{"-k", "a.o"}, {{"a.o", obj}}, 1, "unknown option `-k'", {{"a.o", obj}}},
      {{"-o", "two.obj", "a.o", "b.o"}, {{"a.o", obj}, {"b.o", obj}}, 1,
       "-o names one output file, but 2 input files are given", {{"a.o", obj}, {"b.o", obj}}},
      {{"-p", "7", "a.o"}, {{"a.o", obj}}, 1, "invalid page size `7" + page, {{"a.o", obj}}},
      {{"--debug=foo", "a.o"}, {{"a.o", obj}}, 1, "invalid value `foo' for --debug: stabs or dwarf", {{"a.o", obj}}},
      {{"a.o", "-o"}, {{"a.o", obj}}, 1, "option `-o' requires an argument", {{"a.o", obj}}},
      {{"--verbose", "a.o"}, {{"a.o", obj}}, 1, "unknown option `--verbose'", {{"a.o", obj}}},
      {{"util64.o"}, {{"util64.o", util64}}, 2, "util64.o: " + x86_64, {{"util64.o", util64}}},
      {{"trunc.o"}, {{"trunc.o", trunc}}, 2,
       "trunc.o: Truncated: the section header table (9 entries of 40 bytes at offset 0xf4) runs past the end of "
       "the file (0x12c bytes)",
       {{"trunc.o", trunc}}},
      {{"missing.o"}, {}, 2, "Cannont open input file `missing.o': No such file or directory", {}},
      {{"-o", "nodir/x.obj", "a.o"}, {{"a.o", obj}}, 2,
       "Cannot create output file `nodir/x.obj': No such file or directory", {{"a.o", obj}}},
      {{"-O", "nodir", "a.o"}, {{"a.o", obj}}, 2, "Cannot create output file `nodir/a.obj': No such file or directory",
       {{"a.o", obj}}},
      {{"adir"}, {{"adir/", {}}}, 2, "Cannot read input file `adir': Is a directory", {}},
      {{"empty.o"}, {{"empty.o", {}}}, 2, "Cannot read input file `empty.o': the file is empty", {{"empty.o", {}}}},
      {{"@adir"}, {{"adir/", {}}}, 255, "Cannot read response file `adir': Is a directory", {}},
      {{"mixed.a"}, {{"mixed.a", mixed_a}}, 2, "mixed.a(util64.o): " + x86_64, {{"mixed.a", mixed_a}}},
      {{"mixed.a"}, {{"mixed.a", mixed_a}, {"mixed.lib", old_obj}}, 2, "mixed.a(util64.o): " + x86_64,
       {{"mixed.a", mixed_a}, {"mixed.lib", old_obj}}},
      {{"-o", "util.o", "util.o"}, {{"util.o", util}}, 2,
       "Output file `util.o' would overwrite the input file `util.o'; choose another output name", {{"util.o", util}}},
      {{"-o", "old.obj", "trunc.o"}, {{"trunc.o", trunc}, {"old.obj", old_obj}}, 2,
       "trunc.o: Truncated: the section header table (9 entries of 40 bytes at offset 0xf4) runs past the end of "
       "the file (0x12c bytes)",
       {{"trunc.o", trunc}, {"old.obj", old_obj}}},
      {{"adir"}, {{"adir/", {}}}, 2, "cannot read `adir': Is a directory", {}, true},
  };
  for (const Case &c : cases) {
    std::string shown = c.dump ? "tarvok-dump" : "tarvok";
    for (const auto &a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    TempDir dir;
    for (const auto &[name, bytes] : c.files) {
      // Looks at the last character, so no name in the table may be empty. Parent directories are
      // not created for files, so file names here must be plain ones.
      if (name.back() == '/')
        fs::create_directories(dir / name);
      else
        write_file((dir / name).string(), bytes);
    }
    RunResult r;
    if (c.dump) {
      // run_program takes the program as the first element of the list, whereas run_tarvok is
      // given the arguments alone.
      std::vector<std::string> argv{TARVOK_DUMP_BINARY};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      r = run_program(argv, {}, {}, dir.path().string());
    } else {
      r = run_tarvok(c.args, {}, {}, dir.path().string());
    }
    EXPECT_TRUE(r.status_is(c.status)) << r;
    // One line, its program's name first; the usage screen on standard
    // output after a usage error.
    EXPECT_EQ(r.err, (c.dump ? "tarvok-dump: " : "tarvok: ") + c.err + "\n");
    // Only status 1 brings the usage screen. With 2 and 255 standard output must be empty, for
    // tarvok-dump as well.
    EXPECT_EQ(r.out, c.status == 1 ? usage_text() : "");
    std::map<std::string, Bytes> after;
    for (const auto &e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) after[fs::relative(e.path(), dir.path()).string()] = read_file(e.path().string());
    // Compares names and contents together, so a file that was added, lost or changed fails the
    // case. Directories are not collected, which is why the cases with adir expect an empty map.
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace tarvok::test
