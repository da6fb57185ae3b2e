// OS/2 import and export definitions of an a.out module, and the import
// modules of import libraries.
#pragma once

namespace tarvok::aout {

// When a library is being written: 1 when the module was an import module
// and has been written completely, else 0.
int handle_import_i2();
int handle_import_i1();
// IMPDEF and EXPDEF comments of an ordinary module.
void write_import_i2();
void write_export();

}  // namespace tarvok::aout
