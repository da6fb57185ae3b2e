// Diagnostics shared by every part of the converter.
//
// error() and usage() never return: they throw Exit, which only main() (and
// in-process tests) catch.  main() then closes and removes the partial output
// object and ends with the status carried by the exception.
//
// Text taken from an input (names, stab strings) may hold any byte.  Every
// message is built by format(), which shows each %s and %c argument as
// printable text, so that no input can cut a message short or break it
// across lines.  While a stab entry is being read, a %s argument is also cut
// to a window of shown_text(): the stab string around where reading stands,
// any other string from its beginning.  And a warning of one format about
// one stab entry is shown once per module; end_module_warnings() tells how
// many more there were.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvok {

struct Exit {
  int status;           // 0 --help and --version, 1 usage, 2 fatal error, 255 argument expansion
  std::string message;  // already formatted, without "tarvok: " and newline
};

[[noreturn]] void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning_qc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// warning() with the arguments as a list; false when the warning was a
// repeat and not shown.
bool vwarning(const char *fmt, va_list ap);

// Where warnings go.  Standard error unless a test captures them.
struct WarningSink {
  virtual ~WarningSink() = default;
  virtual void write(const std::string &line) = 0;
};
void set_warning_sink(WarningSink *sink);  // nullptr restores standard error
void emit_warning_line(const std::string &line);

// printf-style, for messages (see above).
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char *fmt, va_list ap);

// Input text as messages show it: each byte outside 0x20..0x7E as \xNN, and
// when that is longer than 80 characters, a window of at most 80 around the
// byte at `fault`, with "..." where the text is cut.
inline constexpr std::size_t SHOWN_TEXT_WIDTH = 80;
std::string shown_text(std::string_view text, std::size_t fault = 0);

// At the end of a module: a line "N more warnings like this suppressed" for
// each warning that had repeats; then the module's count starts again.
void end_module_warnings();

}  // namespace tarvok
