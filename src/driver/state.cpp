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


void convert_filename(std::string &name) {
  for (char &c : name)
    if (c == '/') c = '\\';
}


void delete_files() {
  for (auto it = conv.files_to_delete.rbegin(); it != conv.files_to_delete.rend(); ++it)
    std::remove(it->c_str());
}

}  // namespace tarvok
