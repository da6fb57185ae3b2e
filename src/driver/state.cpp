#include "driver/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "support/diag.h"
#include "driver/legacy.h"
#include "elf/elfmodel.h"
#include "omf/omf.h"

namespace tarvok {

ConvState conv;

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
    if (std::strchr(seps, *p)) {
      run = 0;
    } else if (++run > 511) {
      error("Name too long in option argument `%.40s...'", arg);
    }
  }
}

}  // namespace

void add_groupdef(const char *gd) {
  if (!gd || !*gd) return;
  if (std::strcmp(gd, "-") == 0) {
    opt.group_defs.reset();
    return;
  }
  check_definition_names(gd, "=, ");
  append_definition(opt.group_defs, gd, "Out of memory while setting groupdef");
}

void add_segrename(const char *sr) {
  if (!std::strchr(sr, '=')) {
    opt.udat_seg_string = std::string(sr);
    return;
  }
  check_definition_names(sr, "= ");
  append_definition(opt.seg_renames, sr, "Out of memory while setting segment rename option");
}

int get_group_name_for_seg_name(std::string_view segname, std::string &gname) {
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
        if (i > n0 && s.substr(n0, i - n0) == segname) {
          gname.assign(group);
          return 0;
        }
      }
    }
  }
  return -1;
}

void get_seg_name_for_seg_name(std::string_view oldname, std::string &newname) {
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
  newname = std::move(result);
}

int find_lname(std::string_view name) {
  std::string key(name);
  auto it = conv.lname_lookup.find(key);
  if (it != conv.lname_lookup.end()) return it->second;
  int idx = conv.lname_index++;
  conv.lnames.push_back(key);
  conv.lname_lookup.emplace(std::move(key), idx);
  return idx;
}

void free_lnames() {
  conv.lnames.clear();
  conv.lname_lookup.clear();
  conv.lname_index = 1;
}

void cleanup_for_next_file() {
  end_module_warnings();
  elf_free_module();
  conv.stabs = StabTable{};
  free_lnames();
  conv.segdef_index = 1;
  conv.group_index = 1;
  conv.sym_index = 1;
  conv.weak_zero_index = 0;
  conv.tt = {};
  conv.sst = {};
  conv.sst_reloc = {};
  conv.tt_boundary = {};
  conv.sst_boundary = {};
}

void open_output() {
  conv.out_file = std::fopen(conv.out_fname.c_str(), "wb");
  if (!conv.out_file) error("Cannot create output file `%s'", conv.out_fname.c_str());
  static_cast<void>(std::setvbuf(conv.out_file, nullptr, _IOFBF, 1 << 16));
  if (conv.response_file) {
    if (!conv.response_first) std::fputs(" &\n", conv.response_file);
    conv.response_first = 0;
    std::string name = conv.out_fname;
    convert_filename(name);
    std::fprintf(conv.response_file, "%s %s", opt.response_replace ? "-+" : "+", name.c_str());
  }
}

void close_output() {
  std::FILE *f = conv.out_file;
  if (!f) return;
  bool bad = std::fflush(f) != 0 || std::ferror(f);
  conv.out_file = nullptr;
  if (std::fclose(f) != 0) bad = true;
  if (bad) error("Write error on output file `%s'", conv.out_fname.c_str());
}

void discard_output() {
  std::FILE *f = conv.out_file;
  if (!f) return;
  conv.out_file = nullptr;
  std::fclose(f);
  struct stat st;
  if (lstat(conv.out_fname.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(conv.out_fname.c_str());
}

std::string current_directory() {
  std::vector<char> buf(PATH_MAX + 1);
  if (!getcwd(buf.data(), buf.size())) return std::string();
  return std::string(buf.data());
}

namespace {

std::string slashes_to_backslashes(std::string_view s, std::size_t max) {
  std::string r(s.substr(0, max));
  convert_filename(r);
  return r;
}

}  // namespace

void get_mod_name() {
  conv.base_dir.clear();
  bool found = false;
  const StabTable &st = conv.stabs;
  for (std::uint32_t i = 0; i < st.sym_count; i++) {
    if (st.n_type(i) != 0x64 /* N_SO */) continue;
    std::string_view name = st.name(i);
    if (name.empty()) continue;
    if (name.back() == '/') {
      if (conv.base_dir.empty()) conv.base_dir = slashes_to_backslashes(name, 255);
      continue;
    }
    conv.mod_name = slashes_to_backslashes(name, 255);
    found = true;
    break;
  }
  if (!found) {
    std::string_view o = conv.out_fname;
    std::size_t p = o.find_last_of("/\\:");
    conv.mod_name = std::string(p == std::string_view::npos ? o : o.substr(p + 1)).substr(0, 255);
  }
  // No drive letters on this platform: a missing base directory is the
  // working directory as it is, cut so that the separator still fits.
  if (conv.base_dir.empty()) conv.base_dir = current_directory().substr(0, 254) + "\\";
}

int strip_underscore(std::string_view name) { return opt.opt_rmunder && !name.empty() && name[0] == '_' ? 1 : 0; }

void convert_filename(std::string &name) {
  for (char &c : name)
    if (c == '/') c = '\\';
}

std::string build_opt_under_name(std::string_view s, int opt_addunder_flags) {
  if (s.empty() || !(opt_addunder_flags & opt.opt_addunder)) return std::string(s);
  std::string r = "_";
  r.append(s);
  return r;
}

void delete_files() {
  for (auto it = conv.files_to_delete.rbegin(); it != conv.files_to_delete.rend(); ++it)
    std::remove(it->c_str());
}

}  // namespace tarvok
