#include "driver/driver.h"
#include "support/mapped.h"
#include "support/outfile.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char **argv) {
#if defined(__GLIBC__)
  // A conversion frees large tables between its phases (the DWARF reader's
  // before the segments are written).  Kept in the heap, their pages serve
  // the next phase; given back to the kernel, as glibc does by default with
  // blocks of more than 128 KiB, each page is faulted in again.  A run is
  // short: nothing is gained by giving memory back early.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  // An interrupted run removes the outputs it had not finished.
  tarvok::install_output_cleanup();
  tarvok::install_mapped_input_guard();
  return tarvok::run_main(argc, argv);
}
