/*
 * Gives weak definitions public names that end in a suffix of their module. The first process_name
 * call has build_markers make a plain and a time-stamped suffix; later calls reuse both and ignore
 * mod_name. The WeakStamp behind stamp_ outlives one module's object, so a clock reading equal to
 * the last one is noticed across modules.
 */
#include "omf/weakname.h"

#include <cstdint>
#include <cstdio>


namespace tarvok {

namespace {

constexpr std::size_t MAX_NAME = 255;
constexpr std::size_t MAX_CLEAN_NAME = 124;

std::string base36(std::uint32_t v) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string r;
  do {
    r.insert(r.begin(), digits[v % 36]);
    v /= 36;
  } while (v != 0);
  return r;
}

std::string_view last_component(std::string_view s) {
  // Each separator cuts what the one before left: "C:\src/a.o" becomes "src/a.o", then "a.o".
  for (char sep : {'\\', '/', ':'}) {
    std::size_t p = s.rfind(sep);
    if (p != std::string_view::npos) s = s.substr(p + 1);
  }
  return s;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

void WeakNames::build_markers(std::string_view mod_name) {
  std::string clean;
  for (char c : last_component(mod_name)) {
    if (clean.size() >= MAX_CLEAN_NAME) break;
    if (is_ascii_alnum(c) || c == '_' || c == '@')
      clean.push_back(c);
    else if (c == '.')
      clean.push_back('_');
  }
  weak_marker_simple_ = "$w$" + clean;

  ClockTime now = clock_->now();
  std::string ts = "$w$" + base36(static_cast<std::uint32_t>(now.sec)) + base36(static_cast<std::uint32_t>(now.usec)) + "#";
  // The counter is raised before use and starts at 1, so the first repeated reading adds "2#".
  if (now.sec == stamp_->tv_prev.sec && now.usec == stamp_->tv_prev.usec) {
    stamp_->iOpaque++;
    ts += base36(stamp_->iOpaque) + "#";
  }
  stamp_->tv_prev = now;
  weak_marker_ts_ = ts + clean;
}

std::string name_hash_text(std::string_view name) {
  std::uint32_t h = 5381;
  // Going through signed char gives bytes above 0x7F the same hash whether plain char is signed or
  // not. "a" gives 5381 * 33 + 97 = 177670, shown as "!_2B606".
  for (char c : name) h = h * 33 + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
  char buf[16];
  std::snprintf(buf, sizeof buf, "!_%X", static_cast<unsigned>(h & 0x7FFFFFFF));
  return buf;
}

std::string WeakNames::process_name(std::string_view org_name, std::string_view mod_name) {
  if (weak_marker_simple_.empty()) build_markers(mod_name);
  const std::size_t n = org_name.size();
  const std::string &simple = weak_marker_simple_;
  const std::string &ts = weak_marker_ts_;
  std::string r(org_name);
  if (!opt_->opt_weakts && simple.size() + n <= MAX_NAME - 1) return r + simple;
  if (ts.size() + n <= MAX_NAME - 1) return r + ts;
  if (n + 24 <= MAX_NAME - 1) return r + ts.substr(0, 16);
  std::size_t m = std::min<std::size_t>(ts.size(), 24);
  std::string h = name_hash_text(org_name);
  // Here n is at least 231, and the resize only shortens. With 24 suffix characters and a
  // 10-character hash, 221 characters of the name stay, 255 in all. The hash covers the whole
  // name, so names that differ only in the cut part still tend to differ.
  r.resize(MAX_NAME - m - h.size());
  r += h;
  r += ts.substr(0, m);
  diag_->warning("Symbol length truncated to 255 characters (from %d) for `%s'", static_cast<int>(n),
          shown_text(org_name).c_str());
  return r;
}

bool weak_enters_dictionary(WeakKind kind) { return kind == WeakKind::text || kind == WeakKind::data; }

std::string_view dictionary_name(const Options &opt, std::string_view name) {
  return name.substr(static_cast<std::size_t>(strip_underscore(opt, name)));
}

}  // namespace tarvok
