// One module's conversion as both front ends keep it: where it goes, its
// OMF names, and its debugging tables.  A front end makes one for each
// module and drops it after, so nothing passes from one module to the next.
#pragma once

#include "debug/hll.h"
#include "omf/module.h"

namespace tarvok {

struct ModuleConversion : ModuleOutput, OmfModuleState, DebugTables {
  ModuleConversion() = default;
  explicit ModuleConversion(const ModuleOutput &out) : ModuleOutput(out) {}

  // The module's name and base directory: from the stabs' first source
  // file (N_SO) and the directory before it, else the output file's name
  // and the working directory.
  void find_module_name();
};

}  // namespace tarvok
