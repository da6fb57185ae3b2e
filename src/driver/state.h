// Conversion state shared by the driver and both front ends: the module's
// LNAMES list, group definitions and segment renames, output files and the
// response file, module name, underscores, and the files to delete.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug/module.h"
#include "support/paths.h"
#include "support/view.h"

namespace tarvok {

struct omflib;

// Strings found at symbols of other members of the input archive (for the
// import tables of a.out import libraries), and an index of the first
// definition of each name among the members searched so far, so that the
// archive is read at most once per input file.
struct ModstrCache {
  struct Definition {
    long member = 0;  // file offset of the member's data
    long size = 0;
    std::uint8_t type = 0;  // N_TEXT | N_EXT or N_DATA | N_EXT
    std::uint32_t value = 0;
  };
  std::unordered_map<std::string, std::string> strings;  // modstr_cache: symbol -> str
  std::unordered_map<std::string, Definition> definitions;
  long next_member = 8;       // header offset where the search goes on
  bool search_ended = false;  // end of the archive, or a member that ends the search
};

// The run's state: the response file, the files to delete at the end, the
// open input; and, until each part is handed its own, the module being
// converted.
struct ConvState : ModuleConversion {
  std::FILE *response_file = nullptr;
  int response_first = 1;

  std::vector<std::string> files_to_delete;  // in conversion order

  std::FILE *inp_file = nullptr;  // the open input, while it is converted
  ModstrCache modstr_cache;
};

extern ConvState conv;

void cleanup_for_next_file();
void open_output();
void close_output();
void delete_files();

// Closes the output object after a fatal error and removes it, but only when
// it is a regular file: "-o /dev/null" must never delete the device.
void discard_output();

}  // namespace tarvok
