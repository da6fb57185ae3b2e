// Shared pieces of the fuzz targets: each target runs the real converter
// in-process on one input with a run of its own, and treats a fatal error
// (Exit) or exhausted memory as a normal end.  Files the converter opens by name are memory
// files (memfd) named through /proc/self/fd, so nothing touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "support/diag.h"

namespace tarvok::fuzz {

// A sink that drops every warning.
struct NoWarnings : WarningSink {
  void write(const std::string &) override {}
};

// A memory file with a name that fopen() can open (and truncate).
class MemFile {
 public:
  MemFile();
  ~MemFile();
  MemFile(const MemFile &) = delete;
  MemFile &operator=(const MemFile &) = delete;

  const std::string &path() const { return path_; }
  // Replaces the whole contents.
  void assign(std::span<const std::uint8_t> bytes);

 private:
  int fd_ = -1;
  std::string path_;
};

// Once per process: the environment variables that steer the program
// removed.
void init_process();

// What every run is given: warnings dropped, the clock fixed.
RunHooks run_hooks();

// Runs fn(driver) with a Driver of its own, as main() sets it up before
// the first input (the default group definition); Exit and std::bad_alloc
// are the program's normal ways to stop and end it quietly.  Nothing
// carries over to the next input.
template <class F>
void run_once(F &&fn) {
  init_process();
  try {
    Driver driver(run_hooks());
    add_groupdef(driver.opt, "DGROUP=DATA32,BSS32");
    try {
      fn(driver);
    } catch (const Exit &) {
    } catch (const std::bad_alloc &) {
    }
  } catch (const std::bad_alloc &) {
  }
}

// One image through the driver's front-end dispatch, as the input "fuzz.o"
// written to `out`.
inline void convert_one_image(Driver &driver, const std::string &out, const std::vector<std::uint8_t> &image) {
  driver.conv.inp_fname = driver.conv.error_fname = "fuzz.o";
  driver.conv.out_fname = out;
  driver.open_output();
  driver.convert_image(image.data(), image.size());
  driver.close_output();
}

// Standard error goes nowhere while this lives (the program's own
// "tarvok: ..." lines); the sanitizers and libFuzzer write to the
// descriptor or their own stream and are not affected.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  std::FILE *saved_;
};

}  // namespace tarvok::fuzz
