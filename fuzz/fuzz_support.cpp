/*
 * Backs the fuzz targets with memory files, a fixed environment and clock, and a scope that swaps
 * the stderr stream for one on /dev/null.
 */
#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>


namespace tarvok::fuzz {

namespace {

std::FILE *null_stream() {
  static std::FILE *f = std::fopen("/dev/null", "w");
  return f;
}

}  // namespace

MemFile::MemFile() {
  fd_ = memfd_create("tarvok-fuzz", 0);
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile::~MemFile() { close(fd_); }

void MemFile::assign(std::span<const std::uint8_t> bytes) {
  // Without this, a shorter input would keep the tail of a longer earlier one.
  if (ftruncate(fd_, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short write resumes at done, whatever the descriptor's file position.
    ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void init_process() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const char *v : {"VORZAKOPT", "VORZAKLD_TYPE", "POSIXLY_CORRECT", "GCCLOAD", "SOURCE_DATE_EPOCH"})
    unsetenv(v);
}

RunHooks run_hooks() {
  static NoWarnings no_warnings;
  return RunHooks(&no_warnings, ClockTime{1700000000, 123456});
}

QuietStderr::QuietStderr() : saved_(stderr) {
  // If /dev/null cannot be opened, stderr stays as it was and output remains visible.
  if (std::FILE *n = null_stream()) stderr = n;
}

QuietStderr::~QuietStderr() {
  std::fflush(stderr);
  stderr = saved_;
}

}  // namespace tarvok::fuzz
