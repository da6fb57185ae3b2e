// Conversion of one ELF relocatable image into one OMF module.
#pragma once

#include <vector>

#include "support/view.h"

namespace tarvok {

struct segment;
struct relocation;

void convert_elf(View image);
void elf_to_omf();

// Segment contents and fixups.
void write_segments();

struct symbol;
// A defined symbol bound weak: public under its weak name, referenced
// through an external of its plain name.
bool is_weak_definition(const symbol &s);
void write_seg(segment *seg, const std::vector<const relocation *> &rels);

}  // namespace tarvok
