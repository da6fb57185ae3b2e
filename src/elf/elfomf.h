// Conversion of one ELF relocatable image into one OMF module.
#pragma once

#include <vector>

#include "omf/module.h"
#include "support/view.h"

namespace tarvok {

struct segment;
struct relocation;

// Converts one ELF image into one OMF module, written where `out` says.
void convert_elf(RunContext &run, const ModuleOutput &out, View image);

struct symbol;
// A defined symbol bound weak: public under its weak name, referenced
// through an external of its plain name.
bool is_weak_definition(const symbol &s);

}  // namespace tarvok
