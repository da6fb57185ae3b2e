// The whole program on one input file: run_main() with the options that the
// first byte selects and the rest of the input as the file, which may be an
// object image of either kind or an ar archive (converted into a library, or
// member by member with -x).  Input, output object, library and response
// file are memory files; extracted members go to a private scratch
// directory that is emptied after every run.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz_support.h"

using namespace tarvok;

namespace {

void remove_scratch_dir();

// Made on first use and removed when the process ends (fork mode starts
// many processes).  Never destroyed itself, so that the exit handler can
// still name it.
const std::string &scratch_dir() {
  static const std::string *dir = [] {
    const char *base = std::getenv("TMPDIR");
    auto *d = new std::string(std::string(base && *base ? base : "/tmp") + "/tarvok-fuzz-XXXXXX");
    if (!mkdtemp(d->data())) std::abort();
    return d;
  }();
  static const bool registered = std::atexit(remove_scratch_dir) == 0;
  static_cast<void>(registered);
  return *dir;
}

void remove_scratch_dir() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

void empty_scratch_dir() {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(scratch_dir(), ec))
    std::filesystem::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static fuzz::MemFile in, out, response;
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  in.assign(std::span<const std::uint8_t>(data + 1, size - 1));

  std::vector<std::string> args = {"tarvok"};
  if (flags & 0x01) {
    args.insert(args.end(), {"-x", "-O", scratch_dir()});
  }
  if (flags & 0x02) args.push_back("-s");
  if (flags & 0x04) args.insert(args.end(), {"-z", "--debug=dwarf", "-v"});
  if (flags & 0x08) args.push_back("-Zepa");
  switch ((flags >> 4) & 3) {
    case 1: args.insert(args.end(), {"-m", "_main"}); break;
    case 2: args.push_back("-l"); break;
    case 3: args.push_back("-l_entry"); break;
    default: break;
  }
  if (flags & 0x40) args.insert(args.end(), {"-r", response.path()});
  if (flags & 0x80) args.insert(args.end(), {"-p", "16", "-h", "6", "-j"});
  if (!(flags & 0x01)) args.insert(args.end(), {"-o", out.path()});
  args.push_back(in.path());

  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  fuzz::init_process();
  {
    fuzz::QuietStderr quiet;
    run_main(static_cast<int>(args.size()), argv.data(), fuzz::run_hooks());
  }
  if (flags & 0x01) empty_scratch_dir();
  return 0;
}
