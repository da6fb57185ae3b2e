/*
 * Builds the public name of a weak definition by appending a suffix to the original name. The
 * suffix comes in two forms, one from the cleaned module name alone and one with a time stamp in
 * front; build_markers() makes both at the module's first weak definition and they stay in the
 * shared state until weak_reset_module(). The stamp of the previous module outlives that reset, so
 * a module converted at the same clock reading gets an extra counter.
 */
#include "driver/weakname.h"

#include <cstdint>
#include <cstdio>

#include "support/diag.h"
#include "driver/legacy.h"
#include "driver/state.h"
#include "support/clock.h"

namespace tarvok {

namespace {

constexpr std::size_t MAX_NAME = 255;
constexpr std::size_t MAX_CLEAN_NAME = 124;

struct WeakNameState {
  // Of the current module; empty until its first weak definition.
  std::string weak_marker_simple;
  std::string weak_marker_ts;
  // Of the whole run.
  ClockTime tv_prev;
  std::uint32_t iOpaque = 1;
};

WeakNameState weak;

std::string base36(std::uint32_t v) {
  // The do-while form gives "0" for zero; 36 gives "10".
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string r;
  do {
    r.insert(r.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return r;
}

std::string_view last_component(std::string_view s) {
  for (char sep : {'\\', '/', ':'}) {
    std::size_t p = s.rfind(sep);
    if (p != std::string_view::npos) s = s.substr(p + 1);
  }
  return s;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void build_markers() {
  std::string clean;
  for (char c : last_component(conv.mod_name)) {
    if (clean.size() >= MAX_CLEAN_NAME) break;
    if (is_ascii_alnum(c) || c == '_' || c == '@')
      clean.push_back(c);
    else if (c == '.')
      clean.push_back('_');
  }
  weak.weak_marker_simple = "$w$" + clean;

  ClockTime now = clock_now();
  std::string ts = "$w$" + base36(static_cast<std::uint32_t>(now.sec)) + base36(static_cast<std::uint32_t>(now.usec)) + "#";
  if (now.sec == weak.tv_prev.sec && now.usec == weak.tv_prev.usec) {
    weak.iOpaque++;
    ts += base36(weak.iOpaque) + "#";
  }
  weak.tv_prev = now;
  weak.weak_marker_ts = ts + clean;
}

}  // namespace

std::string name_hash_text(std::string_view name) {
  std::uint32_t h = 5381;
  // Characters are sign-extended, so bytes from 0x80 up subtract from the hash, whatever the
  // signedness of plain char. The name "a" gives 5381 * 33 + 97 = 177670, written "!_2B606".
  for (char c : name) h = h * 33 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  char buf[16];
  std::snprintf(buf, sizeof buf, "!_%X", static_cast<unsigned>(h & 0x7FFFFFFF));
  return buf;
}

std::string weak_process_name(std::string_view org_name) {
  // A built marker starts with "$w$", so empty can only mean not built yet.
  if (weak.weak_marker_simple.empty()) build_markers();
  const std::size_t n = org_name.size();
  const std::string &simple = weak.weak_marker_simple;
  const std::string &ts = weak.weak_marker_ts;
  std::string r(org_name);
  if (!opt.opt_weakts && simple.size() + n <= MAX_NAME - 1) return r + simple;
  if (ts.size() + n <= MAX_NAME - 1) return r + ts;
  // From here on the suffix itself is cut; its first 16 characters hold "$w$" and the start of the
  // time stamp.
  if (n + 24 <= MAX_NAME - 1) return r + ts.substr(0, 16);
  std::size_t m = std::min<std::size_t>(ts.size(), 24);
  std::string h = name_hash_text(org_name);
  r.resize(MAX_NAME - m - h.size());
  r += h;
  r += ts.substr(0, m);
  warning("Symbol length truncated to 255 characters (from %d) for `%s'", static_cast<int>(n),
          shown_text(org_name).c_str());
  return r;
}

void weak_reset_module() {
  weak.weak_marker_simple.clear();
  weak.weak_marker_ts.clear();
}

void weak_reset_run() { weak = WeakNameState{}; }

bool weak_enters_dictionary(WeakKind kind) { return kind == WeakKind::text || kind == WeakKind::data; }

std::string_view dictionary_name(std::string_view name) { return name.substr(static_cast<std::size_t>(strip_underscore(name))); }

}  // namespace tarvok
