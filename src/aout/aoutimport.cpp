// Import and export definitions are not converted yet: import modules are
// converted like ordinary modules and the definitions leave no trace.  Each
// function below is where that conversion goes.
#include "aout/aoutimport.h"

namespace tarvok::aout {

int handle_import_i2() { return 0; }
int handle_import_i1() { return 0; }
void write_import_i2() {}
void write_export() {}

}  // namespace tarvok::aout
