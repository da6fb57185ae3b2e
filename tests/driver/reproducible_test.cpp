// Reproducible output: under SOURCE_DATE_EPOCH two runs on the same input
// give the same bytes, the time stamps carry the given seconds, the
// microseconds of the weak names follow the input's contents, and a value
// that is not a time stamp is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

const std::string data_dir = TARVOK_TEST_DATA;
constexpr std::int64_t epoch = 1700000000;  // 2023-11-14 22:13:20 UTC
const std::string epoch_text = std::to_string(epoch);

std::string base36(std::uint64_t v) {
  const char *digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string r;
  do {
    r.insert(r.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return r;
}

std::string as_text(const std::vector<std::uint8_t> &b) { return std::string(b.begin(), b.end()); }

// The time-stamped part of the first weak-definition name: "$w$", seconds
// and microseconds in base 36, "#".
std::optional<std::string> weak_stamp(const std::vector<std::uint8_t> &obj) {
  std::string s = as_text(obj);
  std::size_t p = s.find("$w$");
  if (p == std::string::npos) return std::nullopt;
  std::size_t e = s.find('#', p);
  if (e == std::string::npos) return std::nullopt;
  return s.substr(p, e + 1 - p);
}

class Reproducible : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string &name) const { return (dir / name).string(); }

  // Converts `input`, copied to NAME in an emptied working directory that
  // is the same every time (the debugging information names the directory),
  // and returns the output's bytes.
  std::vector<std::uint8_t> convert(const std::vector<std::uint8_t> &input, const std::string &name,
                                    const std::map<std::string, std::string> &env,
                                    const std::vector<std::string> &options = {}) {
    fs::path sub = dir / "work";
    fs::remove_all(sub);
    fs::create_directories(sub);
    write_file((sub / name).string(), input);
    std::vector<std::string> args = options;
    args.push_back(name);
    RunResult r = run_tarvok(args, env, {}, sub.string());
    EXPECT_TRUE(r.status_is(0)) << r;
    std::vector<std::string> outputs;
    for (const std::string &f : list_dir(sub.string()))
      if (f != name) outputs.push_back(f);
    if (outputs.size() != 1) {
      ADD_FAILURE() << "expected one output, got " << outputs.size();
      return {};
    }
    return read_file((sub / outputs[0]).string());
  }
};

struct Input {
  const char *file;
  bool weak;   // has weak definitions that get time-stamped names
  bool debug;  // carries a compile-unit record
};

const Input inputs[] = {
    {"elf/weak-weak.o", true, false},   {"elf/commonweak.o", true, false}, {"aout/weak-weak.o", true, false},
    {"aout/commonweak.o", true, false}, {"elf/hello-stabs.o", false, true}, {"elf/cxx-stabsplus.o", false, true},
    {"elf/libutil.a", false, false},    {"aout/libutil.a", false, false},
};

TEST_F(Reproducible, TwoRunsGiveTheSameBytesAndTheGivenSeconds) {
  const std::map<std::string, std::string> env = {{"SOURCE_DATE_EPOCH", epoch_text}};
  const std::string seconds = "$w$" + base36(epoch);
  for (const Input &in : inputs) {
    SCOPED_TRACE(in.file);
    std::vector<std::uint8_t> image = read_file(data_dir + "/" + in.file);
    std::string name = fs::path(in.file).filename().string();
    std::vector<std::uint8_t> first = convert(image, name, env);
    std::vector<std::uint8_t> second = convert(image, name, env);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == second) << "the two runs differ";
    if (in.weak) {
      std::optional<std::string> stamp = weak_stamp(first);
      ASSERT_TRUE(stamp);
      EXPECT_EQ(*stamp, seconds + base36(static_cast<std::uint64_t>(clock_input_usec(image))) + "#");
    }
  }
}

TEST_F(Reproducible, ArchiveMembersExtractedAgainAreTheSame) {
  const std::map<std::string, std::string> env = {{"SOURCE_DATE_EPOCH", epoch_text}};
  for (const char *lib : {"elf/libutil.a", "aout/libutil.a"}) {
    SCOPED_TRACE(lib);
    std::vector<std::uint8_t> image = read_file(data_dir + "/" + lib);
    std::vector<std::vector<std::uint8_t>> runs;
    for (int i = 0; i < 2; i++) {
      fs::path sub = dir / "work";
      fs::remove_all(sub);
      fs::create_directories(sub / "out");
      write_file((sub / "libutil.a").string(), image);
      RunResult r = run_tarvok({"-x", "-O", "out", "libutil.a"}, env, {}, sub.string());
      ASSERT_TRUE(r.status_is(0)) << r;
      std::vector<std::uint8_t> all;
      for (const std::string &f : list_dir((sub / "out").string())) {
        std::vector<std::uint8_t> b = read_file((sub / "out" / f).string());
        all.insert(all.end(), f.begin(), f.end());
        all.insert(all.end(), b.begin(), b.end());
      }
      runs.push_back(all);
    }
    ASSERT_FALSE(runs[0].empty());
    EXPECT_TRUE(runs[0] == runs[1]);
  }
}

