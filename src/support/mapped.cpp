#include "support/mapped.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "support/diag.h"
#include "support/outfile.h"

namespace tarvok {

namespace {

// The mapping being read and its message, where the SIGBUS handler finds
// them: a signal has no context of its own.
std::atomic<const char *> mapped_begin{nullptr};
std::atomic<std::size_t> mapped_size{0};
std::atomic<const char *> mapped_message{nullptr};

extern "C" void input_cut_short(int sig, siginfo_t *info, void *) {
  const char *begin = mapped_begin.load();
  const char *message = mapped_message.load();
  const char *at = static_cast<const char *>(info->si_addr);
  if (begin && message && at >= begin && at < begin + mapped_size.load()) {
    remove_unfinished_outputs();
    ssize_t ignored = write(STDERR_FILENO, message, std::strlen(message));
    static_cast<void>(ignored);
    _exit(2);
  }
  // Any other SIGBUS is not ours to explain.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

bool MappedInput::map(int fd, std::size_t size, const std::string &name) {
  unmap();
  if (size == 0) return false;
  // Every page is read: they are mapped at once, not one fault at a time.
  void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (p == MAP_FAILED) return false;
  data_ = p;
  size_ = size;
  fault_message_ = format("tarvok: %s: the file was cut short by another program while it was read\n", name.c_str());
  mapped_message.store(fault_message_.c_str());
  mapped_size.store(size_);
  mapped_begin.store(static_cast<const char *>(data_));
  return true;
}

void MappedInput::unmap() {
  if (!data_) return;
  mapped_begin.store(nullptr);
  mapped_message.store(nullptr);
  munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void install_mapped_input_guard() {
  struct sigaction sa {};
  sa.sa_sigaction = input_cut_short;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace tarvok
