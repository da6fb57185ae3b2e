// What the driver hands a front end for one module, and the OMF names and
// indices of the module being written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "omf/weakname.h"
#include "support/clock.h"
#include "support/diag.h"
#include "support/options.h"

namespace tarvok {

struct omflib;

// The run's settings and services, made by the driver once per run.
struct RunContext {
  const Options &opt;
  Diag &diag;
  Clock &clock;
  WeakStamp &weak_stamp;
};

// Where one module goes and how messages name it, set by the driver.
struct ModuleOutput {
  std::string inp_fname;    // the input file
  std::string error_fname;  // the input as messages name it ("lib.a(member.o)")
  std::string out_fname;    // the object file; the module's name when the stabs give none
  std::FILE *out_file = nullptr;  // the object file being written, or
  omflib *out_lib = nullptr;      // the library that takes the module,
  std::uint16_t mod_page = 0;     // at this page
};

// The module's LNAMES list, in index order (index = position + 1), and the
// next index of each kind of definition.
struct OmfModuleState {
  std::vector<std::string> lnames;
  std::unordered_map<std::string, int> lname_lookup;
  int lname_index = 1;
  int segdef_index = 1;
  int group_index = 1;
  int sym_index = 1;
  int weak_zero_index = 0;

  std::string mod_name;
  std::string base_dir;

  // The index of a name in LNAMES, added at the end when it is new.
  int find_lname(std::string_view name);
  void clear_lnames();
};

}  // namespace tarvok
