// Diagnostics shared by every part of the converter.
//
// error() and usage() never return: they throw Exit, which only the driver
// (and in-process tests) catch.  main() then closes and removes the partial output
// object and ends with the status carried by the exception.
//
// Text taken from an input (names, stab strings) may hold any byte.  Every
// message is built by format(), which shows each %s and %c argument as
// printable text, so that no input can cut a message short or break it
// across lines.  While a stab entry is being read, a %s argument is also cut
// to a window of shown_text(): the stab string around where reading stands,
// any other string from its beginning.  And a warning of one format about
// one stab entry is shown once per module; Diag::end_module() tells how
// many more there were.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvok {

struct Exit {
  int status;           // 0 --help and --version, 1 usage, 2 fatal error, 255 argument expansion
  std::string message;  // already formatted, without "tarvok: " and newline
};

// A fatal error outside the reading of a stab string.
[[noreturn]] void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// printf-style, for messages (see above), outside the reading of a stab
// string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char *fmt, va_list ap);

// Where warnings go.  Standard error unless a test captures them.
struct WarningSink {
  virtual ~WarningSink() = default;
  virtual void write(const std::string &line) = 0;
};

// Where the stabs parser stands in the string it reads: the string, the
// byte it is at, and the stab entry's index.
struct ParseCursor {
  const char *start = nullptr;
  const char *ptr = nullptr;
  const std::int64_t *pindex = nullptr;
};

// The warnings of one run, and the messages that may quote a stab string.
// The driver makes one per run; every part that warns is given it.
class Diag {
 public:
  explicit Diag(WarningSink *sink = nullptr, bool quiet = false) : sink_(sink), quiet_(quiet) {}
  Diag(const Diag &) = delete;
  Diag &operator=(const Diag &) = delete;

  void set_sink(WarningSink *sink) { sink_ = sink; }  // nullptr: standard error
  void set_quiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }

  void warning(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // A warning that -q suppresses.
  void warning_qc(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // warning() with the arguments as a list; false when the warning was a
  // repeat and not shown.
  bool vwarning(const char *fmt, va_list ap);
  // error() and format() that cut a %s argument to a window while a stab
  // string is being read.
  [[noreturn]] void error(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  std::string format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  std::string vformat(const char *fmt, va_list ap) const;
  // A line as it stands (listings, position lines).
  void emit_line(const std::string &line);

  // The stabs parser points at its cursor while it reads a module's
  // strings, and clears it after.
  void set_cursor(const ParseCursor *cursor) { cursor_ = cursor; }
  const ParseCursor *cursor() const { return cursor_; }

  // At the end of a module: a line "N more warnings like this suppressed"
  // for each warning that had repeats; then the module's count starts again.
  void end_module();

 private:
  struct Repeats {
    std::int64_t entry;
    std::string first_line;
    std::size_t more = 0;
  };
  struct RepeatKey {
    const char *fmt;
    std::int64_t entry;
    bool operator==(const RepeatKey &) const = default;
  };
  struct RepeatKeyHash {
    std::size_t operator()(const RepeatKey &k) const {
      return std::hash<const void *>()(k.fmt) ^ (std::hash<std::int64_t>()(k.entry) * 0x9E3779B97F4A7C15ull);
    }
  };
  std::int64_t stab_entry() const;

  WarningSink *sink_ = nullptr;
  bool quiet_ = false;
  const ParseCursor *cursor_ = nullptr;
  // The first warning of a kind in this module, and how many like it followed.
  std::unordered_map<RepeatKey, std::size_t, RepeatKeyHash> repeat_index_;  // into repeats_
  std::vector<Repeats> repeats_;                                            // in the order first seen
};

// Input text as messages show it: each byte outside 0x20..0x7E as \xNN, and
// when that is longer than 80 characters, a window of at most 80 around the
// byte at `fault`, with "..." where the text is cut.
inline constexpr std::size_t SHOWN_TEXT_WIDTH = 80;
std::string shown_text(std::string_view text, std::size_t fault = 0);

}  // namespace tarvok
