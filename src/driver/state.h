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

#include "debug/hllreloc.h"
#include "support/view.h"

namespace tarvok {

struct omflib;

// The stab table of the module being converted: 12-byte entries read in
// place from the image, and their string table.
struct StabTable {
  View entries;  // sym_ptr, sym_count * 12 bytes
  std::uint32_t sym_count = 0;
  View strings;  // str_ptr
  // Which entries start a function, filled by the debug converter and
  // kept for the line numbers that are written after its tables.
  std::vector<std::uint8_t> fun_flags;
  // How many entries are N_SLINE, counted with the function flags.
  std::uint32_t line_count = 0;
  bool present() const { return sym_count != 0; }
  // The entries in place, for the loops over the whole table: one check
  // covers them all (the count is made from the view's size).
  const std::uint8_t *all_entries() const {
    entries.check(0, std::uint64_t{sym_count} * 12);
    return entries.data();
  }
  static std::uint8_t type_in(const std::uint8_t *all, std::uint32_t i) { return all[std::size_t{i} * 12 + 4]; }
  static std::int16_t desc_in(const std::uint8_t *all, std::uint32_t i) {
    const std::uint8_t *e = all + std::size_t{i} * 12;
    return static_cast<std::int16_t>(e[6] | e[7] << 8);
  }
  static std::uint32_t value_in(const std::uint8_t *all, std::uint32_t i) {
    const std::uint8_t *e = all + std::size_t{i} * 12;
    return static_cast<std::uint32_t>(e[8]) | static_cast<std::uint32_t>(e[9]) << 8 |
           static_cast<std::uint32_t>(e[10]) << 16 | static_cast<std::uint32_t>(e[11]) << 24;
  }
  std::uint32_t n_strx(std::uint32_t i) const { return entries.u32(std::uint64_t{i} * 12); }
  std::uint8_t n_type(std::uint32_t i) const { return entries.u8(std::uint64_t{i} * 12 + 4); }
  std::uint8_t n_other(std::uint32_t i) const { return entries.u8(std::uint64_t{i} * 12 + 5); }
  std::int16_t n_desc(std::uint32_t i) const { return entries.s16(std::uint64_t{i} * 12 + 6); }
  std::uint32_t n_value(std::uint32_t i) const { return entries.u32(std::uint64_t{i} * 12 + 8); }
  std::string_view name(std::uint32_t i) const { return strings.cstr(n_strx(i)); }
};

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

struct ConvState {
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

  StabTable stabs;

  // The module's HLL debugging information as the debug converter writes
  // it: $$TYPES, $$SYMBOLS, the relocations of fields in $$SYMBOLS, and
  // the offsets at which the records of each table start.
  std::vector<std::uint8_t> tt;
  std::vector<std::uint8_t> sst;
  std::vector<hll_relocation_info> sst_reloc;
  std::vector<std::uint32_t> tt_boundary;
  std::vector<std::uint32_t> sst_boundary;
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
