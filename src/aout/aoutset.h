// Set vectors of an a.out module: three segments per set, named after it.
#pragma once

#include <vector>

namespace tarvok::aout {

void sets_init();
void sets_free();
// Collects the set entries and registers the segment names.
void define_set_names();
// SEGDEFs of all sets, between the data and the BSS segment.
void write_set_segs();
// The SEGDEF indices of all set segments in order, members of DGROUP.
std::vector<int> set_segments();
// The PUBDEF of every set the module defines.
void write_set_pub();
// The contents of the set segments.
void write_set_data();

}  // namespace tarvok::aout
