// The source file list of the module whose line numbers are converted, in
// the order the line-number tables name the files; both front ends fill it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvok {

struct SourceFiles {
  std::vector<std::string> file_list;
  std::unordered_map<std::string, std::int32_t> index;
};
extern SourceFiles source_files;

void file_list_init();
void file_list_free();
// Index of the name in the list, adding it when new: relative names are
// taken to be in base_dir, and slashes become backslashes.
std::int32_t file_find(std::string_view name);
// 12 + the length + 1 of every name, each counted at most 255 long.
std::uint32_t file_table_size();

}  // namespace tarvok
