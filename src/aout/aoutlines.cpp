// HLL line-number tables of an a.out module, from its N_SLINE and N_SOL
// entries; all lines belong to the text segment.
#include <algorithm>
#include <string>
#include <vector>

#include "aout/aoutdefs.h"
#include "aout/aoutmodule.h"
#include "aout/aoutrec.h"
#include "debug/sourcefiles.h"
#include "support/diag.h"
#include "omf/omfdefs.h"

namespace tarvok::aout {

struct AoutConverter::line {
  std::uint32_t addr = 0;
  std::int32_t line = 0;  // -1: not written
  std::int32_t file_index = 0;
};

namespace {

bool line_less(const AoutConverter::line &a, const AoutConverter::line &b) {
  if (a.addr != b.addr) return a.addr < b.addr;
  if (a.file_index != b.file_index) return a.file_index < b.file_index;
  return a.line < b.line;
}

std::string_view written_name(const std::string &name) { return std::string_view(name).substr(0, 255); }

}  // namespace

void AoutConverter::write_linenumfixup() {
  init_rec(OMFRT_FIXUPP32);
  // A module whose segments had no fixup has no FLAT frame thread yet.
  define_flat_thread();
  const std::uint32_t fix = 0x84 | static_cast<std::uint32_t>(aout.flat_thread) << 4;
  put_8(0xC8);
  put_8(6);
  put_8(fix);
  put_idx(aout.text_index);
  put_8(0xE4);
  put_8(8);
  put_8(fix);
  put_idx(aout.text_index);
  write_rec();
}

// LINNUM records: base group 0 and the base segment, then the table bytes;
// a full record is followed by a continuation record for the text segment.
struct AoutConverter::LinnumStream {
  AoutConverter &cv;
  // Set when the next record written is the first of the line entries,
  // which the line-number fixups follow.
  bool fixup_pending = false;

  void start(int base_segment) {
    cv.init_rec(OMFRT_LINNUM32);
    cv.put_idx(0);
    cv.put_idx(base_segment);
  }
  void make_room(int estimate) {
    if (cv.out_idx() + estimate <= MAX_REC_DATA) return;
    flush();
    start(cv.aout.text_index);
  }
  void flush() {
    cv.write_rec();
    if (fixup_pending) {
      fixup_pending = false;
      cv.write_linenumfixup();
    }
  }
};

void AoutConverter::put_line_entries(LinnumStream &out, const std::vector<line> &lines) {
  for (const line &l : lines) {
    if (l.line < 0) continue;
    out.make_room(8);
    put_16(static_cast<std::uint32_t>(l.line));
    put_16(static_cast<std::uint32_t>(l.file_index + 1));
    put_32(l.addr);
  }
}

void AoutConverter::put_file_names(LinnumStream &out, const std::vector<std::string> &files) {
  for (const std::string &f : files) {
    std::string_view n = written_name(f);
    out.make_room(static_cast<int>(n.size()) + 1);
    put_str(n);
  }
}

void AoutConverter::put_line_header(std::uint32_t entry_type, std::uint32_t count, std::uint32_t last) {
  put_16(0);
  put_8(entry_type);
  put_8(0);
  put_16(count);
  put_16(0);
  put_32(last);
}

void AoutConverter::write_linnum() {
  SourceFiles files(conv.base_dir, opt.hll_version, diag);
  std::int32_t current = files.find(conv.mod_name);
  std::vector<line> lines;
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i);
    if (t == N_SLINE)
      lines.push_back(line{aout.n_value(i), aout.n_desc(i), current});
    else if (t == N_SOL)
      current = files.find(aout.name(i));
  }
  std::stable_sort(lines.begin(), lines.end(), line_less);
  for (std::size_t i = 0; i + 1 < lines.size(); i++)
    if (lines[i].line >= 0 && lines[i + 1].line >= 0 && lines[i].addr == lines[i + 1].addr) lines[i].line = -1;
  const std::uint32_t valid =
      static_cast<std::uint32_t>(std::count_if(lines.begin(), lines.end(), [](const line &l) { return l.line >= 0; }));
  const std::vector<std::string> &names = files.names();
  if (valid == 0 || names.empty()) return;
  const std::uint32_t table_size = files.table_size();
  const std::uint32_t nfiles = static_cast<std::uint32_t>(names.size());

  LinnumStream out{*this};
  if (opt.hll_version > 3) {
    out.start(0);
    put_line_header(3, nfiles, table_size);
    put_32(0);
    put_32(0);
    put_32(nfiles);
    put_file_names(out, names);
    out.flush();
    out.start(aout.text_index);
    out.fixup_pending = true;
    put_line_header(0, valid, 0);
    put_line_entries(out, lines);
    out.flush();
  } else {
    out.start(aout.text_index);
    put_line_header(0, valid, table_size);
    put_line_entries(out, lines);
    out.make_room(12);
    put_32(0);
    put_32(0);
    put_32(nfiles);
    put_file_names(out, names);
    out.flush();
  }
}

}  // namespace tarvok::aout
