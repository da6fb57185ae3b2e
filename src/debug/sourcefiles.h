// The source file list of the module whose line numbers are converted, in
// the order the line-number tables name the files; each front end makes
// one for its module's line numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/diag.h"

namespace tarvok {

class SourceFiles {
 public:
  // Relative names are taken to be in `base_dir`; HLL version 3 tables
  // name at most 255 files (a warning says when there are more).
  SourceFiles(std::string base_dir, int hll_version, Diag &diag)
      : base_dir_(std::move(base_dir)), hll_version_(hll_version), diag_(diag) {}

  // Index of the name in the list, adding it when new; slashes become
  // backslashes.
  std::int32_t find(std::string_view name);
  // The same, but -1 for a new name when the list holds `most` already.
  std::int32_t find_within(std::string_view name, std::size_t most);
  // 12 + the length + 1 of every name, each counted at most 255 long.
  std::uint32_t table_size() const;
  const std::vector<std::string> &names() const { return file_list_; }

 private:
  std::string base_dir_;
  int hll_version_;
  Diag &diag_;
  std::vector<std::string> file_list_;
  std::unordered_map<std::string, std::int32_t> index_;
};

}  // namespace tarvok
