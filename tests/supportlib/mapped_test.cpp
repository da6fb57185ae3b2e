// Mapped inputs: the bytes of the file, and a file cut short by another
// program while it is mapped ends the run as a failure, not a crash.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mapped.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

TEST(MappedInput, MapsTheFileAndTellsACutShortFileFromACrash) {
  TempDir dir;
  const std::string path = (dir / "in.o").string();
  std::vector<std::uint8_t> bytes(3 * 65536);
  for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<std::uint8_t>(i * 7);
  write_file(path, bytes);
  {
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    MappedInput m;
    ASSERT_TRUE(m.map(fd, bytes.size(), path));
    close(fd);
    EXPECT_EQ(std::vector<std::uint8_t>(m.bytes().begin(), m.bytes().end()), bytes);
  }
  // A pipe cannot be mapped: the caller reads it instead.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  MappedInput none;
  EXPECT_FALSE(none.map(p[0], 100, "pipe"));
  EXPECT_FALSE(none.mapped());
  close(p[0]);
  close(p[1]);

  EXPECT_EXIT(
      {
        install_mapped_input_guard();
        int fd = open(path.c_str(), O_RDONLY);
        MappedInput m;
        if (fd < 0 || !m.map(fd, bytes.size(), "lib.a")) _exit(3);
        if (truncate(path.c_str(), 100) != 0) _exit(4);
        volatile std::uint8_t sum = 0;
        for (std::uint8_t b : m.bytes()) sum = static_cast<std::uint8_t>(sum + b);
        _exit(5);
      },
      ::testing::ExitedWithCode(2), "^tarvok: lib\\.a: the file was cut short by another program while it was read\n$");
}

}  // namespace
}  // namespace tarvok::test
