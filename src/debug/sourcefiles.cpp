/*
 * Maps source file names to stable indexes: a list keeps them in first-seen order, and a hash map
 * beside it finds repeats.
 */
#include "debug/sourcefiles.h"

#include <algorithm>

#include "support/paths.h"

namespace tarvok {

std::int32_t SourceFiles::find(std::string_view name) { return find_within(name, static_cast<std::size_t>(-1)); }

std::int32_t SourceFiles::find_within(std::string_view name, std::size_t most) {
  std::string full;
  if ((!name.empty() && (name[0] == '/' || name[0] == '\\')) || (name.size() >= 2 && name[1] == ':'))
    full = std::string(name);
  else
    full = base_dir_ + std::string(name);
  convert_filename(full);
  // Looked up before either limit is checked, so a known name still resolves when the list is
  // full.
  auto it = index_.find(full);
  if (it != index_.end()) return it->second;
  if (file_list_.size() >= most) return -1;
  auto n = static_cast<std::int32_t>(file_list_.size());
  if (hll_version_ == 3 && n >= 255) {
    diag_.warning("Too many source files, cannot convert line number info");
    return n;
  }
  // The map must copy the name first, since the next line moves it away.
  index_.emplace(full, n);
  file_list_.push_back(std::move(full));
  return n;
}

std::uint32_t SourceFiles::table_size() const {
  std::uint32_t size = 12;
  // A 300-character name adds 255 + 1 = 256.
  for (const std::string &n : file_list_) size += static_cast<std::uint32_t>(std::min<std::size_t>(n.size(), 255)) + 1;
  return size;
}

}  // namespace tarvok
