/*
 * Starts a program with fork and execve, captures its output and reports how it ended; small file
 * helpers follow. run_program prepares the environment, path and argument arrays, then forks. The
 * child sets up its standard streams and calls execve, while the parent polls both output pipes
 * and the child until it is reaped or the deadline passes. A third pipe, closed by a successful
 * exec, brings back the reason when the start failed. After the child is reaped, the output pipes
 * are drained and the wait status is decoded. run_tarvok_at is a layer on top that controls which
 * variables the child inherits.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace tarvok::test {

namespace {

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // Two owners would close the same number twice, the second time perhaps hitting a descriptor
  // opened in between.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Closes the held descriptor before taking the new one. Without an argument it just closes, and
  // -1 then marks the object as empty.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void make_pipe(Fd &read_end, Fd &write_end) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program. For the failure pipe this is the
  // signal itself: a successful exec closes the child's write end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe2"));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

// Inherited entries are filtered first and overrides appended last, so a name in both lists ends
// up set. Dropping the inherited value of an overridden name avoids two entries for it.
std::vector<std::string> child_environment(const std::map<std::string, std::string> &overrides,
                                           const std::vector<std::string> &unset) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (std::find(unset.begin(), unset.end(), name) != unset.end()) continue;
    if (overrides.count(name)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto &[name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::string find_in_path(const std::string &name, const std::string &path_value) {
  std::stringstream dirs(path_value);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element means the current directory: "/usr/bin::/bin" also tries "./name".
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    // access() grants X_OK for a searchable directory too, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
  }
  return "";
}

// The result points into strings, which must stay alive and unchanged until execve. The closing
// null pointer is the end mark that execve requires.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reads what is available from `fd` into `sink`; returns false at end of file (or on
// an error other than a retry).
bool read_some(int fd, std::string &sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Having nothing to read at the moment is not the end: true keeps the pipe open for the next
    // poll.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Reads until end of file or until nothing more is buffered.
void drain(Fd &fd, std::string &sink) {
  // A pipe that the poll loop closed at end of file has nothing left. Otherwise the descriptor
  // becomes non-blocking, because a process left behind by the child may still hold the write end,
  // and a blocking read would wait for it.
  if (fd.get() < 0) return;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  fd.reset();
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Gives -1 when the kernel lacks the call; run_program then falls back to short waits.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void record_status(RunResult &r, int status) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

std::string RunResult::describe() const {
  std::ostringstream os;
  // The order matters: a failed start also exits with 127, and a timeout normally records a signal
  // too, so these causes come before the plain ones.
  if (!exec_error.empty()) os << "not started (" << exec_error << ")";
  else if (timed_out) os << "timed out";
  else if (exited) os << "exit status " << exit_status;
  else if (signal) os << "killed by signal " << signal << " (" << strsignal(signal) << ")";
  else os << "unknown end";
  os << "; stdout " << out.size() << " bytes; stderr: \"" << err.substr(0, 2000)
     << (err.size() > 2000 ? "...\"" : "\"");
  return os.str();
}

std::ostream &operator<<(std::ostream &os, const RunResult &r) { return os << r.describe(); }

RunResult run_program(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env_overrides,
                      const std::vector<std::string> &env_unset, const std::string &cwd,
                      std::chrono::milliseconds timeout) {
  RunResult result;
  if (argv.empty()) {
    result.exec_error = "empty argument list";
    return result;
  }

  // Everything the child needs is prepared before fork: after it, the child only calls
  // functions that are safe there.
  std::vector<std::string> env = child_environment(env_overrides, env_unset);
  std::string path = argv[0];
  if (path.find('/') == std::string::npos) {
    // Used when the child's environment has no PATH. The lookup goes by env as built above, so an
    // override of PATH counts here.
    std::string path_value = "/usr/bin:/bin";
    for (const auto &e : env)
      if (e.rfind("PATH=", 0) == 0) path_value = e.substr(5);
    path = find_in_path(argv[0], path_value);
    if (path.empty()) {
      result.exec_error = argv[0] + " not found in PATH";
      return result;
    }
  }
  // A writable copy, since execve takes arrays of char * and argv is const.
  std::vector<std::string> args = argv;
  std::vector<char *> c_argv = c_strings(args);
  std::vector<char *> c_env = c_strings(env);

  Fd out_r, out_w, err_r, err_w, fail_r, fail_w;
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(fail_r, fail_w);  // carries the errno of a failed chdir or exec
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) throw std::runtime_error(errno_text("open /dev/null"));

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(errno_text("fork"));
  // The child gets a process group of its own, so that a timeout can kill its descendants as well.
  // SIGPIPE goes back to the default because an ignored signal would stay ignored after exec.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    int code[2] = {0, 0};
    // dup2 leaves close-on-exec off on the copies, so descriptors 0, 1 and 2 survive execve while
    // the originals are closed by it.
    if (::dup2(null_in.get(), 0) < 0 || ::dup2(out_w.get(), 1) < 0 || ::dup2(err_w.get(), 2) < 0) {
      code[0] = 1;
    } else if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      code[0] = 2;
    } else {
      ::execve(path.c_str(), c_argv.data(), c_env.data());
      code[0] = 3;
    }
    // Reached only on failure, since a successful execve does not return. errno is saved before
    // write() can change it.
    code[1] = errno;
    ssize_t ignored = ::write(fail_w.get(), code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also in the parent, so that a kill at once reaches the group
  // While the parent held these write ends, the pipes would not reach end of file, and the final
  // read of fail_r would block after a successful exec.
  out_w.reset();
  err_w.reset();
  fail_w.reset();
  null_in.reset();

  Fd pidfd(open_pidfd(pid));
  bool reaped = false;
  int status = 0;
  const auto deadline = start + timeout;
  while (!reaped) {
    // Asked before the deadline is checked, so a child that has ended counts as finished even when
    // the loop wakes late.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    // The kill goes to the group, to reach descendants that hold the pipes, and to the child
    // itself in case the group does not exist. The blocking waitpid then reaps the child, so
    // status is set on this path too.
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      result.timed_out = true;
      break;
    }
    // The cast drops fractions: with 0.4 ms left it gives 0, and poll would return at once in a
    // busy loop. Adding 1 makes that a wait of 1 ms.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[3];
    int n = 0;
    int out_at = -1, err_at = -1;
    if (out_r.get() >= 0) fds[out_at = n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) fds[err_at = n++] = {err_r.get(), POLLIN, 0};
    // The cap keeps the value within int; a longer limit just takes more turns of the loop.
    int wait_ms = static_cast<int>(std::min<long long>(remaining, 60000));
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    else wait_ms = std::min(wait_ms, 10);  // no pidfd: look at the child every 10 ms
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(errno_text("poll"));
    }
    // revents also reports a hang-up, on which the read finds end of file. Closing the pipe then
    // leaves it out of the next poll, which would otherwise return at once each time.
    if (out_at >= 0 && fds[out_at].revents && !read_some(out_r.get(), result.out)) out_r.reset();
    if (err_at >= 0 && fds[err_at].revents && !read_some(err_r.get(), result.err)) err_r.reset();
  }
  // The child is gone: everything it wrote is in the pipes.
  drain(out_r, result.out);
  drain(err_r, result.err);
  record_status(result, status);

  int code[2];
  ssize_t got;
  while ((got = ::read(fail_r.get(), code, sizeof code)) < 0 && errno == EINTR) {
  }
  // A full pair means that the child failed before the program ran: code[0] is the step and
  // code[1] its errno. End of file gives 0 and leaves exec_error empty.
  if (got == static_cast<ssize_t>(sizeof code)) {
    std::string step = code[0] == 2 ? "chdir to " + cwd : code[0] == 1 ? "dup2" : "exec " + path;
    result.exec_error = step + ": " + std::strerror(code[1]);
  }
  return result;
}

const std::vector<std::string> kTarvokEnvironment = {"VORZAKOPT", "VORZAKLD_TYPE", "POSIXLY_CORRECT", "GCCLOAD",
                                                      "SOURCE_DATE_EPOCH"};

RunResult run_tarvok_at(const std::string &binary, const std::vector<std::string> &args,
                        const std::map<std::string, std::string> &env_overrides,
                        const std::vector<std::string> &env_unset, const std::string &cwd) {
  std::vector<std::string> unset = env_unset;
  for (const auto &name : kTarvokEnvironment)
    if (!env_overrides.count(name)) unset.push_back(name);
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env_overrides, unset, cwd);
}

std::vector<std::uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  // The extra parentheses make this a variable; without them the line would declare a function.
  // istreambuf_iterator keeps whitespace bytes.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void write_file(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so that a late error, such as a full disk, shows in the check that
  // follows.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string &path, const std::string &text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::string> list_dir(const std::string &path) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no particular order; sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool have_program(const std::string &name) {
  const char *p = std::getenv("PATH");
  // Falls back to the same directories as run_program when PATH is not set.
  return !find_in_path(name, p ? p : "/usr/bin:/bin").empty();
}

}  // namespace tarvok::test
