// Tests of the flat linker. Fixup semantics are checked on a module written
// by hand; end to end, nasm assembles the programs under testdata/ into OMF
// objects, the linker makes an i386 executable, and the test runs it and
// compares its exit status and output.
#include "support/flat_linker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/omf_reader.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The path goes one level up from TARVOK_TEST_DATA and then into support/testdata, so that macro
// must name a directory next to support.
const std::filesystem::path kSources = std::filesystem::path(TARVOK_TEST_DATA) / ".." / "support" / "testdata";

// Returns a path that execv can take directly, as execv does not search PATH itself. An unset PATH
// reads as an empty string, so the loop finds no entry and the result is nullopt. An empty entry
// between colons means the current directory.
std::optional<std::string> find_in_path(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// status stays -1 when the pipe, the fork or the wait fails, so no exit status can be mistaken for
// that. An execv that fails shows up as 127.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
};

// Runs argv with its standard output captured; a program that hangs is
// killed by an alarm after ten seconds.
RunResult run(const std::vector<std::string> &argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    // Once descriptor 1 refers to the pipe, both original descriptors go. A program that kept an
    // open copy of the read end would get no broken pipe when the parent stops reading.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // A pending alarm survives execv, so the limit holds for the new program. Its SIGALRM then
    // ends the program unless it handles the signal, and that is reported as 128 + SIGALRM.
    alarm(10);
    std::vector<char *> args;
    // The pointers refer to the strings in argv, which live until execv replaces the process. The
    // cast satisfies execv's signature; it does not modify the strings.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit, not exit: the forked copy must not run the test process's exit handlers or flush its
    // inherited stdio buffers a second time.
    _exit(127);
  }
  // The parent must drop its own write end before reading, or read would never report end of file.
  close(pipe_fds[1]);
  RunResult r;
  char buf[4096];
  // Draining the pipe comes before waitpid. A child that fills the pipe blocks until someone reads
  // it, so waiting first could leave both processes stuck.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // A failed fork also gets here: with no child holding the write end, the read loop ends at once
  // and the status stays -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A file that cannot be opened yields an empty vector, not an error; callers notice it through
// later checks.
Bytes read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads four bytes, lowest first: 78 56 34 12 gives 0x12345678. The top byte is widened before the
// shift so that values from 0x80 up do not reach the sign bit of an int. at() throws when the
// position runs past the end.
std::uint32_t le32(const Bytes &b, std::size_t pos) {
  return b.at(pos) | b.at(pos + 1) << 8 | b.at(pos + 2) << 16 | std::uint32_t{b.at(pos + 3)} << 24;
}

// Adds a weak-external comment (weak name, default name) behind the
// module's external definitions, as nasm cannot write one.
void make_weak(LinkInput &input, const std::string &weak, const std::string &fallback) {
  OmfFile file = read_object(input.bytes);
  ASSERT_EQ(file.modules.size(), 1u);
  const OmfModule &m = file.modules[0];
  // External indices in OMF count from 1, which leaves 0 free to mean that the name was not found.
  // Each index is written as a single byte, a form that covers values up to 127.
  std::uint8_t weak_index = 0, fallback_index = 0;
  for (std::size_t i = 0; i < m.externs.size(); ++i) {
    if (m.externs[i].name == weak) weak_index = static_cast<std::uint8_t>(i + 1);
    if (m.externs[i].name == fallback) fallback_index = static_cast<std::uint8_t>(i + 1);
  }
  ASSERT_NE(weak_index, 0);
  ASSERT_NE(fallback_index, 0);
  // A record takes a type byte, two length bytes, its data and a checksum byte, hence 4 + data
  // size. COMDEF counts too, because communals share the numbering of externals; the comment has
  // to follow both names it refers to.
  std::size_t after = 0;
  for (const OmfRecord &r : m.records) {
    if (r.type == omf::EXTDEF || r.type == omf::COMDEF) after = r.offset + 4 + r.data.size();
  }
  Bytes comment = frame_record(omf::COMENT, {0x80, 0xA8, weak_index, fallback_index});
  input.bytes.insert(input.bytes.begin() + static_cast<std::ptrdiff_t>(after), comment.begin(), comment.end());
  // Parsing the edited bytes again confirms that the insertion fell on a record boundary and that
  // the reader sees exactly one weak external.
  OmfFile check = read_object(input.bytes);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  ASSERT_EQ(check.modules[0].weak_externs.size(), 1u);
}

