// An input file's bytes mapped into memory, read-only.
//
// A large input is mapped rather than read: its pages come from the page
// cache as they are touched, instead of being copied into a buffer that is
// first filled with zeros, and an archive's members are views of the one
// mapping.  A mapped file that another process cuts short while it is read
// would end the run with SIGBUS; the handler installed here turns that into
// the run's ordinary failure: one "tarvok: ..." line naming the file, the
// unfinished outputs removed, exit status 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarvok {

class MappedInput {
 public:
  MappedInput() = default;
  MappedInput(const MappedInput &) = delete;
  MappedInput &operator=(const MappedInput &) = delete;
  ~MappedInput() { unmap(); }

  // Maps `size` bytes of the open file `fd`, named `name` in messages;
  // false (and nothing mapped) when the file cannot be mapped, such as a
  // pipe.
  bool map(int fd, std::size_t size, const std::string &name);
  void unmap();
  bool mapped() const { return data_ != nullptr; }
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t *>(data_), size_}; }

 private:
  void *data_ = nullptr;
  std::size_t size_ = 0;
  std::string fault_message_;  // what the SIGBUS handler prints
};

// Installs the SIGBUS handler described above.
void install_mapped_input_guard();

}  // namespace tarvok
