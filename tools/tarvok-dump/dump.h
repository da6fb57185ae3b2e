// tarvok-dump: prints an OMF object module or OMF library readably, record
// by record, and checks it on the way (framing, checksums, indexes, fixups,
// library pages and dictionary).  It reads files through the OMF reader
// and the HLL decoder that the tests use, so what it shows is what the
// tests check.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

namespace tarvok::dump {

struct DumpOptions {
  bool hll = false;  // decode $$TYPES, $$SYMBOLS and the line-number tables
};

// Exit statuses of tarvok-dump.
inline constexpr int kDumpOk = 0;         // read and every check passed
inline constexpr int kDumpUsage = 1;      // the command line was wrong
inline constexpr int kDumpMalformed = 2;  // unreadable, not OMF, or a check failed

// Dumps one file image to `out`; each problem goes to `err` as
// "tarvok-dump: NAME: problem".  Returns kDumpOk or kDumpMalformed.
int dump_image(std::span<const std::uint8_t> image, const std::string &name, const DumpOptions &options,
               std::ostream &out, std::ostream &err);

// Reads and dumps the file at `path`.
int dump_file(const std::string &path, const DumpOptions &options, std::ostream &out, std::ostream &err);

// The whole program: options, files, exit status.
int dump_main(int argc, char **argv, std::ostream &out, std::ostream &err);

}  // namespace tarvok::dump