// TEXT32 (CODE, 4 bytes) and DATA32 (DATA, 8 bytes, in DGROUP) with one
// fixup in DATA32 whose 32-bit field at 0 initially holds `old`. SEGDEF 1
// TEXT32, 2 DATA32; GRPDEF 1 FLAT, 2 DGROUP; external 1 is the module's own
// public _start (at TEXT32+0, base group FLAT).
Bytes fixup_module(const Bytes &fixup, std::uint32_t old) {
  Bytes lnames;
  // Later records refer to these names by position, counted from 1: TEXT32 is 2, CODE 3, DATA32 4,
  // DATA 5, FLAT 6 and DGROUP 7. Reordering the list would break the SEGDEF and GRPDEF records
  // below.
  for (const char *n : {"", "TEXT32", "CODE", "DATA32", "DATA", "FLAT", "DGROUP"}) {
    Bytes name = omf_name(n);
    lnames.insert(lnames.end(), name.begin(), name.end());
  }
  Bytes start = omf_name("_start");
  // Base group 1 (FLAT) and base segment 1 (TEXT32); after the name come a 16-bit offset of 0 and
  // type index 0.
  Bytes pubdef = {1, 1};
  pubdef.insert(pubdef.end(), start.begin(), start.end());
  pubdef.insert(pubdef.end(), {0, 0, 0});
  Bytes extdef = start;
  extdef.push_back(0);
  // Segment index 2 and a 16-bit offset of 0, then the field with its low byte first. The four
  // zero bytes after it give a 16:32 pointer room for its selector and let the test notice writes
  // beyond a 32-bit field.
  Bytes data = {2, 0, 0, static_cast<std::uint8_t>(old), static_cast<std::uint8_t>(old >> 8),
                static_cast<std::uint8_t>(old >> 16), static_cast<std::uint8_t>(old >> 24), 0, 0, 0, 0};
  Bytes out;
  // The order matters: names come before the segments and groups that index them, and a FIXUPP
  // applies to the data record just before it, so the DATA32 LEDATA must directly precede the
  // fixup.
  for (const Bytes &rec : {frame_record(omf::THEADR, omf_name("fix")), frame_record(omf::LNAMES, lnames),
                           frame_record(omf::SEGDEF, {0xA9, 4, 0, 2, 3, 1}),
                           frame_record(omf::SEGDEF, {0xA9, 8, 0, 4, 5, 1}), frame_record(omf::GRPDEF, {6}),
                           frame_record(omf::GRPDEF, {7, 0xFF, 2}), frame_record(omf::EXTDEF, extdef),
                           frame_record(omf::PUBDEF, pubdef),
                           frame_record(omf::LEDATA, {1, 0, 0, 0xC3, 0x90, 0x90, 0x90}),
                           frame_record(omf::LEDATA, data), frame_record(omf::FIXUPP32, fixup),
                           frame_record(omf::MODEND32, {0})}) {
    out.insert(out.end(), rec.begin(), rec.end());
  }
  return out;
}

