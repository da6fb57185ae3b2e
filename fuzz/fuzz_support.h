// Shared pieces of the fuzz targets: each target runs the real converter
// in-process on one input, treats a fatal error (Exit) or exhausted memory
// as a normal end, and puts every program-wide state back to its start
// before the next input.  Files the converter opens by name are memory
// files (memfd) named through /proc/self/fd, so nothing touches the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <span>
#include <string>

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

// Once per process: warnings dropped, the clock fixed, the environment
// variables that steer the program removed.
void init_process();

// The state main() sets up before the first input: the default group
// definition and a fresh module.
void begin_run();
// Closes whatever the run left open and resets every program-wide state.
void end_run();

// Runs fn() between begin_run() and end_run(); Exit and std::bad_alloc
// are the program's normal ways to stop and end it quietly.
template <class F>
void run_once(F &&fn) {
  begin_run();
  try {
    fn();
  } catch (const Exit &) {
  } catch (const std::bad_alloc &) {
  }
  end_run();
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
