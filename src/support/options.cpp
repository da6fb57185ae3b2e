/*
 * Keeps the -G and -D definitions as plain text in Options and parses that text again at each
 * lookup. The two add functions check the names and append; the two lookup functions scan from the
 * front, so the earliest match wins. The last two functions decide from the option flags whether a
 * name loses or gains an underscore.
 */
#include "support/options.h"

#include <cstring>
#include <new>

#include "support/diag.h"

namespace tarvok {

namespace {

void append_definition(std::optional<std::string> &list, const char *arg, const char *what) {
  try {
    if (!list) list.emplace();
    list->append(arg);
    list->push_back(' ');
  } catch (const std::bad_alloc &) {
    error("%s", what);
  }
}

// Names inside -G and -D arguments are limited to 511 characters; longer
// ones are refused rather than cut, so no segment lands in a group by a
// truncated name.
void check_definition_names(const char *arg, const char *seps) {
  std::size_t run = 0;
  for (const char *p = arg; *p; p++) {
    // *p is not NUL here; strchr would find a NUL as the end of seps.
    if (std::strchr(seps, *p)) {
      run = 0;
    } else if (++run > 511) {
      error("Name too long in option argument `%.40s...'", arg);
    }
  }
}

}  // namespace

void add_groupdef(Options &opt, const char *gd) {
  if (!gd || !*gd) return;
  if (std::strcmp(gd, "-") == 0) {
    opt.group_defs.reset();
    return;
  }
  check_definition_names(gd, "=, ");
  append_definition(opt.group_defs, gd, "Out of memory while setting groupdef");
}

void add_segrename(Options &opt, const char *sr) {
  // sr must not be null, unlike gd above: strchr reads it at once.
  if (!std::strchr(sr, '=')) {
    opt.udat_seg_string = std::string(sr);
    return;
  }
  check_definition_names(sr, "= ");
  append_definition(opt.seg_renames, sr, "Out of memory while setting segment rename option");
}

int get_group_name_for_seg_name(const Options &opt, std::string_view segname, std::string &gname) {
  if (!opt.group_defs) return -1;
  std::string_view s = *opt.group_defs;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    std::size_t g0 = i;
    while (i < s.size() && s[i] != '=' && s[i] != ' ') i++;
    std::string_view group = s.substr(g0, i - g0);
    if (i < s.size() && s[i] == '=') {
      i++;
      while (i < s.size() && s[i] != ' ') {
        while (i < s.size() && s[i] == ',') i++;
        std::size_t n0 = i;
        while (i < s.size() && s[i] != ',' && s[i] != ' ') i++;
        // With "G=A,B " a search for B skips the comma, takes n0 = 4 and gives G. An empty name
        // between commas never matches.
        if (i > n0 && s.substr(n0, i - n0) == segname) {
          gname.assign(group);
          return 0;
        }
      }
    }
  }
  // gname keeps its old contents when no group lists the segment.
  return -1;
}

void get_seg_name_for_seg_name(const Options &opt, std::string_view oldname, std::string &newname) {
  std::string result(oldname);
  if (opt.seg_renames) {
    std::string_view s = *opt.seg_renames;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == ' ') i++;
      if (i >= s.size()) break;
      std::size_t o0 = i;
      while (i < s.size() && s[i] != '=' && s[i] != ' ') i++;
      std::string_view old = s.substr(o0, i - o0);
      if (i < s.size()) i++;
      std::size_t n0 = i;
      while (i < s.size() && s[i] != ' ') i++;
      if (old == oldname) {
        result.assign(s.substr(n0, i - n0));
        break;
      }
    }
  }
  // Written last, so oldname may be a view of newname's own text.
  newname = std::move(result);
}

int strip_underscore(const Options &opt, std::string_view name) { return opt.opt_rmunder && !name.empty() && name[0] == '_' ? 1 : 0; }

std::string build_opt_under_name(const Options &opt, std::string_view s, int opt_addunder_flags) {
  // One bit common to both masks is enough to select the name.
  if (s.empty() || !(opt_addunder_flags & opt.opt_addunder)) return std::string(s);
  std::string r = "_";
  r.append(s);
  return r;
}

}  // namespace tarvok
