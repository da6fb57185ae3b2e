// Output files that appear whole or not at all.
//
// An object file, a library or a response file is written to a temporary
// beside its destination and renamed over it only when it is complete, so a
// run that fails, or is stopped by SIGINT, SIGTERM or SIGHUP, leaves what
// stood under the output name before (make then sees an old target, never a
// half-written new one).  A destination that exists and is no regular file
// (a device such as /dev/null, a FIFO) is written directly: renaming over it
// would replace the node.  So is a regular destination in a directory that
// takes no new file (it could always be written there).  A symbolic link
// stays: the file it leads to is replaced.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace tarvok {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile() { discard(); }

  // The stream to write `dest` through, opened in binary or text mode; the
  // caller closes it before commit() or discard().  nullptr with errno set
  // when the file cannot be created.
  std::FILE *open(const std::string &dest, bool text = false);
  // Puts the finished file in place; false with errno set when the rename
  // fails (the temporary is then removed).
  bool commit();
  // Removes the temporary, if there is one; the destination is untouched.
  void discard();

  bool active() const { return active_; }
  const std::string &destination() const { return dest_; }

 private:
  std::string dest_;    // the name given
  std::string target_;  // the file it names: dest_, or where a symbolic link leads
  std::string temp_;    // empty: written directly
  int slot_ = -1;            // where the signal handler finds temp_
  bool active_ = false;
  bool in_place_ = false;    // a regular file written directly: no temporary could be made
};

// Installs the handler that removes the temporaries of unfinished outputs
// on SIGINT, SIGTERM and SIGHUP and then ends the process by the signal, as
// the default action would.  Signals that the caller's parent had set to be
// ignored stay ignored.
void install_output_cleanup();
// Removes those temporaries now; safe in a signal handler.
void remove_unfinished_outputs();

// The identity of a file, to tell whether an output would overwrite an
// input also through a symbolic or a hard link.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId &) const = default;
};
// False when the file does not exist (or cannot be examined).
bool file_id(const std::string &name, FileId &id);

// The system's reason for errno, for the end of a message.
std::string reason(int err);

}  // namespace tarvok
