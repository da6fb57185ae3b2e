// The settings of a run: filled once by the driver from the command line and
// the environment, then handed down read-only to every part that converts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

enum mod_type_t { MT_MODULE = 0, MT_MAIN = 1, MT_LIB = 2 };

// Which debugging information an ELF object that has both stabs and DWARF
// gives: --debug=stabs (the default) or --debug=dwarf.
enum class DebugFormat { stabs, dwarf };

struct Options {
  int hll_version = 4;
  std::string output_dir;
  int opt_weakts = 1;
  std::optional<std::string> idmdll_name = std::string("ZEPHAX");
  std::optional<std::string> dbgpack_name;
  std::vector<std::string> libreqs;  // -i, in command-line order
  int opt_x = 0;
  int opt_rmunder = 0;
  int opt_addunder = 0;
  int page_size = 0;
  int force_big = 0;
  int quiet = 0;
  int strip_symbols = 0;
  DebugFormat debug_format = DebugFormat::stabs;
  int verbose = 0;  // -v: say what debugging information was left out
  int unknown_stabs = 0;
  int delete_input_files = 0;
  std::optional<std::string> response_fname;
  int response_replace = 0;
  std::optional<std::string> entry_name;
  mod_type_t mod_type = MT_MODULE;
  std::optional<std::string> group_defs;   // each definition followed by one blank
  std::optional<std::string> seg_renames;  // each old=new followed by one blank
  std::optional<std::string> udat_seg_string;
  // VORZAKLD_TYPE as read at start-up; the module writers choose comments by it.
  std::optional<std::string> ld_type;
};

// -G and -D: a group definition ("-" clears them all) and a segment rename
// (without "=", the name of the data segment).
void add_groupdef(Options &opt, const char *gd);
void add_segrename(Options &opt, const char *sr);
// The group of a segment (0, or -1 when it is in none) and its name after the
// renames.
int get_group_name_for_seg_name(const Options &opt, std::string_view segname, std::string &gname);
void get_seg_name_for_seg_name(const Options &opt, std::string_view oldname, std::string &newname);
// -z: 1 when the name loses its leading underscore.
int strip_underscore(const Options &opt, std::string_view name);
// -Z: the name with an underscore added when the flags select its kind.
std::string build_opt_under_name(const Options &opt, std::string_view s, int opt_addunder_flags);

}  // namespace tarvok
