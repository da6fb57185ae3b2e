#include "support/outfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace tarvok {

namespace {

// The temporaries being written, where a signal handler can reach them.  A
// signal is process-wide, so this is the one table that cannot live in the
// run's own state; a run has at most an object file (or library) and a
// response file open at once.
constexpr int TEMP_SLOTS = 4;
std::atomic<const char *> temp_slots[TEMP_SLOTS];

static_assert(std::atomic<const char *>::is_always_lock_free, "the signal handler needs lock-free slots");

extern "C" void remove_temporaries(int sig) {
  remove_unfinished_outputs();
  // SA_RESETHAND restored the default action; SA_NODEFER lets it act now.
  raise(sig);
}

int take_slot(const char *path) {
  for (int i = 0; i < TEMP_SLOTS; i++) {
    const char *expected = nullptr;
    if (temp_slots[i].compare_exchange_strong(expected, path)) return i;
  }
  return -1;  // more outputs open than expected: still removed on error, not on a signal
}

void free_slot(int &slot) {
  if (slot >= 0) temp_slots[slot].store(nullptr);
  slot = -1;
}

// The temporary's name: beside the destination, so that the rename stays
// within one file system.
std::string temp_pattern(const std::string &dest) {
  std::size_t sep = dest.find_last_of('/');
  std::size_t base_len = sep == std::string::npos ? dest.size() : dest.size() - sep - 1;
  constexpr std::size_t SUFFIX = 10;  // ".tmpXXXXXX"
  if (base_len > 0 && base_len + SUFFIX <= NAME_MAX) return dest + ".tmpXXXXXX";
  std::string dir = sep == std::string::npos ? std::string() : dest.substr(0, sep + 1);
  return dir + "tarvok.tmpXXXXXX";
}

}  // namespace

void remove_unfinished_outputs() {
  for (auto &slot : temp_slots)
    if (const char *p = slot.load()) unlink(p);
}

void install_output_cleanup() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
  }
}

std::FILE *OutputFile::open(const std::string &dest, bool text) {
  discard();
  dest_ = dest;
  target_ = dest;
  temp_.clear();
  in_place_ = false;
  const char *mode = text ? "w" : "wb";
  auto in_place = [&](bool remove_on_failure) {
    std::FILE *f = std::fopen(dest.c_str(), mode);
    active_ = f != nullptr;
    in_place_ = active_ && remove_on_failure;
    return f;
  };
  struct stat st;
  bool exists = lstat(dest.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // The link stays a link: the file it names is replaced.  One that
    // names no path (a descriptor of /proc/self/fd, a memory file) is
    // written through it.
    char *resolved = realpath(dest.c_str(), nullptr);
    if (!resolved) return in_place(stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    target_ = resolved;
    std::free(resolved);
    exists = stat(target_.c_str(), &st) == 0;
  }
  // Devices and FIFOs are written as they are; renaming over them would
  // replace the node.
  if (exists && !S_ISREG(st.st_mode)) return in_place(false);
  std::string pattern = temp_pattern(target_);
  int fd = mkstemp(pattern.data());
  if (fd < 0) {
    // A directory that takes no new file (closed to us, read-only) may
    // still hold a writable destination: it is written in place, as it
    // always could be; a failure then removes or empties the partial file,
    // since what stood there is gone already.
    const int err = errno;
    if (exists && access(dest.c_str(), W_OK) == 0) return in_place(true);
    errno = err;
    return nullptr;
  }
  temp_ = std::move(pattern);
  slot_ = take_slot(temp_.c_str());
  active_ = true;
  // mkstemp makes the file private; the result gets the mode a new file
  // would get from fopen.
  mode_t mask = umask(0);
  umask(mask);
  static_cast<void>(fchmod(fd, 0666 & ~mask));
  std::FILE *f = fdopen(fd, mode);
  if (!f) {
    int err = errno;
    close(fd);
    discard();
    errno = err;
  }
  return f;
}

bool OutputFile::commit() {
  if (!active_) return true;
  active_ = false;
  in_place_ = false;
  if (temp_.empty()) return true;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    unlink(temp_.c_str());
    free_slot(slot_);
    temp_.clear();
    errno = err;
    return false;
  }
  free_slot(slot_);
  temp_.clear();
  return true;
}

void OutputFile::discard() {
  if (!active_) return;
  active_ = false;
  if (in_place_) {
    in_place_ = false;
    // Through a link the file it leads to is emptied; the link stays.
    struct stat st;
    if (lstat(dest_.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || unlink(dest_.c_str()) != 0)
      static_cast<void>(truncate(dest_.c_str(), 0));
    return;
  }
  if (temp_.empty()) return;
  unlink(temp_.c_str());
  free_slot(slot_);
  temp_.clear();
}

bool file_id(const std::string &name, FileId &id) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  return true;
}

std::string reason(int err) { return std::strerror(err); }

}  // namespace tarvok
