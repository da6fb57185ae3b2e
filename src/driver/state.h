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

#include "debug/hll.h"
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

struct ConvState : DebugTables {
  // LNAMES of the current module, in index order (index = position + 1).
  std::vector<std::string> lnames;
  std::unordered_map<std::string, int> lname_lookup;
  int lname_index = 1;
  int segdef_index = 1;
  int group_index = 1;
  int sym_index = 1;
  int weak_zero_index = 0;

  // Output object file and response file.
  std::string out_fname;
  std::FILE *out_file = nullptr;
  std::FILE *response_file = nullptr;
  int response_first = 1;

  std::vector<std::string> files_to_delete;  // in conversion order

  std::string mod_name;
  std::string base_dir;

  // The current input (set by convert()).
  std::string inp_fname;
  std::string error_fname;
  std::FILE *inp_file = nullptr;  // the open input, while it is converted
  ModstrCache modstr_cache;
  omflib *out_lib = nullptr;
  std::uint16_t mod_page = 0;

};

extern ConvState conv;

int find_lname(std::string_view name);
void free_lnames();
void cleanup_for_next_file();
void open_output();
void close_output();
void get_mod_name();
void convert_filename(std::string &name);
void delete_files();

// Closes the output object after a fatal error and removes it, but only when
// it is a regular file: "-o /dev/null" must never delete the device.
void discard_output();

// The platform's current working directory (no drive letters here).
std::string current_directory();

}  // namespace tarvok
