#include "driver/driver.h"
#include "support/bigalloc.h"
#include "support/mapped.h"
#include "support/outfile.h"

int main(int argc, char **argv) {
  tarvok::configure_heap();
  // An interrupted run removes the outputs it had not finished.
  tarvok::install_output_cleanup();
  tarvok::install_mapped_input_guard();
  return tarvok::run_main(argc, argv);
}
