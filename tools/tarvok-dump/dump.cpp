/*
 * Prints OMF objects and libraries as text and reports what is wrong with them. dump_main parses
 * the command line and hands each path to dump_file, which reads the whole file into memory and
 * passes it to dump_image. That function picks the library or the object path by the first byte;
 * the readers from the test support code decode the image into modules with ready listing lines,
 * and the printers lay these out record by record. One Problems object goes along through all the
 * steps of a file, and its count at the end decides the status.
 */
#include "tarvok-dump/dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string_view>
#include <vector>

#include "support/hll_decoder.h"
#include "support/omf_reader.h"

namespace tarvok::dump {

namespace {

using test::ByteView;
using test::OmfLibrary;
using test::OmfModule;
using test::OmfRecord;

constexpr const char *kVersion = "tarvok-dump " TARVOK_VERSION;

// `digits` is a minimum width filled with zeros: hex(5, 2) gives 0x05, and the default 0 adds no
// padding. Larger values are never cut.
std::string hex(std::uint64_t v, int digits = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Names come from the file and may hold any byte. Escaping control characters, quotes and
// backslashes keeps each name on one line and unambiguous: a newline comes out as \x0A and a quote
// as \x22.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // With a signed char, bytes from 0x80 up would be negative and print as more than two hex
  // digits.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Collects the problems of one file and reports each on the error stream.
class Problems {
 public:
  // Only references are kept, so the name and the stream must outlive this object.
  Problems(const std::string &name, std::ostream &err) : name_(name), err_(err) {}
  // Written out at once, not gathered, so problem lines appear in the order in which they are
  // found.
  void add(const std::string &text) {
    err_ << "tarvok-dump: " << name_ << ": " << text << "\n";
    count_++;
  }
  int count() const { return count_; }

 private:
  const std::string &name_;
  std::ostream &err_;
  int count_ = 0;
};

// The bytes of a "data=" field, in rows of 16 with their offset in the
// record's data (the offsets that FIXUP "at=" fields give) and as text.
void print_hex_rows(std::ostream &out, std::string_view hexdigits, const char *indent) {
  std::vector<std::uint8_t> bytes;
  // Takes the digits in pairs; a single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < hexdigits.size(); i += 2) {
    // Works for 0-9 and capital A-F only: "5B" gives 5 << 4 | 11, which is 0x5B.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    bytes.push_back(static_cast<std::uint8_t>(nibble(hexdigits[i]) << 4 | nibble(hexdigits[i + 1])));
  }
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04zX:", row);
    std::string line = std::string(indent) + buf;
    std::string text;
    for (std::size_t i = row; i < row + 16; i++) {
      if (i < bytes.size()) {
        std::snprintf(buf, sizeof buf, " %02X", bytes[i]);
        line += buf;
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      } else {
        // Three blanks stand for each missing byte of the last row, the width of " %02X", so the
        // text column stays in line.
        line += "   ";
      }
    }
    out << line << "  " << text << "\n";
  }
}

// One listing line without its leading record name; a data field goes
// into rows of its own.
void print_entry(std::ostream &out, const std::string &line) {
  std::size_t space = line.find(' ');
  std::string_view text = space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
  // The data field has to be the last one of its line, since everything behind " data=" (six
  // characters) is taken as hex digits.
  std::size_t data = text.find(" data=");
  if (data == std::string_view::npos) {
    out << "      " << text << "\n";
    return;
  }
  out << "      " << text.substr(0, data) << "\n";
  print_hex_rows(out, text.substr(data + 6), "        ");
}

// The record header: offset, type, length and the checksum as found.
void print_record(std::ostream &out, ByteView image, const OmfRecord &rec, const std::string &type_name) {
  // rec.data leaves out the checksum, while the length field of a record counts it, hence the 1.
  // The header is three bytes, so the checksum lies at offset + 2 + length: for a THEADR at 0 with
  // length 9 that is byte 11. The whole record must lie inside the image.
  std::size_t length = rec.data.size() + 1;
  std::uint8_t checksum = image[rec.offset + 2 + length];
  unsigned sum = 0;
  for (std::size_t i = rec.offset; i < rec.offset + 3 + length; i++) sum += image[i];
  // A record is good when all its bytes, checksum included, add up to 0 modulo 256. `sum` already
  // holds the checksum found, so subtracting it from that byte leaves the negated sum of the
  // others. If those add up to 0x35 and the byte is 0xCC, then sum is 0x101 and the expected value
  // is (0xCC - 0x101) & 0xFF = 0xCB.
  std::string check = sum % 256 == 0 ? "ok" : "BAD, expected " + hex((checksum - sum) & 0xFF, 2);
  out << "  " << hex(rec.offset, 6) << " " << type_name << " (" << hex(rec.type, 2) << ") length=" << length
      << " checksum=" << hex(checksum, 2) << " " << check << "\n";
}

// The record type's name as the reader's listing spells it (its first
// line about the record is `line`); "record" for a record without lines.
std::string record_type_name(const OmfModule &m, std::size_t record, std::size_t line) {
  // The type name is the first word of the listing line, the same word that print_entry drops. The
  // bounds test comes first because `line` is one past the end once all lines are printed.
  if (line < m.listing.size() && m.listing_record[line] == record) return m.listing[line].substr(0, m.listing[line].find(' '));
  return "record";
}

void print_hll(std::ostream &out, ByteView image, const OmfModule &m, Problems &problems) {
  bool any = false;
  for (const test::OmfSegdef &s : m.segdefs) {
    if (s.name != "$$TYPES" && s.name != "$$SYMBOLS") continue;
    any = true;
    // The contents come from LEDATA records, so a length beyond the file
    // is a lie that would only cost memory.
    if (s.length > image.size()) {
      problems.add("module " + quote(m.name) + ": segment " + s.name + " claims " + std::to_string(s.length) +
                   " bytes, more than the file holds");
      // Gives up before decode_hll is called, so the claimed length is never used for this module.
      // The rest of the file is still dumped.
      return;
    }
  }
  out << "  HLL debugging information:\n";
  if (!any) {
    out << "    none\n";
    return;
  }
  test::HllDecoded hll = test::decode_hll(m);
  // The parts refer to the vectors inside `hll` without copying them, so `hll` has to live until
  // the loop is done.
  struct Part {
    const char *title;
    const std::vector<std::string> &lines;
  };
  for (const Part &p : {Part{"$$TYPES", hll.types_listing}, Part{"$$SYMBOLS", hll.symbols_listing},
                        Part{"line numbers", hll.lines_listing}}) {
    out << "    " << p.title << ":" << (p.lines.empty() ? " none" : "") << "\n";
    for (const std::string &l : p.lines) out << "      " << l << "\n";
  }
  for (const std::string &p : hll.problems) problems.add("module " + quote(m.name) + ": HLL: " + p);
}

void print_module(std::ostream &out, ByteView image, const OmfModule &m, const std::string &title,
                  const DumpOptions &options, Problems &problems) {
  out << title << " " << quote(m.name) << " at " << hex(m.offset) << ", " << m.size << " bytes, " << m.records.size()
      << " records\n";
  // `line` moves forward through the listing and is not reset for each record, so listing_record
  // must be in ascending order. With {0, 1, 1, 3}, record 1 prints two lines, and record 2 prints
  // none and is titled "record".
  std::size_t line = 0;
  for (std::size_t r = 0; r < m.records.size(); r++) {
    print_record(out, image, m.records[r], record_type_name(m, r, line));
    while (line < m.listing.size() && m.listing_record[line] == r) print_entry(out, m.listing[line++]);
  }
  out << "  summary: " << m.lnames.size() << " names, " << m.segdefs.size() << " segments, " << m.grpdefs.size()
      << " groups, " << m.externs.size() << " externals (" << m.comdefs.size() << " communal), " << m.publics.size()
      << " publics, " << m.weak_externs.size() << " weak externals, " << m.aliases.size() << " aliases, "
      << m.impdefs.size() << " imports, " << m.expdefs.size() << " exports\n";
  if (options.hll) print_hll(out, image, m, problems);
  out << "\n";
}

// Whether a public may be missing from the dictionary: the library lists
// weak definitions only in code and initialised data.
bool may_be_missing_from_dictionary(const OmfModule &m, const test::OmfPublic &p) {
  // Only names with the "$w$" marker can be excused; the absence of any other public is a problem.
  if (p.name.find("$w$") == std::string::npos) return false;
  // Segment 0 means that the public belongs to no segment, so it is in neither code nor data.
  if (p.segment == 0) return true;
  // An index beyond the segments gives no excuse, so the missing name is reported. Segment indexes
  // start at 1, hence the subtraction below.
  if (p.segment > m.segdefs.size()) return false;
  return m.segdefs[p.segment - 1].class_name.find("BSS") != std::string::npos;
}

void check_dictionary_publics(std::ostream &out, const OmfLibrary &lib, Problems &problems) {
  out << "public names looked up in the dictionary:\n";
  for (const OmfModule &m : lib.modules) {
    // The dictionary names modules by page, the file offset divided by the page size: a module at
    // 0x10 with 16-byte pages is on page 1.
    const std::uint16_t page = static_cast<std::uint16_t>(m.offset / lib.page_size);
    for (const test::OmfPublic &p : m.publics) {
      // The exact spelling is tried first, and the one without the underscore only if that fails.
      // `as` keeps the spelling that was looked up last, for the message.
      std::optional<std::uint16_t> found = test::lib_lookup(lib, p.name);
      std::string as = p.name;
      // With -z the dictionary holds the name without its leading underscore.
      if (!found && p.name.size() > 1 && p.name[0] == '_') {
        found = test::lib_lookup(lib, std::string_view(p.name).substr(1));
        as = p.name.substr(1);
      }
      out << "  " << quote(p.name) << " of " << quote(m.name) << " (page " << page << "): ";
      if (found && *found == page) {
        out << "found" << (as != p.name ? " as " + quote(as) : "") << "\n";
      } else if (found) {
        // Finding the name is not enough. If two modules define the same public and the dictionary
        // leads to the first, the second one is reported here.
        out << "found at page " << *found << ", WRONG\n";
        problems.add("dictionary sends public " + quote(p.name) + " of module " + quote(m.name) + " to page " +
                     std::to_string(*found) + " instead of " + std::to_string(page));
      } else if (may_be_missing_from_dictionary(m, p)) {
        // Shown in the listing but not counted as a problem, so the file can still pass.
        out << "not listed (weak definition outside code and data)\n";
      } else {
        out << "NOT FOUND\n";
        problems.add("public " + quote(p.name) + " of module " + quote(m.name) + " is not found in the dictionary");
      }
    }
  }
}

void dump_library(std::ostream &out, ByteView image, const DumpOptions &options, Problems &problems) {
  OmfLibrary lib = test::read_library(image, test::ReadOptions{true});
  out << "OMF library: page size " << lib.page_size << ", " << lib.modules.size() << " modules, dictionary of "
      << lib.dictionary_blocks << " blocks at " << hex(lib.dictionary_offset) << ", names compared "
      << (lib.flags & 1 ? "with" : "without") << " case (flags " << hex(lib.flags, 2) << ")\n\n";
  // The page size is a divisor in the loop, so with 0 the modules are not printed.
  if (lib.page_size != 0) {
    for (std::size_t i = 0; i < lib.modules.size(); i++) {
      const OmfModule &m = lib.modules[i];
      std::string where = "page " + std::to_string(m.offset / lib.page_size) +
                          (m.offset % lib.page_size == 0 ? "" : " (NOT page-aligned)");
      print_module(out, image, m, "module " + std::to_string(i + 1) + " at " + where + ":", options, problems);
    }
  }
  if (!lib.dictionary.empty()) {
    out << "dictionary:\n";
    for (const test::DictionaryEntry &e : test::all_dictionary_names(lib)) {
      // The result is null when no module starts on that page; the entry is then listed with "(no
      // module)".
      const OmfModule *m = lib.module_at_page(e.page);
      out << "  block " << e.block << " bucket " << e.bucket << ": " << quote(e.name) << " -> page " << e.page
          << (m ? " " + quote(m->name) : " (no module)") << "\n";
    }
    out << "\n";
    check_dictionary_publics(out, lib, problems);
  }
  // The reader found these before anything was printed, but they are reported last, after any HLL
  // and dictionary problems.
  for (const std::string &p : lib.problems) problems.add(p);
}

void dump_object(std::ostream &out, ByteView image, const DumpOptions &options, Problems &problems) {
  test::OmfFile file = test::read_object(image, test::ReadOptions{true});
  out << "OMF object: " << file.modules.size() << " module" << (file.modules.size() == 1 ? "" : "s") << "\n\n";
  for (std::size_t i = 0; i < file.modules.size(); i++) {
    print_module(out, image, file.modules[i], "module " + std::to_string(i + 1) + ":", options, problems);
  }
  for (const std::string &p : file.problems) problems.add(p);
}

// The stream is a parameter because --help writes this text to standard output, while a usage
// error writes it to standard error.
void usage(std::ostream &os) {
  os << "Usage: tarvok-dump [--hll] FILE...\n"
        "Print OMF object modules and OMF libraries readably and check them.\n"
        "\n"
        "  --hll      also decode the HLL debugging information ($$TYPES, $$SYMBOLS,\n"
        "             line-number tables)\n"
        "  --help     show this text\n"
        "  --version  show the version\n"
        "\n"
        "Exit status: 0 all files read and checked, 1 usage error, 2 a file could not\n"
        "be read, is not OMF, or failed a check.\n";
}

}  // namespace

