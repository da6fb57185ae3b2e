// tarvok-dump: it reads everything that the converter makes of the
// fixtures, shows the records with their references spelled out, and
// reports malformed files with exit status 2 instead of crashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "tarvok-dump/dump.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

// The macro has no definition here, so the build has to supply the fixture directory as a string
// literal.
const std::string data_dir = TARVOK_TEST_DATA;

// Runs the built program as a process of its own, so argument parsing, exit status and both real
// streams are under test. The helper dump() below calls the library function inside this process
// instead, which is cheap enough for thousands of images.
RunResult run_dump(const std::vector<std::string> &args) {
  std::vector<std::string> argv{TARVOK_DUMP_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// What one call of dump_image gave back: its return value and the text it wrote to each of the two
// streams.
struct Dumped {
  int status;
  std::string out, err;
};

// The file name is always "f", so every problem line in `err` has to begin with "tarvok-dump: f:
// "; ReportsMalformedFiles relies on that.
Dumped dump(const std::vector<std::uint8_t> &image, bool hll = false) {
  std::ostringstream out, err;
  dump::DumpOptions options;
  options.hll = hll;
  int status = dump::dump_image(image, "f", options, out, err);
  return {status, out.str(), err.str()};
}

// Keeps only objects and archives, so other files beside the fixtures, such as sources, never
// reach the converter. The paths come back in full, ready for a command line.
std::vector<std::string> inputs_in(const std::string &dir) {
  std::vector<std::string> out;
  for (const std::string &f : list_dir(data_dir + "/" + dir)) {
    if (f.ends_with(".o") || f.ends_with(".a")) out.push_back(data_dir + "/" + dir + "/" + f);
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so each test starts with its own temporary
// directory, and the directory names used below can repeat from one test to another.
class Dump : public ::testing::Test {
 protected:
  TempDir dir;

  // Converts `inputs` with `options` into the directory `name`; returns the
  // paths of the files made.
  std::vector<std::string> convert(const std::string &name, std::vector<std::string> options,
                                   const std::vector<std::string> &inputs) {
    // The output directory is made before the converter runs. Options go first, then -O with the
    // directory, then the inputs.
    fs::create_directories(dir / name);
    options.push_back("-O");
    options.push_back((dir / name).string());
    options.insert(options.end(), inputs.begin(), inputs.end());
    RunResult r = run_tarvok(options);
    // ASSERT macros need a function that returns void, so a failed conversion is recorded here and
    // the function still returns whatever files there are.
    EXPECT_TRUE(r.status_is(0)) << r;
    std::vector<std::string> out;
    // The names are read from the directory, not derived from the inputs, because one library can
    // turn into several objects. Everything in the directory counts, so `name` must not have been
    // used by an earlier run that left files behind.
    for (const std::string &f : list_dir((dir / name).string())) out.push_back((dir / name / f).string());
    return out;
  }

  std::vector<std::uint8_t> converted(const std::string &input, const std::vector<std::string> &options = {}) {
    std::vector<std::string> files = convert("one", options, {data_dir + "/" + input});
    EXPECT_EQ(files.size(), 1u);
    // A conversion that made nothing yields an empty image, so files[0] is not touched when the
    // expectation above has failed.
    std::vector<std::uint8_t> image = files.empty() ? std::vector<std::uint8_t>{} : read_file(files[0]);
    // The directory is removed because the next call uses the same name "one" and expects to find
    // exactly one file in it.
    fs::remove_all(dir / "one");
    return image;
  }
};

// Every object and library made of the fixtures: as objects, as libraries,
// extracted, with HLL version 3; the library dictionaries find every public.
TEST_F(Dump, ReadsEverythingTheConverterMakesOfTheFixtures) {
  struct Run {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> inputs;
  };
  // Each name is both the trace label and the output directory. Two runs with the same name would
  // share a directory, and the second would then list the files of the first as its own.
  const std::vector<Run> runs = {
      {"elf", {}, inputs_in("elf")},
      {"aout", {}, inputs_in("aout")},
      {"debug", {}, inputs_in("debug")},
      {"elf-x", {"-x"}, {data_dir + "/elf/libutil.a"}},
      {"aout-x", {"-x"}, {data_dir + "/aout/libutil.a"}},
      {"elf-hll3", {"-h", "3"}, inputs_in("elf")},
  };
  std::vector<std::string> all;
  for (const Run &run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> made = convert(run.name, run.options, run.inputs);
    // At least, not exactly: with -x a single archive can give one file for each member.
    EXPECT_GE(made.size(), run.inputs.size());
    all.insert(all.end(), made.begin(), made.end());
  }
  RunResult r = run_dump(all);
  EXPECT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "");
  // dump_image starts each file's text with its name, and the printers go on with "OMF object" or
  // "OMF library", so this proves that every file was recognised.
  for (const std::string &f : all) EXPECT_NE(r.out.find(f + ": OMF "), std::string::npos) << f;
  // check_dictionary_publics prints these words for a public that the dictionary lacks without an
  // accepted reason.
  EXPECT_EQ(r.out.find("NOT FOUND"), std::string::npos);

  // The HLL information of every fixture decodes without a problem: C
  // structures, unions, enumerations, typedefs, nested blocks and blocks
  // side by side, register variables and parameters, statics, C++ classes
  // with their methods, from ELF and a.out input alike.
  RunResult h = run_dump([&] {
    std::vector<std::string> a{"--hll"};
    a.insert(a.end(), all.begin(), all.end());
    return a;
  }());
  EXPECT_TRUE(h.status_is(0)) << h;
  EXPECT_EQ(h.err, "");
  EXPECT_NE(h.out.find("$$SYMBOLS:\n      compile-unit"), std::string::npos);
}

// What a reader looks for, in the dump of a converted object with debug
// information, of one with weak symbols, and of a library.
TEST_F(Dump, ShowsRecordsWithTheirReferencesSpelledOut) {
  struct Case {
    const char *input;
    std::vector<std::string> options;
    bool hll;
    std::vector<std::string> expected;  // lines or parts of lines
  };
  // Some of the numbers check each other. THEADR has length 9: one count byte, the seven
  // characters of "hello.c" and the checksum. The sum of its other bytes is 821, or 0x35 modulo
  // 256, so the checksum is 0x100 - 0x35 = 0xCB. Segment length 0xD1 is 209, the length of the
  // data record that fills it. The acbp byte 0xA9 is 101 010 0 1 in bits: alignment 5, combination
  // 2, not big, use32. The public offset 0x33 of "hello" returns in the HLL procedure line.
  const std::vector<Case> cases = {
      {"elf/hello-stabs.o",
       {},
       true,
       {"module 1: \"hello.c\" at 0x0,", "  0x000000 THEADR (0x80) length=9 checksum=0xCB ok\n      \"hello.c\"\n",
        "      attr=00 class=AC TIS level=0x101\n",
        "      1 \"TEXT32\" class=\"CODE\" overlay=\"\" acbp=0xA9 (align=dword combine=public use32) length=0xD1\n",
        "      2 \"DGROUP\" segments=3 \"BSS32\",2 \"DATA32\"\n",
        "      1 \"greeting_count\" type=0 near length=0x4\n",
        "      group=1 \"FLAT\" segment=1 \"TEXT32\" \"hello\" offset=0x33 type=522\n",
        "      segment=1 \"TEXT32\" offset=0x0 length=209\n        0000: 55 89 E5 56 53 8B 45 08",
        "      THREAD frame 0 F1:1 (group \"FLAT\")\n",
        "      THREAD target 2 T6:1 (external \"greeting_count\")\n",
        "      FIXUP at=0x83 loc=9 (32-bit offset) M=0 (self-relative) frame=F1:1 (group \"FLAT\") target=T4:1 "
        "(segment \"TEXT32\") [frame thread 0] [target thread 0]\n",
        "      FIXUP at=0x20 loc=2 (segment base) M=1 (segment-relative)", "LINNUM32 (0x95)",
        "MODEND32 (0x8B) length=2", "    $$TYPES:\n      0x200 struct point, 20 bytes",
        "      procedure hello at TEXT32+0x33", "    line numbers:\n      file 1 ", "\nno problems found\n"}},
      {"elf/weak-main.o",
       {},
       false,
       {"      8 \"WEAK$ZERO\" type=0\n", "class=A8 weak extern 9 \"opt_hook\" default 8 \"WEAK$ZERO\"\n",
        "target=T6:6 (external \"weak_side\")"}},
      {"elf/libutil.a",
       {},
       false,
       {"OMF library: page size 16, 4 modules, dictionary of ", "module 1 at page 1: \"mathutil.obj\" at 0x10,",
        "dictionary:\n  block ", ": \"util_gcd\" -> page 1 \"mathutil.obj\"\n",
        "public names looked up in the dictionary:\n", "  \"util_gcd\" of \"mathutil.obj\" (page 1): found\n"}},
      {"elf/libutil.a", {"-z"}, false, {"public names looked up", "(page 1): found"}},
      {"elf/weak-weak.o", {}, false, {"      1 \"hook\" type=0\n", "$w$"}},
      // Typedef, based and register-relative records of DWARF input.
      {"dwarf/names-gcc-O0-dw5.o",
       {},
       true,
       {"      typedef u32: unsigned int\n", "      typedef binop: int (int, int) *\n",
        "      static counter ext:counter+0x0: int\n", "        based argc *[frame-8]: int\n",
        "        based argv *[frame-8]+4: signed char * *\n", "\nno problems found\n"}},
      {"dwarf/frames-clang-O0-dw5.o",
       {},
       true,
       {"        regrel block [esp+32]: int[8]\n", "        based result *[frame+8]: struct big\n",
        "\nno problems found\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    Dumped d = dump(converted(c.input, c.options), c.hll);
    EXPECT_EQ(d.status, dump::kDumpOk) << d.err;
    // Each expected piece is searched for on its own, so their order in the list does not matter.
    // A failure prints the whole dump to show what came out instead.
    for (const std::string &e : c.expected) EXPECT_NE(d.out.find(e), std::string::npos) << e << "\n" << d.out;
  }
}

// Records that no fixture has: far communals, aliases, imports and exports.
TEST_F(Dump, DecodesCommunalsAliasesImportsAndExports) {
  // Appends a counted string, one length byte and then the characters, so a name can have at most
  // 255 of them.
  auto name = [](std::vector<std::uint8_t> &v, const std::string &s) {
    v.push_back(static_cast<std::uint8_t>(s.size()));
    v.insert(v.end(), s.begin(), s.end());
  };
  std::vector<std::uint8_t> image;
  // Records land in the image in the order of the calls. THEADR has to be the first, since
  // dump_image picks the format by the first byte, and MODEND32 the last, since it ends the
  // module.
  auto add = [&](std::uint8_t type, const std::vector<std::uint8_t> &data) {
    std::vector<std::uint8_t> r = frame_record(type, data);
    image.insert(image.end(), r.begin(), r.end());
  };
  std::vector<std::uint8_t> d;
  name(d, "m.c");
  add(omf::THEADR, d);
  d = {0x00, 0xA0, 0x01, 0x00};  // IMPDEF by name
  name(d, "_DosExit");
  name(d, "DOSCALLS");
  name(d, "DosExit");
  add(omf::COMENT, d);
  d = {0x00, 0xA0, 0x01, 0x01};  // IMPDEF by ordinal
  name(d, "_DosOpen");
  name(d, "DOSCALLS");
  // The ordinal is a little-endian word: 0x11, 0x01 is 0x0111, the 273 expected below.
  d.insert(d.end(), {0x11, 0x01});
  add(omf::COMENT, d);
  d = {0x00, 0xA0, 0x02, 0x80};  // EXPDEF with ordinal
  name(d, "entry");
  name(d, "_entry");
  // Flag 0x80 above announces this word, the ordinal 5.
  d.insert(d.end(), {0x05, 0x00});
  add(omf::COMENT, d);
  d.clear();
  name(d, "_table");
  // After the type index 0x00 and the far marker 0x61, 0x81 says that a two-byte number follows:
  // 0x00, 0x01 is 0x0100. The size 4 is small enough to stand as a single byte.
  d.insert(d.end(), {0x00, 0x61, 0x81, 0x00, 0x01, 0x04});  // far: 256 elements of 4 bytes
  add(omf::COMDEF, d);
  d.clear();
  name(d, "_old");
  name(d, "_new");
  add(omf::ALIAS, d);
  add(omf::MODEND32, {0x00});

  Dumped r = dump(image);
  EXPECT_EQ(r.status, dump::kDumpOk) << r.err;
  for (const char *e : {"impdef \"_DosExit\" module=\"DOSCALLS\" entry=\"DosExit\"",
                        "impdef \"_DosOpen\" module=\"DOSCALLS\" ordinal=273",
                        "expdef flags=0x80 \"entry\" internal=\"_entry\" ordinal=5",
                        "1 \"_table\" type=0 far elements=0x100 size=0x4", "\"_old\" -> \"_new\"",
                        "2 imports, 1 exports"}) {
    EXPECT_NE(r.out.find(e), std::string::npos) << e << "\n" << r.out;
  }
}

// Malformed files: each is reported with "tarvok-dump: " on standard error
// and exit status 2.
TEST_F(Dump, ReportsMalformedFiles) {
  const std::vector<std::uint8_t> good = converted("elf/hello-stabs.o");
  const std::vector<std::uint8_t> lib = converted("elf/libutil.a");
  // The cases below index and cut `good` at small fixed offsets, so a failed conversion must stop
  // the test here.
  ASSERT_GT(good.size(), 64u);
  // Takes the vector by value, so `good` and `lib` stay intact for the other cases; at() throws if
  // an offset lies outside the image.
  auto with = [](std::vector<std::uint8_t> v, std::size_t at, std::uint8_t byte) {
    v.at(at) = byte;
    return v;
  };
  // Cutting to 0x0D bytes keeps the 12-byte THEADR record and a single byte of the next record's
  // three-byte header.
  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  struct Case {
    const char *what;
    std::vector<std::uint8_t> image;
    const char *message;
  };
  // The header record's length plus 3 is the library page size, so 21 gives 24. The dictionary
  // cases count back from the end of the file, where block 0 begins 1536 bytes before it. Bucket 4
  // is its fifth byte and holds half the offset of its entry: 0 means empty, and 1 means offset 2,
  // which is still among the buckets. The entry is a length byte, the ten characters of
  // "never_used" and the page, hence 1 + 10 to reach the low byte of the page number.
  const std::vector<Case> cases = {
      {"empty", {}, "empty file"},
      {"an ELF file", read_file(data_dir + "/elf/hello-stabs.o"), "not an OMF object or library (first byte 0x7F)"},
      {"a bad checksum", with(good, 11, static_cast<std::uint8_t>(good[11] + 1)), "bad checksum"},
      {"a record cut short", cut(good, 40), "extends past the end of the image"},
      {"no MODEND", cut(good, 0x0B), "module ends without MODEND"},
      {"a record header cut short", cut(good, 0x0D), "truncated record header"},
      {"a library page size of 24", with(lib, 1, 21), "page size 24 is not a power of two"},
      {"a library cut before its dictionary", cut(lib, lib.size() - 100), "dictionary extends past the end"},
      {"a dictionary bucket emptied", with(lib, lib.size() - 512 * 3 + 4, 0),
       "public \"never_used\" of module \"neverused.obj\" is not found in the dictionary"},
      {"a dictionary bucket pointing into the buckets", with(lib, lib.size() - 512 * 3 + 4, 1),
       "block 0 bucket 4 points outside its block"},
      {"a page that is not a module's", with(lib, lib.size() - 512 * 3 + 2 * lib[lib.size() - 512 * 3 + 4] +
                                                      1 + 10, 2),
       "names page 2, where no module starts"},
      {"an undefined segment", [] {
         // The module has a name and no segment at all, so the LEDATA record's segment index 5
         // refers to nothing. The two zeros are its offset and 0x90 is its one data byte.
         std::vector<std::uint8_t> v = frame_record(omf::THEADR, {0x01, 'm'});
         std::vector<std::uint8_t> r = frame_record(omf::LEDATA, {0x05, 0x00, 0x00, 0x90});
         v.insert(v.end(), r.begin(), r.end());
         return v;
       }(), "LEDATA SEGDEF index 5 is not defined"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // HLL decoding is on so that the decoder too has to cope with damaged modules.
    Dumped d = dump(c.image, true);
    EXPECT_EQ(d.status, dump::kDumpMalformed);
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(d.err.rfind("tarvok-dump: f: ", 0), 0u) << d.err;
    EXPECT_NE(d.err.find(c.message), std::string::npos) << d.err;
  }
}

// No prefix of a valid object or library, and no single changed byte, makes
// the dumper crash or hang; each one is a valid file or a reported one.
TEST_F(Dump, SurvivesEveryTruncationAndByteFlip) {
  for (const char *input : {"elf/hello-stabs.o", "elf/libutil.a", "aout/weak-weak.o"}) {
    SCOPED_TRACE(input);
    const std::vector<std::uint8_t> good = converted(input);
    // Runs from the empty prefix up to one byte short of the whole file.
    for (std::size_t n = 0; n < good.size(); n++) {
      std::vector<std::uint8_t> v(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      Dumped d = dump(v, true);
      ASSERT_TRUE(d.status == dump::kDumpOk || (d.status == dump::kDumpMalformed && !d.err.empty())) << n;
    }
    for (std::size_t i = 0; i < good.size(); i++) {
      // Flips the lowest bit, the highest bit or all bits: 0x8B becomes 0x8A, 0x0B or 0x74. None
      // of the masks is zero, so the byte does change each time.
      for (std::uint8_t x : {0x01, 0x80, 0xFF}) {
        std::vector<std::uint8_t> v = good;
        v[i] ^= x;
        Dumped d = dump(v, true);
        // A malformed verdict counts only if something was reported with it. ASSERT stops at the
        // first failure, and the offset it prints is enough to repeat the case.
        ASSERT_TRUE(d.status == dump::kDumpOk || (d.status == dump::kDumpMalformed && !d.err.empty())) << i;
      }
    }
  }
}

TEST_F(Dump, CommandLine) {
  fs::path obj = dir / "h.obj";
  // These cases go through the real program, which opens files by path, so the object has to be on
  // disk.
  write_file(obj.string(), converted("elf/hello-stabs.o"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // the start of each stream
  };
  // Status 1 is for a wrong command line, 2 for a file that fails. With a good and a missing file
  // together the good one is still dumped, and the status is the worse of the two.
  const std::vector<Case> cases = {
      {{}, 1, "", "tarvok-dump: no input files\nUsage: tarvok-dump [--hll] FILE...\n"},
      {{"--frobnicate", obj.string()}, 1, "", "tarvok-dump: unknown option `--frobnicate'\nUsage:"},
      {{"--help"}, 0, "Usage: tarvok-dump [--hll] FILE...\n", ""},
      {{"--version"}, 0, "tarvok-dump " TARVOK_VERSION "\n", ""},
      {{(dir / "missing.obj").string()}, 2, "",
       "tarvok-dump: cannot open `" + (dir / "missing.obj").string() + "': No such file or directory\n"},
      {{dir.path().string()}, 2, "", "tarvok-dump: cannot read `" + dir.path().string() + "': Is a directory\n"},
      {{obj.string(), (dir / "missing.obj").string()}, 2, obj.string().c_str(), "tarvok-dump: cannot open `"},
      {{"--hll", "--", obj.string()}, 0, obj.string().c_str(), ""},
  };
  for (const Case &c : cases) {
    // The first case has no arguments, so args[0] would be out of range there.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    RunResult r = run_dump(c.args);
    EXPECT_TRUE(r.status_is(c.status)) << r;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace tarvok::test
