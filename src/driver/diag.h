// Diagnostics shared by every part of the converter.
//
// error() and usage() never return: they throw Exit, which only main() (and
// in-process tests) catch.  main() then closes and removes the partial output
// object and ends with the status carried by the exception.
#pragma once

#include <cstdarg>
#include <string>

namespace tarvok {

struct Exit {
  int status;           // 1 usage, 2 fatal error, 255 argument expansion
  std::string message;  // already formatted, without "tarvok: " and newline
};

[[noreturn]] void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning_qc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Where warnings go.  Standard error unless a test captures them.
struct WarningSink {
  virtual ~WarningSink() = default;
  virtual void write(const std::string &line) = 0;
};
void set_warning_sink(WarningSink *sink);  // nullptr restores standard error
void emit_warning_line(const std::string &line);

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char *fmt, va_list ap);

}  // namespace tarvok
