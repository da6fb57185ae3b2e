/*
 * Builds printf-style messages and routes them: warnings go to one shared sink or standard error,
 * while a fatal error is thrown as an Exit with status 2.
 */
#include "driver/diag.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "driver/options.h"

namespace tarvok {
namespace {

// Borrowed, never deleted here, so a sink must outlive its use.
WarningSink *warning_sink = nullptr;

}  // namespace

std::string vformat(const char *fmt, va_list ap) {
  va_list copy;
  // The first pass consumes the copy, leaving ap unread for the second.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  // n excludes the terminating NUL: 511 characters still fit, 512 need the 513-byte vector.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  return std::string(big.data(), static_cast<size_t>(n));
}

std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  throw Exit{2, std::move(s)};
}

void set_warning_sink(WarningSink *sink) { warning_sink = sink; }

void emit_warning_line(const std::string &line) {
  if (warning_sink) {
    warning_sink->write(line);
  } else {
    // Written with fputs because a % in the finished text must not be formatted again.
    std::fputs(line.c_str(), stderr);
  }
}

void warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit_warning_line("tarvok warning: " + s + "\n");
}

void warning_qc(const char *fmt, ...) {
  if (opt.quiet) return;
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit_warning_line("tarvok warning: " + s + "\n");
}

}  // namespace tarvok
