#include "driver/input.h"

#include "support/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aout/tarvokaout.h"
#include "debug/stabshll.h"
#include "support/diag.h"
#include "driver/driver.h"
#include "elf/elfomf.h"
#include "omf/omflib.h"
#include "omf/weakname.h"
#include "support/bigalloc.h"
#include "support/clock.h"

namespace tarvok {

namespace {

constexpr char ar_magic[] = "!<arch>\n";
constexpr char thin_magic[] = "!<thin>\n";

// A module of 512 KiB or more gets twice its size of heap, 8 MiB at least,
// marked for huge pages before it is converted (see prepare_heap()).
// Smaller ones fill too little of the heap for a huge page to pay.
constexpr std::size_t HEAP_AHEAD_FROM = std::size_t{512} << 10;
constexpr std::size_t HEAP_AHEAD_FACTOR = 2;
constexpr std::size_t HEAP_AHEAD_LEAST = std::size_t{8} << 20;

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool is_elf(const std::uint8_t *p, std::size_t n) {
  return n >= 4 && p[0] == 0x7F && p[1] == 'E' && p[2] == 'L' && p[3] == 'F';
}

bool is_aout(const std::uint8_t *p, std::size_t n) {
  if (n < 2) return false;
  unsigned magic = p[0] | p[1] << 8;
  return magic == 0x107 || magic == 0x108 || magic == 0x10B;
}

// A raw bitcode file, or one in its wrapper.
bool is_llvm_bitcode(const std::uint8_t *p, std::size_t n) {
  return n >= 4 && ((p[0] == 'B' && p[1] == 'C' && p[2] == 0xC0 && p[3] == 0xDE) ||
                    (p[0] == 0xDE && p[1] == 0xC0 && p[2] == 0x17 && p[3] == 0x0B));
}

bool is_sep(char c) { return c == '/' || c == '\\' || c == ':'; }

// Removes the extension of the last path component; a '.' that starts the
// component does not begin one.
std::string remove_extension(const std::string &name) {
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0 || is_sep(name[dot - 1])) return name;
  std::size_t sep = name.find_last_of("/\\:");
  if (sep != std::string::npos && sep > dot) return name;
  return name.substr(0, dot);
}

}  // namespace

// A member's name and its base name (without directory and extension).
struct Driver::MemberName {
  std::string name, base;
};

// The long-name table of the archive being read.
struct Driver::LongNames {
  std::vector<char> table;
  bool present = false;
};

namespace {

std::string resolve_long_name(const std::string &name, const Driver::LongNames &ln) {
  if (!ln.present || name.empty() || name[0] != ' ') return name;
  const char *p = name.c_str() + 1;
  char *end;
  errno = 0;
  long off = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE) return name;
  if (*end != '\0' && *end != ' ') return name;
  long size = static_cast<long>(ln.table.size());
  if (off < 0 || off >= size - 1) return name;
  if (off != 0 && ln.table[static_cast<std::size_t>(off - 1)] != '\0') return name;
  return std::string(ln.table.data() + off);
}

}  // namespace

// The GNU long-name table ("//"): names that do not fit the header, each
// ended by "/\n"; a member refers to one as "/N", N its offset. The names
// are split once when the table is read, so a lookup does not scan it.
struct Driver::GnuNames {
  std::string table;
  std::vector<std::size_t> starts;  // offset of every line, ascending
  std::vector<std::size_t> ends;    // where each line's "\n" (or the table) ends it
  // Each line checked and named once, however many members refer to it.
  std::unordered_map<std::size_t, MemberName> resolved;  // by line
  bool present = false;
};

namespace {

// Longer than any path a file system takes; bounds the copies of a name
// that messages and output names make for every member referring to it.
constexpr std::size_t GNU_NAME_MAX = 4096;

}  // namespace

void Driver::read_gnu_names(std::FILE *f, long size, GnuNames &gn) {
  std::string t(static_cast<std::size_t>(size), '\0');
  std::size_t got = std::fread(t.data(), 1, t.size(), f);
  if (got != t.size()) {
    if (std::ferror(f)) error("Cannot read `%s'", conv.inp_fname.c_str());
    error("%s: `//' member is truncated", conv.inp_fname.c_str());
  }
  gn.starts.clear();
  gn.ends.clear();
  for (std::size_t i = 0; i < t.size();) {
    std::size_t nl = std::min(t.find('\n', i), t.size());
    gn.starts.push_back(i);
    gn.ends.push_back(nl);
    i = nl + 1;
  }
  gn.resolved.clear();
  gn.table = std::move(t);
  gn.present = true;
}

