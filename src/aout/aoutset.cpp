// Set vectors are not converted yet: a module's set entries leave no trace
// in its output.  Each function below is where that conversion goes.
#include "aout/aoutset.h"

namespace tarvok::aout {

void sets_init() {}
void sets_free() {}
void define_set_names() {}
void write_set_segs() {}
std::vector<int> set_segments() { return {}; }
void write_set_pub() {}
void write_set_data() {}

}  // namespace tarvok::aout