int dump_image(std::span<const std::uint8_t> image, const std::string &name, const DumpOptions &options,
               std::ostream &out, std::ostream &err) {
  Problems problems(name, err);
  out << name << ": ";
  if (image.empty()) {
    out << "empty file\n";
    problems.add("empty file, not an OMF object or library");
    return kDumpMalformed;
  }
  // The image is not empty at this point, so its first byte can be read. A library begins with its
  // header record, an object with a THEADR or LHEADR record.
  switch (image[0]) {
    case test::omf::LIBHDR: dump_library(out, image, options, problems); break;
    case test::omf::THEADR:
    case 0x82:  // LHEADR
      dump_object(out, image, options, problems);
      break;
    default:
      out << "not OMF\n";
      problems.add("not an OMF object or library (first byte " + hex(image[0], 2) + ")");
      // Returns directly, so neither an unknown format nor an empty file gets the closing line
      // with the number of problems.
      return kDumpMalformed;
  }
  out << (problems.count() == 0 ? "no problems found" : std::to_string(problems.count()) + " problems found") << "\n";
  return problems.count() == 0 ? kDumpOk : kDumpMalformed;
}

int dump_file(const std::string &path, const DumpOptions &options, std::ostream &out, std::ostream &err) {
  // POSIX reads, not a stream: a directory or a failing read is a reason
  // to report, where a stream would throw or say nothing.
  auto fail = [&](const char *what, int e) {
    // The error number arrives as an argument, copied from errno before any stream output could
    // change it.
    err << "tarvok-dump: cannot " << what << " `" << path << "': " << std::strerror(e) << "\n";
    return kDumpMalformed;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", errno);
  // Closes the descriptor on every way out, early failures included. It is set up only after open
  // has succeeded, so it never holds -1.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("read", errno);
  // Opening a directory for reading succeeds on POSIX systems, so it is caught here and gets the
  // usual "Is a directory" text.
  if (S_ISDIR(st.st_mode)) return fail("read", EISDIR);
  std::vector<std::uint8_t> image;
  // The size only saves reallocations. The loop below reads until the end of the file, so pipes
  // work too, and so does a file whose size has changed since.
  if (S_ISREG(st.st_mode)) image.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that arrives before any data is not a failure, so the read is tried again.
      if (errno == EINTR) continue;
      return fail("read", errno);
    }
    if (n == 0) break;
    // A read may return less than a full buffer, so only the n bytes it delivered are appended.
    image.insert(image.end(), buf, buf + n);
  }
  return dump_image(image, path, options, out, err);
}

