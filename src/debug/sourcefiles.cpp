#include "debug/sourcefiles.h"

#include <algorithm>

#include "driver/diag.h"
#include "driver/options.h"
#include "driver/state.h"

namespace tarvok {

SourceFiles source_files;

void file_list_init() { source_files = SourceFiles{}; }
void file_list_free() { source_files = SourceFiles{}; }

std::int32_t file_find(std::string_view name) {
  std::string full;
  if ((!name.empty() && (name[0] == '/' || name[0] == '\\')) || (name.size() >= 2 && name[1] == ':'))
    full = std::string(name);
  else
    full = conv.base_dir + std::string(name);
  convert_filename(full);
  auto it = source_files.index.find(full);
  if (it != source_files.index.end()) return it->second;
  auto n = static_cast<std::int32_t>(source_files.file_list.size());
  if (opt.hll_version == 3 && n >= 255) {
    warning("Too many source files, cannot convert line number info");
    return n;
  }
  source_files.index.emplace(full, n);
  source_files.file_list.push_back(std::move(full));
  return n;
}

std::uint32_t file_table_size() {
  std::uint32_t size = 12;
  for (const std::string &n : source_files.file_list)
    size += static_cast<std::uint32_t>(std::min<std::size_t>(n.size(), 255)) + 1;
  return size;
}

}  // namespace tarvok