namespace {

// The offset of a GNU long-name reference: "/" and decimal digits (the
// header's name field without its trailing blanks).
std::optional<std::uint64_t> gnu_name_ref(std::string_view field) {
  if (field.size() < 2 || field[0] != '/') return std::nullopt;
  std::uint64_t off = 0;
  auto [end, ec] = std::from_chars(field.data() + 1, field.data() + field.size(), off);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return off;
}

}  // namespace

// The name that the reference `ref` ("/N") designates in the table.
const Driver::MemberName &Driver::resolve_gnu_name(const std::string &ref, std::uint64_t off, GnuNames &gn) {
  const char *archive = conv.inp_fname.c_str();
  if (!gn.present) error("%s(%s): long name without a `//' member before it", archive, ref.c_str());
  if (off >= gn.table.size())
    error("%s(%s): long name offset past the end of the `//' member", archive, ref.c_str());
  auto it = std::lower_bound(gn.starts.begin(), gn.starts.end(), static_cast<std::size_t>(off));
  if (it == gn.starts.end() || *it != off)
    error("%s(%s): long name offset not at the start of a name in the `//' member", archive, ref.c_str());
  const auto line_no = static_cast<std::size_t>(it - gn.starts.begin());
  if (auto done = gn.resolved.find(line_no); done != gn.resolved.end()) return done->second;
  std::size_t end = gn.ends[line_no];
  std::string_view line = std::string_view(gn.table).substr(off, end - off);
  if (line.empty() || line.back() != '/' || line.find('\0') != std::string_view::npos)
    error("%s(%s): long name not terminated by `/' in the `//' member", archive, ref.c_str());
  line.remove_suffix(1);
  if (line.empty()) error("%s(%s): empty long name in the `//' member", archive, ref.c_str());
  if (line.size() > GNU_NAME_MAX)
    error("%s(%s): long name longer than %zu characters", archive, ref.c_str(), GNU_NAME_MAX);
  std::string name(line);
  std::string base = base_name(name);
  return gn.resolved.emplace(line_no, MemberName{std::move(name), std::move(base)}).first->second;
}

void Driver::read_long_names(std::FILE *f, long size, LongNames &ln) {
  std::vector<char> t(static_cast<std::size_t>(size));
  std::size_t got = std::fread(t.data(), 1, t.size(), f);
  if (got != t.size()) {
    if (std::ferror(f)) error("Cannot read `%s'", conv.inp_fname.c_str());
    error("%s: ARFILENAMES/ member is truncated", conv.inp_fname.c_str());
  }
  for (char &c : t)
    if (c == '\n' || c == '\r') c = '\0';
  if (t.empty() || t.back() != '\0') error("%s: ARFILENAMES/ member corrupt", conv.inp_fname.c_str());
  ln.table = std::move(t);
  ln.present = true;
}

namespace {

long file_size_from_fs(const std::string &name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

}  // namespace

int Driver::choose_page_size(const std::string &archive) {
  if (opt.page_size > 0) return opt.page_size;
  long size = file_size_from_fs(archive);
  int page = 16;
  if (size < 0) return page;
  while (page < size / 32768 && page <= 16384) page *= 2;
  return page;
}

namespace {

// The leading bytes of a member, to skip members that are no object before
// a library module or an output file is started for them.
bool member_is_object(std::FILE *f, long size) {
  std::uint8_t head[4] = {};
  long pos = std::ftell(f);
  std::size_t n = std::fread(head, 1, static_cast<std::size_t>(std::min<long>(size, 4)), f);
  std::fseek(f, pos, SEEK_SET);
  return is_elf(head, n) || is_aout(head, n);
}

}  // namespace

// The output file names given to the members of one archive with -x. A
// member whose base name is taken by an earlier one gets the first free
// "-2", "-3", ... behind it, so no output file overwrites another. Names are
// compared without regard to ASCII case, as the OS/2 file systems do.
class Driver::ExtractNames {
 public:
  std::string unique(const std::string &base) {
    std::string key = lower(base);
    auto [it, fresh] = next_suffix_.try_emplace(key, 2);
    if (fresh) return base;
    // The counter only grows, so the names tried for one base stay linear
    // in the number of members. (A reference, unlike the iterator, stays
    // valid when the map grows.)
    unsigned long &next = it->second;
    for (;;) {
      std::string candidate = base + "-" + std::to_string(next++);
      if (next_suffix_.try_emplace(lower(candidate), 2).second) return candidate;
    }
  }

