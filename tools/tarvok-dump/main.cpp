/*
 * Hands dump_main the standard streams and turns standard exceptions that escape it into
 * kDumpMalformed.
 */
#include <exception>
#include <iostream>
#include <new>

#include "tarvok-dump/dump.h"

int main(int argc, char **argv) {
  try {
    int status = tarvok::dump::dump_main(argc, argv, std::cout, std::cerr);
    std::cout.flush();
    // Buffered output may fail only at the flush, so a bad stream here overrides even kDumpOk.
    return std::cout ? status : tarvok::dump::kDumpMalformed;
  } catch (const std::bad_alloc &) {
    std::cerr << "tarvok-dump: out of memory\n";
  } catch (const std::exception &e) {
    std::cerr << "tarvok-dump: " << e.what() << "\n";
  }
  return tarvok::dump::kDumpMalformed;
}