TEST(FlatLinkerFixups, AppliesEachFrameTargetAndLocation) {
  // Expected values are functions of these addresses because the placement is known only after the
  // link.
  struct Addresses {
    std::uint32_t text, data;
  };
  struct Case {
    const char *what;
    Bytes fixup;
    std::uint32_t old;
    std::uint64_t (*expected)(Addresses);  // the 8 bytes at DATA32 afterwards
    const char *error;                     // or the link error
  };
  // In the first fixup byte, 0x40 marks a segment-relative fixup and bits 2 to 5 hold the
  // location: 0xE4 gives 9, 0xA4 is 9 but self-relative, 0xEC gives 11. The second byte is the
  // offset 0. The third holds the frame method in bits 4 to 6 and the target method in the low
  // bits, where 4 means no displacement follows: 0x56 is F5 with an external target. Index bytes
  // follow for methods that need them; F4 and F5 take none.
  const std::vector<Case> cases = {
      {"32-bit offset, FLAT frame, segment target with displacement", {0xE4, 0, 0x10, 1, 2, 8, 0, 0, 0}, 1,
       [](Addresses a) -> std::uint64_t { return a.data + 8 + 1; }, nullptr},
      {"DGROUP frame: offset from the group's lowest segment", {0xE4, 0, 0x14, 2, 2}, 4,
       [](Addresses) -> std::uint64_t { return 4; }, nullptr},
      {"group target (T5) in the FLAT frame", {0xE4, 0, 0x15, 1, 2}, 0,
       [](Addresses a) -> std::uint64_t { return a.data; }, nullptr},
      {"self-relative, measured from the end of the field", {0xA4, 0, 0x14, 1, 1}, 2,
       [](Addresses a) -> std::uint64_t { return std::uint32_t(a.text - (a.data + 4) + 2); }, nullptr},
      {"frame of the target (F5): the external's group FLAT", {0xE4, 0, 0x56, 1}, 0,
       [](Addresses a) -> std::uint64_t { return a.text; }, nullptr},
      {"frame of an external (F2)", {0xE4, 0, 0x26, 1, 1}, 0,
       [](Addresses a) -> std::uint64_t { return a.text; }, nullptr},
      {"location frame (F4)", {0xE4, 0, 0x44, 1}, 0,
       [](Addresses a) -> std::uint64_t { return std::uint32_t(a.text - a.data); }, nullptr},
      {"16-bit offset in the segment's own frame (F0)", {0xC4, 0, 0x04, 2, 2}, 0xAAAA0006,
       [](Addresses) -> std::uint64_t { return 0xAAAA0006; }, nullptr},
      {"segment base gets the selector", {0xC8, 0, 0x14, 1, 2}, 0xAAAA0000,
       [](Addresses) -> std::uint64_t { return 0xAAAA002B; }, nullptr},
      {"16:32 pointer", {0xEC, 0, 0x14, 1, 2}, 0,
       [](Addresses a) -> std::uint64_t { return a.data | std::uint64_t{0x2B} << 32; }, nullptr},
      {"16-bit offset that overflows", {0xC4, 0, 0x14, 1, 2}, 0, nullptr,
       "fix.obj: fixup at DATA32+0: value does not fit in 16 bits"},
      {"high byte location", {0xD0, 0, 0x14, 1, 2}, 0, nullptr,
       "fix.obj: fixup at DATA32+0: location type 4 is not supported"},
  };
  for (const Case &c : cases) {
    LinkOptions options;
    options.selector = 0x2B;
    LinkResult r = link_flat({{"fix.obj", fixup_module(c.fixup, c.old)}}, options);
    if (c.error) {
      EXPECT_EQ(r.error, c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    Addresses a{};
    // The module has just two segments, so whichever is not TEXT32 must be DATA32.
    for (const PlacedSegment &s : r.segments) (s.name == "TEXT32" ? a.text : a.data) = s.address;
    // Relies on the image keeping file offsets equal to addresses minus the base, the ELF header
    // being at the base address.
    std::size_t at = a.data - options.base_address;
    // Compares all eight bytes, so a fixup that spills past its own field fails as well as one
    // with a wrong value.
    std::uint64_t got = le32(r.image, at) | std::uint64_t{le32(r.image, at + 4)} << 32;
    EXPECT_EQ(got, c.expected(a)) << c.what;
  }
}

class FlatLinker : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running, so the helpers may dereference nasm_
  // without a check.
  void SetUp() override {
    nasm_ = find_in_path("nasm");
    if (!nasm_) GTEST_SKIP() << "nasm is not installed";
  }

  // Assembles testdata/<stem>.asm into an OMF object.
  LinkInput assemble(const std::string &stem) {
    std::filesystem::path obj = tmp_ / (stem + ".obj");
    RunResult r = run({*nasm_, "-f", "obj", "-o", obj.string(), (kSources / (stem + ".asm")).string()});
    // This is a non-fatal check because gtest's fatal assertions need a function returning void.
    // After a failure the caller still gets an input, possibly with no bytes.
    EXPECT_EQ(r.status, 0) << "nasm failed on " << stem << ".asm";
    return {stem + ".obj", read_file(obj)};
  }

  // The order of the stems becomes the link order, which decides between weak definitions and
  // where combined segments start.
  std::vector<LinkInput> assemble_all(const std::vector<std::string> &stems) {
    std::vector<LinkInput> inputs;
    for (const std::string &s : stems) inputs.push_back(assemble(s));
    return inputs;
  }

  // Writes the linked image and runs it.
  RunResult run_linked(const LinkResult &linked) {
    // The counter gives each run its own file, so a test that links several programs does not
    // overwrite an earlier one.
    std::filesystem::path exe = tmp_ / ("prog" + std::to_string(++programs_));
    std::string error;
    EXPECT_TRUE(write_executable(exe, linked.image, &error)) << error;
    return run({exe.string()});
  }

  std::optional<std::string> nasm_;
  TempDir tmp_;
  int programs_ = 0;
};

TEST_F(FlatLinker, RunsAProgramWithSegmentsPlacedByClass) {
  LinkResult linked = link_flat({assemble("hello")});
  ASSERT_TRUE(linked.ok) << linked.error;
  std::vector<std::string> classes;
  for (const PlacedSegment &s : linked.segments) classes.push_back(s.class_name);
  EXPECT_EQ(classes, (std::vector<std::string>{"CODE", "CONST", "DATA", "BSS"}));
  EXPECT_TRUE(linked.segments.back().uninitialised);

  // Two load segments; the writable one ends in memory that the file does not hold.
  const Bytes &elf = linked.image;
  // An ELF32 header takes 52 bytes and each program header 32, so two of them end at 52 + 64 =
  // 116.
  ASSERT_GE(elf.size(), 52u + 64u);
  // Byte 44 is the low byte of the program header count.
  EXPECT_EQ(elf[44], 2);
  // Skips the ELF header and the first program header; the file size is at offset 16 of the second
  // and the memory size at 20. The loader fills the difference with zeros.
  std::uint32_t filesz = le32(elf, 52 + 32 + 16), memsz = le32(elf, 52 + 32 + 20);
  EXPECT_GT(memsz, filesz);

  RunResult r = run_linked(linked);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello, world\n");
}

TEST_F(FlatLinker, LinksModulesSharingCodeDataAndCommunals) {
  LinkResult linked = link_flat(assemble_all({"main", "util"}));
  ASSERT_TRUE(linked.ok) << linked.error;
  // util's _DATA follows main's 3 bytes at the next paragraph.
  EXPECT_EQ(linked.symbols["shared_value"], (linked.symbols["greeting"] + 3 + 15) / 16 * 16);
  const PlacedSegment &last = linked.segments.back();
  EXPECT_TRUE(last.uninitialised);
  // operator[] yields 0 for a missing name, so an absent counter fails this lower bound.
  EXPECT_GE(linked.symbols["counter"], last.address);
  EXPECT_LT(linked.symbols["counter"], last.address + last.size);

  RunResult r = run_linked(linked);
  EXPECT_EQ(r.status, 42);
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(FlatLinker, ResolvesCommunalsAndWeakSymbols) {
  struct Case {
    std::vector<std::string> modules;  // the first is the main program
    bool weak;                         // mark weak.asm's `maybe` as a weak external
    int status;
  };
  // Finds the segment whose half-open address range holds the symbol. at() throws for an unknown
  // name, so callers check that the symbol exists first; an address in no segment gives false.
  auto in_uninitialised = [](const LinkResult &r, const std::string &name) {
    for (const PlacedSegment &s : r.segments) {
      if (r.symbols.at(name) >= s.address && r.symbols.at(name) < s.address + s.size) return s.uninitialised;
    }
    return false;
  };
  // The exit status tells which definition was linked: for maybe, 5 is the strong one, 6 and 8 the
  // two weak ones, and 99 the default.
  const std::vector<Case> cases = {
      {{"comuser"}, false, 0},
      {{"comuser", "bufdef"}, false, 7},  // a public wins over a communal
      {{"bufdef", "comuser"}, false, 7},
      {{"weak"}, true, 99},  // the default WEAK$ZERO: address 0
      {{"weak", "maybe_strong"}, true, 5},
      {{"weak", "maybe_weak_one"}, true, 6},
      {{"weak", "maybe_weak_one", "maybe_strong"}, true, 5},  // a plain public wins over a weak definition
      {{"weak", "maybe_weak_one", "maybe_weak_two"}, true, 6},  // the first weak definition in link order
      {{"weak", "maybe_weak_two", "maybe_weak_one"}, true, 8},
      {{"weak", "maybe_weak_one"}, false, 6},  // a plain external takes a weak definition too
  };
  for (const Case &c : cases) {
    std::string what;
    for (const std::string &m : c.modules) what += m + " ";
    std::vector<LinkInput> inputs = assemble_all(c.modules);
    // The object is edited in memory after assembly, and only weak.obj; the modules that define
    // maybe stay as nasm wrote them.
    for (LinkInput &in : inputs) {
      if (c.weak && in.name == "weak.obj") make_weak(in, "maybe", "WEAK$ZERO");
    }
    LinkResult linked = link_flat(inputs);
    ASSERT_TRUE(linked.ok) << what << linked.error;
    EXPECT_EQ(run_linked(linked).status, c.status) << what << (c.weak ? "(weak)" : "");
    // The cases using weak.asm may have no buf at all. Among those with comuser, a single module
    // means that bufdef is absent, so the size tells whether buf must be a communal.
    if (linked.symbols.count("buf")) {
      // Allocated as a communal only where no module defines buf.
      EXPECT_EQ(in_uninitialised(linked, "buf"), c.modules.size() == 1) << what;
    }
  }
}

TEST_F(FlatLinker, AppliesFramesOfTargetsToCombinedSegments) {
  // A 16-bit offset with the frame of its target: the offset within _DATA.
  LinkResult alone = link_flat(assemble_all({"frames"}));
  ASSERT_TRUE(alone.ok) << alone.error;
  EXPECT_EQ(run_linked(alone).status, 8);

  // maybe_strong's 4 bytes of _DATA come first; frames' part starts at 16.
  LinkResult behind = link_flat(assemble_all({"maybe_strong", "frames"}));
  ASSERT_TRUE(behind.ok) << behind.error;
  // The 4 bytes before it round up to the next paragraph, 16, so the offset that was 8 alone
  // becomes 16 + 8 = 24.
  EXPECT_EQ(run_linked(behind).status, 24);
}

TEST_F(FlatLinker, FallsBackToTheModuleStartAddress) {
  // Covers both ways to have no entry public: an empty name and a name that no module defines.
  for (const char *entry : {"", "no_such_symbol"}) {
    LinkOptions options;
    options.entry = entry;
    LinkResult linked = link_flat({assemble("hello")}, options);
    ASSERT_TRUE(linked.ok) << linked.error;
    EXPECT_EQ(linked.entry, linked.symbols["_start"]);
    EXPECT_EQ(run_linked(linked).out, "hello, world\n");
  }
}

TEST_F(FlatLinker, ReportsLinkErrors) {
  struct Case {
    std::vector<std::string> modules;
    const char *error;
  };
  // Here weak.asm is linked without make_weak, so maybe is a plain external and must be reported.
  // Linking util twice makes its own public collide, and util alone offers neither _start nor a
  // start address.
  const std::vector<Case> cases = {
      {{"main"}, "undefined symbols: add_values, shared_value"},
      {{"weak"}, "undefined symbols: maybe"},
      {{"main", "util", "util"}, "duplicate public `add_values' in util.obj and util.obj"},
      {{"util"}, "entry symbol `_start' is undefined and no module has a start address"},
  };
  for (const Case &c : cases) {
    LinkResult linked = link_flat(assemble_all(c.modules));
    EXPECT_FALSE(linked.ok);
    EXPECT_EQ(linked.error, c.error);
    // A failed link must leave no image that a caller could write out and run.
    EXPECT_TRUE(linked.image.empty());
  }

  LinkInput corrupt = assemble("hello");
  // The THEADR record comes first: type, two length bytes, the name's length, then its characters
  // from byte 4. Flipping byte 5 alters a character but no length, so the record still parses and
  // its checksum fails. Inverting a byte changes the sum by an odd amount, so it cannot cancel
  // out.
  corrupt.bytes[5] ^= 0xFF;
  LinkResult linked = link_flat({corrupt});
  EXPECT_FALSE(linked.ok);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to vary.
  EXPECT_EQ(linked.error.rfind("malformed object `hello.obj': 0x0 THEADR: bad checksum", 0), 0u) << linked.error;
}

}  // namespace
}  // namespace tarvok::test