 private:
  static std::string lower(std::string s) {
    for (char &c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  std::unordered_map<std::string, unsigned long> next_suffix_;  // taken name -> next suffix to try
};

void Driver::convert_member(std::FILE *f, const MemberName &member, long size, omflib *lib, ExtractNames &extracted) {
  const std::string &name = member.name, &base = member.base;
  if (opt.output_dir.size() + base.size() + 5 > 260) error("File name `%s' too long", base.c_str());
  conv.error_fname = conv.inp_fname + "(" + name + ")";
  if (!member_is_object(f, size)) {
    diag.warning_qc("`%s' is not an object file, skipped", conv.error_fname.c_str());
    conv.error_fname = conv.inp_fname;
    return;
  }
  if (opt.opt_x) {
    std::string file = extracted.unique(base);
    if (opt.output_dir.size() + file.size() + 5 > 260) error("File name `%s' too long", file.c_str());
    conv.out_fname = opt.output_dir + file + ".obj";
    open_output();
  } else {
    std::string msg;
    if (omflib_write_module(*lib, module_name(name, base), &conv.mod_page, msg) != 0) library_error(msg);
  }
  to_omf(f, size);
  if (opt.opt_x) close_output();
  conv.error_fname = conv.inp_fname;
}

// A library module's name: the member's base name and ".obj".  OMF names
// hold 255 characters; a longer one is shortened the way every long name
// is, to end in a hash of the whole (member) name, so that two long names
// that differ only after the cut stay apart.
std::string Driver::module_name(const std::string &member, const std::string &base) {
  std::string name = base + ".obj";
  if (name.size() <= 255) return name;
  const std::string h = name_hash_text(member);
  diag.warning("Module name truncated to 255 characters (from %d) for `%s'", static_cast<int>(name.size()),
               conv.error_fname.c_str());
  return base.substr(0, 255 - 4 - h.size()) + h + ".obj";
}

void Driver::convert_archive(std::FILE *f, const std::optional<std::string> &dst_fname) {
  if (dst_fname && opt.opt_x) error("Cannot process archive if -o and -x are used");
  std::unique_ptr<omflib> lib;
  std::string msg;
  if (!opt.opt_x) {
    int page = choose_page_size(conv.inp_fname);
    make_out_fname(dst_fname, conv.inp_fname, ".lib");
    check_not_input(conv.out_fname);
    std::FILE *file = conv.library_out.open(conv.out_fname);
    if (!file) error("Cannot create output file `%s': %s", conv.out_fname.c_str(), reason(errno).c_str());
    lib = omflib_create(file, page, msg);
    if (!lib) library_error(msg);
    if (omflib_header(*lib, msg) != 0) library_error(msg);
  }
  conv.out_lib = lib.get();
  LongNames ln;
  GnuNames gn;
  ExtractNames extracted;
  if (std::fseek(f, 0, SEEK_END) != 0) error("Input file `%s' is not seekable", conv.inp_fname.c_str());
  const long file_size = std::ftell(f);
  long pos = 8;
  ar_hdr h;
  while (ar_read_header(f, h, pos, conv.inp_fname)) {
    long size = ar_member_size(h, conv.inp_fname);
    long next = pos + AR_HDR_SIZE + size;
    if (next & 1) next++;
    // The whole member must be in the file; a cut archive is refused rather
    // than converted with a truncated last member.
    if (file_size - (pos + AR_HDR_SIZE) < size) error("Malformed archive `%s'", conv.inp_fname.c_str());
    std::fseek(f, pos + AR_HDR_SIZE, SEEK_SET);
    const std::string &name = h.name;
    std::string_view field(h.ar_name, sizeof h.ar_name);
    field = field.substr(0, field.find_last_not_of(' ') + 1);
    std::optional<std::uint64_t> gnu_ref = gnu_name_ref(field);
    if (name == "ARFILENAMES") {
      read_long_names(f, size, ln);
    } else if (field == "//") {
      read_gnu_names(f, size, gn);
    } else if (name == "__.SYMDEF" || name == "__.IMPORT" || name.empty() || field == "/SYM64/") {
      // symbol tables (GNU "/" and "/SYM64/") and import lists
    } else if (name.rfind("IMPORT#", 0) == 0 && opt.opt_x) {
    } else if (gnu_ref) {
      convert_member(f, resolve_gnu_name(std::string(field), *gnu_ref, gn), size, lib.get(), extracted);
    } else {
      std::string resolved = resolve_long_name(name, ln);
      std::string base = base_name(resolved);
      convert_member(f, MemberName{std::move(resolved), std::move(base)}, size, lib.get(), extracted);
    }
    pos = next;
  }
  conv.out_lib = nullptr;
  if (lib) {
    if (omflib_finish(*lib, msg) != 0) library_error(msg);
    if (omflib_close(*lib, msg) != 0) library_error(msg);
    if (!conv.library_out.commit())
      error("Cannot create output file `%s': %s", conv.out_fname.c_str(), reason(errno).c_str());
  }
}

// The library writer says what went wrong, not with which file.
void Driver::library_error(const std::string &msg) {
  error("%s", omflib_failure(conv.library_out.destination(), msg, errno).c_str());
}

std::string base_name(const std::string &name) {
  // One walk from the end; find_last_of with a set of characters costs a
  // search of the set per character, which long member names make visible.
  std::size_t start = name.size();
  while (start > 0 && !is_sep(name[start - 1])) start--;
  std::string b = name.substr(start);
  std::size_t dot = b.find_last_of('.');
  if (dot != std::string::npos && dot != 0) b.resize(dot);
  if (b.size() > 255) b.resize(255);
  return b;
}

void Driver::make_out_fname(const std::optional<std::string> &dst_fname, const std::string &inp_fname, const char *ext) {
  if (dst_fname) {
    conv.out_fname = *dst_fname;
    return;
  }
  std::optional<std::string> name = derived_out_fname(inp_fname, ext);
  if (!name) error("File name `%s' too long", inp_fname.c_str());
  conv.out_fname = std::move(*name);
}

std::optional<std::string> Driver::derived_out_fname(const std::string &inp_fname, const char *ext) const {
  std::string taken;
  if (!opt.output_dir.empty()) {
    std::size_t sep = inp_fname.find_last_of("/\\:");
    taken = sep == std::string::npos ? inp_fname : inp_fname.substr(sep + 1);
    if (taken.size() > 255) taken.resize(255);
  } else {
    taken = inp_fname.substr(0, 259);
  }
  if (opt.output_dir.size() + taken.size() + 5 > 260) return std::nullopt;
  return opt.output_dir + remove_extension(taken) + ext;
}

namespace {

bool is_archive(const std::string &name) {
  FilePtr f(std::fopen(name.c_str(), "rb"));
  char head[8];
  return f && std::fread(head, 1, 8, f.get()) == 8 && std::memcmp(head, ar_magic, 8) == 0;
}

}  // namespace

// Before anything is written: no output that the command line names, or
// that an input's name gives, may be one of the inputs (through a link
// too).  The outputs of the members of an archive with -x are checked as
// they are made.
void Driver::check_outputs(const std::vector<std::string> &inputs, const std::optional<std::string> &opt_o) {
  for (const std::string &in : inputs) {
    FileId id;
    if (file_id(in, id)) conv.input_ids.emplace(id, in);
  }
  if (conv.input_ids.empty()) return;
  if (opt.response_fname) check_not_input(*opt.response_fname);
  if (opt_o) {
    check_not_input(*opt_o);
    return;
  }
  for (const std::string &in : inputs) {
    // Which name an input gives depends on its kind; it is looked at only
    // when one of the two names is an input.
    FileId id;
    std::optional<std::string> obj = derived_out_fname(in, ".obj"), lib = derived_out_fname(in, ".lib");
    bool obj_taken = obj && file_id(*obj, id) && conv.input_ids.count(id);
    bool lib_taken = lib && file_id(*lib, id) && conv.input_ids.count(id);
    if (!obj_taken && !lib_taken) continue;
    if (!is_archive(in)) {
      if (obj_taken) check_not_input(*obj);
    } else if (!opt.opt_x && lib_taken) {
      check_not_input(*lib);
    }
  }
}

void Driver::convert_image(const std::uint8_t *data, std::size_t size) {
  const HeapRoom room =
      size >= HEAP_AHEAD_FROM ? prepare_heap(std::max(HEAP_AHEAD_FACTOR * size, HEAP_AHEAD_LEAST)) : HeapRoom();
  ClockInput clock_input(clock, std::span<const std::uint8_t>(data, size));  // for SOURCE_DATE_EPOCH
  RunContext run = context();
  if (is_elf(data, size))
    convert_elf(run, conv, View(std::span<const std::uint8_t>(data, size), "Truncated"));
  else if (is_aout(data, size))
    convert_aout(run, conv, conv.input, data, size);
  else if (is_llvm_bitcode(data, size))
    error("%s: LLVM bitcode (clang -flto), not an object file; compile without -flto", conv.error_fname.c_str());
  else
    // An empty object for it would pass for a converted one.
    error("%s: neither an ELF nor an a.out object file, nor an archive", conv.error_fname.c_str());
}

namespace {

// Whether a message already names the file: "FILE: ...", or "... `FILE' ...".
bool names_file(const std::string &message, const std::string &fname) {
  if (fname.empty()) return true;
  if (message.size() > fname.size() && message.compare(0, fname.size(), fname) == 0 &&
      (message[fname.size()] == ':' || message[fname.size()] == '('))
    return true;
  return message.find("`" + fname + "'") != std::string::npos;
}

}  // namespace

void Driver::to_omf(std::FILE *f, long size) {
  std::vector<std::uint8_t> read_buf;
  std::span<const std::uint8_t> buf;
  const long pos = std::ftell(f);
  if (conv.input_map.mapped() && pos >= 0) {
    // A view of the mapping; as a read would, it ends with the file.
    std::span<const std::uint8_t> all = conv.input_map.bytes();
    const std::size_t from = std::min(static_cast<std::size_t>(pos), all.size());
    buf = all.subspan(from, std::min(static_cast<std::size_t>(size), all.size() - from));
  } else {
    read_buf.resize(static_cast<std::size_t>(size));
    std::size_t got = std::fread(read_buf.data(), 1, read_buf.size(), f);
    if (got < read_buf.size() && std::ferror(f))
      error("Cannont read `%s': %s", conv.error_fname.c_str(), reason(errno).c_str());
    read_buf.resize(got);
    buf = read_buf;
  }
  // The front ends' messages mostly name no file: the object (or the
  // archive member) is named in front of them, unless they name it or the
  // output they were writing.
  try {
    convert_image(buf.data(), buf.size());
  } catch (Exit &e) {
    if (e.status == 2 && !names_file(e.message, conv.error_fname) &&
        (conv.out_fname.empty() || !names_file(e.message, conv.out_fname)))
      e.message = conv.error_fname + ": " + e.message;
    throw;
  } catch (const std::bad_alloc &) {
    error("%s: xmalloc(): Out of memory", conv.error_fname.c_str());
  }
}

void Driver::convert(const std::string &src_fname, const std::optional<std::string> &dst_fname) {
  conv.inp_fname = src_fname;
  conv.error_fname = src_fname;
  FilePtr f(std::fopen(src_fname.c_str(), "rb"));
  if (!f) error("Cannont open input file `%s': %s", src_fname.c_str(), reason(errno).c_str());
  // The a.out front end looks up strings in other members of the input.
  struct InputScope {
    InputScope(DriverState &c, std::FILE *file) : conv(c) { conv.input.file = file; }
    ~InputScope() {
      conv.input = InputArchive{};
      conv.input_map.unmap();
    }
    DriverState &conv;
  } input_scope(conv, f.get());
  char head[8];
  struct stat st;
  const bool have_stat = fstat(fileno(f.get()), &st) == 0;
  if (have_stat && S_ISDIR(st.st_mode))
    error("Cannot read input file `%s': %s", src_fname.c_str(), reason(EISDIR).c_str());
  // Small files are read: a mapping costs more than it saves below this.
  constexpr off_t MAP_MIN = off_t{64} << 10;
  if (have_stat && S_ISREG(st.st_mode) && st.st_size >= MAP_MIN)
    conv.input_map.map(fileno(f.get()), static_cast<std::size_t>(st.st_size), src_fname);
  errno = 0;
  std::size_t got = std::fread(head, 1, 8, f.get());
  if (got != 8) {
    if (std::ferror(f.get()))
      error("Cannot read input file `%s': %s", src_fname.c_str(), reason(errno ? errno : EIO).c_str());
    if (got == 0) error("Cannot read input file `%s': the file is empty", src_fname.c_str());
    error("Cannot read input file `%s': the file has only %zu bytes, too few for an object file or an archive",
          src_fname.c_str(), got);
  }
  if (opt.response_fname && !conv.response_file) open_response_file();
  // A thin archive holds only the names of its members' files.
  if (std::memcmp(head, thin_magic, 8) == 0) error("Thin archive `%s' not supported", src_fname.c_str());
  if (std::memcmp(head, ar_magic, 8) == 0) {
    convert_archive(f.get(), dst_fname);
    return;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) error("Input file `%s' is not seekable", src_fname.c_str());
  long size = std::ftell(f.get());
  if (size < 0) error("Input file `%s' is not seekable", src_fname.c_str());
  std::fseek(f.get(), 0, SEEK_SET);
  make_out_fname(dst_fname, src_fname, ".obj");
  open_output();
  to_omf(f.get(), size);
  close_output();
  if (opt.delete_input_files) conv.files_to_delete.push_back(src_fname);
}

}  // namespace tarvok
