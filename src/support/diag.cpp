/*
 * Turns printf-style messages into printable text, writes warnings to a sink or standard error,
 * and throws fatal errors as Exit. The formatting functions all end in format_with, which walks
 * the format itself, escapes and pads %s and %c, and leaves numbers and pointers to snprintf. The
 * free functions pass it no cursor; Diag's members pass the one set by set_cursor, which narrows
 * %s arguments to a window. The same cursor tells vwarning which stab entry a warning belongs to,
 * so that repeats are counted until end_module reports them.
 */
#include "support/diag.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>


namespace tarvok {
namespace {

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// An escaped byte takes four columns, as in "\x0a"; this must agree with what append_shown writes.
std::size_t shown_width(unsigned char c) { return printable(c) ? 1 : 4; }

void append_shown(std::string &out, unsigned char c) {
  if (printable(c)) {
    out += static_cast<char>(c);
  } else {
    static const char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
}

// `part` of a longer text (more of it before or after when so marked),
// shown in a window around `fault`: grown a byte on each side in turn while
// it and its "..." marks fit.
std::string window(std::string_view part, std::size_t fault, bool more_before, bool more_after) {
  const std::size_t n = part.size();
  // A fault at or past the end is moved to the end, and the window then grows only to the left.
  std::size_t lo = fault < n ? fault : n, hi = lo, width = 0;
  // Three columns are set aside for each "..." still needed; a side that reaches the end of the
  // whole text gives them back. For 200 printable bytes with the fault at 100, the window stops at
  // bytes 63 to 136: 74 columns and two marks make 80.
  auto fits = [&](std::size_t l, std::size_t h, std::size_t w) {
    return w + (l > 0 || more_before ? 3 : 0) + (h < n || more_after ? 3 : 0) <= SHOWN_TEXT_WIDTH;
  };
  for (bool grown = true; grown;) {
    grown = false;
    if (hi < n && fits(lo, hi + 1, width + shown_width(static_cast<unsigned char>(part[hi])))) {
      width += shown_width(static_cast<unsigned char>(part[hi++]));
      grown = true;
    }
    if (lo > 0 && fits(lo - 1, hi, width + shown_width(static_cast<unsigned char>(part[lo - 1])))) {
      width += shown_width(static_cast<unsigned char>(part[--lo]));
      grown = true;
    }
  }
  std::string out;
  if (lo > 0 || more_before) out += "...";
  for (std::size_t i = lo; i < hi; i++) append_shown(out, static_cast<unsigned char>(part[i]));
  if (hi < n || more_after) out += "...";
  return out;
}

// A %s argument: escaped always; while a stab is being read also cut to a
// window, the stab string's around where reading stands.  No byte behind
// the window is read, so a long string costs no more than its start.
std::string shown_argument(const ParseCursor *cursor, const char *s, std::size_t limit) {
  if (!s) s = "(null)";
  if (!cursor || !cursor->start) {
    std::string out;
    // The limit is tested before the byte is read, so an argument with a precision needs no
    // terminating NUL within it.
    for (std::size_t i = 0; i < limit && s[i]; i++) append_shown(out, static_cast<unsigned char>(s[i]));
    return out;
  }
  std::size_t fault = 0;
  // Only the stab string itself, known by its address, has a reading position; any other string is
  // shown from its start.
  if (s == cursor->start && cursor->ptr && cursor->ptr >= cursor->start)
    fault = static_cast<std::size_t>(cursor->ptr - cursor->start);
  // The fault lies within the string (a check, not trust: the bytes up to
  // it are read once); each shown byte takes a character at least, so
  // nothing further than the width from the fault can be in the window.
  std::size_t i = 0;
  while (i < fault && i < limit && s[i]) i++;
  fault = i;
  // With the fault at 500, part starts at byte 420 and ends at 581 at the latest, more than the
  // window can show on either side.
  std::size_t lo = fault > SHOWN_TEXT_WIDTH ? fault - SHOWN_TEXT_WIDTH : 0;
  std::size_t end = fault;
  while (end < limit && end <= fault + SHOWN_TEXT_WIDTH && s[end]) end++;
  bool more_after = end < limit && s[end] != 0;
  std::string_view part(s + lo, end - lo);
  // Here part is the whole argument, so shown_text can leave it uncut if it fits.
  if (lo == 0 && !more_after) return shown_text(part, fault);
  return window(part, fault - lo, lo > 0, more_after);
}

// The width applies to the text after escaping: byte 0x01 under %6c becomes "\x01" with two blanks
// before it.
void pad(std::string &out, const std::string &text, int width, bool left) {
  std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (text.size() >= w) {
    out += text;
  } else if (left) {
    out += text;
    out.append(w - text.size(), ' ');
  } else {
    out.append(w - text.size(), ' ');
    out += text;
  }
}

// One conversion other than %s and %c, through the C library; `directive` has
// its width and precision written out.
template <typename T>
void append_printf(std::string &out, const std::string &directive, T value) {
  char small[128];
  // snprintf returns the full length even when it had to cut the text. A result of 200 characters
  // therefore gets a buffer of 201, with room for the NUL, and is formatted again.
  int n = std::snprintf(small, sizeof small, directive.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::snprintf(big.data(), big.size(), directive.c_str(), value);
  out.append(big.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::string shown_text(std::string_view text, std::size_t fault) {
  std::size_t total = 0;
  // Counting stops once the width is exceeded, so a long text is not read to its end. 21
  // unprintable bytes already need 84 columns and lead to a window.
  for (std::size_t i = 0; i < text.size() && total <= SHOWN_TEXT_WIDTH; i++)
    total += shown_width(static_cast<unsigned char>(text[i]));
  if (total > SHOWN_TEXT_WIDTH) return window(text, fault, false, false);
  std::string out;
  for (char c : text) append_shown(out, static_cast<unsigned char>(c));
  return out;
}

namespace {

std::string format_with(const ParseCursor *cursor, const char *fmt, va_list ap_in) {
  va_list ap;
  // Arguments are taken from a copy, which leaves the caller's list where it was.
  va_copy(ap, ap_in);
  std::string out;
  for (const char *f = fmt; *f;) {
    if (*f != '%') {
      const char *next = std::strchr(f, '%');
      std::size_t n = next ? static_cast<std::size_t>(next - f) : std::strlen(f);
      out.append(f, n);
      f += n;
      continue;
    }
    const char *start = f++;
    if (*f == '%') {
      out += '%';
      f++;
      continue;
    }
    std::string flags;
    while (*f && std::strchr("-+ #0", *f)) flags += *f++;
    bool has_p = false;
    int w = 0, p = 0;
    if (*f == '*') {
      w = va_arg(ap, int);
      // As in printf, a negative width given through * means left alignment.
      if (w < 0) {
        flags += '-';
        w = -w;
      }
      f++;
    } else {
      while (*f >= '0' && *f <= '9') w = w * 10 + (*f++ - '0');
    }
    if (*f == '.') {
      has_p = true;
      f++;
      if (*f == '*') {
        p = va_arg(ap, int);
        // A negative precision given through * counts as none.
        if (p < 0) has_p = false;
        f++;
      } else {
        while (*f >= '0' && *f <= '9') p = p * 10 + (*f++ - '0');
      }
    }
    std::string len;
    while (*f && std::strchr("hljztL", *f)) len += *f++;
    char conv = *f ? *f++ : '\0';
    const bool left = flags.find('-') != std::string::npos;
    // Any * has been replaced by its number, so the directive needs just the value: "%-*.3f" with
    // a width of 8 becomes "%-8.3f".
    std::string directive =
        "%" + flags + (w ? std::to_string(w) : "") + (has_p ? "." + std::to_string(p) : "") + len + conv;
    switch (conv) {
      case 's': {
        const char *s = va_arg(ap, const char *);
        // The precision limits the bytes read from the argument, not the columns shown after
        // escaping.
        pad(out, shown_argument(cursor, s, has_p ? static_cast<std::size_t>(p) : SIZE_MAX), w, left);
        break;
      }
      case 'c': {
        std::string c;
        append_shown(c, static_cast<unsigned char>(va_arg(ap, int)));
        pad(out, c, w, left);
        break;
      }
      case 'd':
      case 'i':
        // The type named in va_arg must match what the caller passed. Arguments for h and hh
        // arrive promoted to int and take the last branch.
        if (len == "l")
          append_printf(out, directive, va_arg(ap, long));
        else if (len == "ll")
          append_printf(out, directive, va_arg(ap, long long));
        else if (len == "z" || len == "t")
          append_printf(out, directive, va_arg(ap, std::ptrdiff_t));
        else if (len == "j")
          append_printf(out, directive, va_arg(ap, std::intmax_t));
        else
          append_printf(out, directive, va_arg(ap, int));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (len == "l")
          append_printf(out, directive, va_arg(ap, unsigned long));
        else if (len == "ll")
          append_printf(out, directive, va_arg(ap, unsigned long long));
        else if (len == "z" || len == "t")
          append_printf(out, directive, va_arg(ap, std::size_t));
        else if (len == "j")
          append_printf(out, directive, va_arg(ap, std::uintmax_t));
        else
          append_printf(out, directive, va_arg(ap, unsigned));
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == "L")
          append_printf(out, directive, va_arg(ap, long double));
        else
          append_printf(out, directive, va_arg(ap, double));
        break;
      case 'p': append_printf(out, directive, va_arg(ap, void *)); break;
      default:
        // Not a conversion messages use: shown as written.
        for (const char *c = start; c < f; c++) append_shown(out, static_cast<unsigned char>(*c));
        break;
    }
  }
  va_end(ap);
  return out;
}

}  // namespace

std::string vformat(const char *fmt, va_list ap) { return format_with(nullptr, fmt, ap); }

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
  // The message is complete before the throw, so Exit owns its text and needs none of the
  // arguments.
  throw Exit{2, std::move(s)};
}

std::string Diag::vformat(const char *fmt, va_list ap) const { return format_with(cursor_, fmt, ap); }

std::string Diag::format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

void Diag::error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  throw Exit{2, std::move(s)};
}

void Diag::emit_line(const std::string &line) {
  if (sink_) {
    sink_->write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

std::int64_t Diag::stab_entry() const {
  // -1 stands for no stab entry being read; vwarning then shows the warning without counting it.
  if (!cursor_ || !cursor_->start || !cursor_->pindex) return -1;
  return *cursor_->pindex;
}

// A warning of a format already shown for the stab entry being read is
// only counted: neither formatted nor shown.
bool Diag::vwarning(const char *fmt, va_list ap) {
  std::int64_t entry = stab_entry();
  std::size_t kind = SIZE_MAX;
  if (entry >= 0) {
    // The index stored is the place that the push_back below fills, so the two must stay together.
    // The key holds the address of the format, not its text.
    auto [it, added] = repeat_index_.try_emplace(RepeatKey{fmt, entry}, repeats_.size());
    if (!added) {
      repeats_[it->second].more++;
      return false;
    }
    kind = it->second;
    repeats_.push_back(Repeats{entry, {}, 0});
  }
  std::string s = vformat(fmt, ap);
  // Only the first line is kept, so that the report in end_module stays on one line.
  if (kind != SIZE_MAX) repeats_[kind].first_line = s.substr(0, s.find('\n'));
  emit_line("tarvok warning: " + s + "\n");
  return true;
}

void Diag::warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarning(fmt, ap);
  va_end(ap);
}

void Diag::warning_qc(const char *fmt, ...) {
  // Returning here also keeps a suppressed warning out of the repeat counts.
  if (quiet_) return;
  va_list ap;
  va_start(ap, fmt);
  vwarning(fmt, ap);
  va_end(ap);
}

void Diag::end_module() {
  // The list and the index into it are emptied together, since an index left behind would point at
  // entries that are gone. A warning met four times for one entry was shown once and has more at
  // 3.
  std::vector<Repeats> done = std::move(repeats_);
  repeats_.clear();
  repeat_index_.clear();
  for (const Repeats &r : done) {
    if (r.more == 0) continue;
    emit_line(tarvok::format("tarvok warning: %zu more warnings like this suppressed (sym no.%lld): ", r.more,
                             static_cast<long long>(r.entry)) +
              r.first_line + "\n");
  }
}

}  // namespace tarvok