// The microseconds stand for the input: inputs that differ in a single byte
// (one appended after the end, which the conversion ignores) get different
// weak names, and the same input under the same name the same one.
TEST_F(Reproducible, DifferentInputsGetDifferentWeakNames) {
  const std::map<std::string, std::string> env = {{"SOURCE_DATE_EPOCH", epoch_text}};
  for (const char *file : {"elf/weak-weak.o", "aout/weak-weak.o"}) {
    SCOPED_TRACE(file);
    std::vector<std::uint8_t> a = read_file(data_dir + "/" + file);
    std::vector<std::uint8_t> b = a;
    b.push_back(0);
    std::optional<std::string> sa = weak_stamp(convert(a, "w.o", env));
    std::optional<std::string> sb = weak_stamp(convert(b, "w.o", env));
    ASSERT_TRUE(sa && sb);
    EXPECT_NE(*sa, *sb);
    EXPECT_EQ(sa->substr(0, 3 + base36(epoch).size()), sb->substr(0, 3 + base36(epoch).size()));
  }
  EXPECT_NE(clock_input_usec(std::vector<std::uint8_t>{1, 2}), clock_input_usec(std::vector<std::uint8_t>{2, 1}));
}

// Seconds 0 and the largest value (and a leading zero) are time stamps too;
// -j leaves the clock out of the names altogether.
TEST_F(Reproducible, EdgeValuesAndWithoutTimeStamps) {
  std::vector<std::uint8_t> image = read_file(data_dir + "/elf/weak-weak.o");
  const std::uint64_t usec = static_cast<std::uint64_t>(clock_input_usec(image));
  struct Case {
    std::string value;
    std::uint64_t seconds;
  };
  for (const Case &c : std::vector<Case>{{"0", 0}, {"007", 7}, {"4294967295", 4294967295u}}) {
    SCOPED_TRACE(c.value);
    std::optional<std::string> s = weak_stamp(convert(image, "w.o", {{"SOURCE_DATE_EPOCH", c.value}}));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "$w$" + base36(c.seconds) + base36(usec) + "#");
  }
  std::string plain = as_text(convert(image, "w.o", {{"SOURCE_DATE_EPOCH", epoch_text}}, {"-j"}));
  EXPECT_NE(plain.find("$w$w_o"), std::string::npos);
  EXPECT_EQ(plain.find("$w$" + base36(epoch)), std::string::npos);
}

// Without SOURCE_DATE_EPOCH the weak names carry the clock's seconds.
TEST_F(Reproducible, WithoutTheVariableTheClockIsUsed) {
  std::vector<std::uint8_t> image = read_file(data_dir + "/elf/weak-weak.o");
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  std::optional<std::string> s = weak_stamp(convert(image, "w.o", {}));
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  ASSERT_TRUE(s);
  bool matched = false;
  for (std::int64_t t = before; t <= after && !matched; t++) matched = s->rfind("$w$" + base36(t), 0) == 0;
  EXPECT_TRUE(matched) << *s;
}

// The compile-unit record holds the date and time of SOURCE_DATE_EPOCH in
// UTC, whatever the time zone.
TEST_F(Reproducible, CompileUnitDateIsTheEpochInUtc) {
  std::vector<std::uint8_t> image = read_file(data_dir + "/elf/hello-stabs.o");
  for (const char *tz : {"UTC0", "ABC+5", "XYZ-9"}) {
    SCOPED_TRACE(tz);
    std::string obj = as_text(convert(image, "h.o", {{"SOURCE_DATE_EPOCH", epoch_text}, {"TZ", tz}}));
    const std::string marker = "\x0b" "Feb 28 2006";
    std::size_t p = obj.find(marker);
    ASSERT_NE(p, std::string::npos);
    ASSERT_GE(obj.size(), p + marker.size() + 8);
    std::string stamp = obj.substr(p + marker.size(), 8);
    // hours, minutes, seconds, hundredths, day, month, year (16 bits)
    EXPECT_EQ(stamp, std::string("\x16\x0d\x14\x00\x0e\x0b\xe7\x07", 8));
  }
}

TEST_F(Reproducible, InvalidValuesAreRefused) {
  fs::copy_file(data_dir + "/elf/weak-weak.o", dir / "w.o");
  for (const char *value : {"", "abc", "-1", "+5", "1.5", " 12", "12 ", "0x10", "4294967296",
                            "99999999999999999999999999"}) {
    SCOPED_TRACE(std::string("value '") + value + "'");
    RunResult r = run_tarvok({"w.o"}, {{"SOURCE_DATE_EPOCH", value}}, {}, dir.path().string());
    EXPECT_TRUE(r.status_is(2)) << r;
    EXPECT_EQ(r.err, std::string("tarvok: Invalid SOURCE_DATE_EPOCH `") + value + "'\n");
    EXPECT_FALSE(fs::exists(dir / "w.obj"));
  }
}

}  // namespace
}  // namespace tarvok::test
