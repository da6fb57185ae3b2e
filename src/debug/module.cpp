#include "debug/module.h"

#include "support/paths.h"

namespace tarvok {

namespace {

std::string slashes_to_backslashes(std::string_view s, std::size_t max) {
  std::string r(s.substr(0, max));
  convert_filename(r);
  return r;
}

}  // namespace

void ModuleConversion::find_module_name() {
  base_dir.clear();
  bool found = false;
  const StabTable &st = stabs;
  for (std::uint32_t i = 0; i < st.sym_count; i++) {
    if (st.n_type(i) != 0x64 /* N_SO */) continue;
    std::string_view name = st.name(i);
    if (name.empty()) continue;
    if (name.back() == '/') {
      if (base_dir.empty()) base_dir = slashes_to_backslashes(name, 255);
      continue;
    }
    mod_name = slashes_to_backslashes(name, 255);
    found = true;
    break;
  }
  if (!found) {
    std::string_view o = out_fname;
    std::size_t p = o.find_last_of("/\\:");
    mod_name = std::string(p == std::string_view::npos ? o : o.substr(p + 1)).substr(0, 255);
  }
  // No drive letters on this platform: a missing base directory is the
  // working directory as it is, cut so that the separator still fits.
  if (base_dir.empty()) base_dir = current_directory().substr(0, 254) + "\\";
}

}  // namespace tarvok