int dump_main(int argc, char **argv, std::ostream &out, std::ostream &err) {
  DumpOptions options;
  std::vector<std::string> files;
  bool only_files = false;
  // All arguments are parsed before any file is opened. An unknown option therefore stops the run
  // with nothing dumped, and --hll applies to files named before it as well.
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A lone "-" is taken as a file name, not as standard input. After "--" every argument is a
    // file, even one that begins with a dash.
    if (only_files || a.empty() || a[0] != '-' || a == "-") {
      files.push_back(a);
    } else if (a == "--") {
      only_files = true;
    } else if (a == "--hll") {
      options.hll = true;
    } else if (a == "--help" || a == "-h") {
      usage(out);
      return kDumpOk;
    } else if (a == "--version") {
      out << kVersion << "\n";
      return kDumpOk;
    } else {
      err << "tarvok-dump: unknown option `" << a << "'\n";
      usage(err);
      return kDumpUsage;
    }
  }
  if (files.empty()) {
    err << "tarvok-dump: no input files\n";
    usage(err);
    return kDumpUsage;
  }
  int status = kDumpOk;
  for (std::size_t i = 0; i < files.size(); i++) {
    if (i > 0) out << "\n";
    int s = dump_file(files[i], options, out, err);
    // Keeps the highest status, so a good file after a bad one does not hide the failure, and a
    // bad file does not keep the later ones from being dumped.
    if (s > status) status = s;
  }
  return status;
}

}  // namespace tarvok::dump
