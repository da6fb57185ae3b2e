#include "elf/elflines.h"

#include "support/paths.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "debug/stabshll.h"
#include "debug/stabdefs.h"
#include "support/diag.h"
#include "elf/elfmodel.h"

namespace tarvok {

namespace {

constexpr std::size_t RECORD_LIMIT = 1020;

void put_le32(std::uint8_t *b, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b, &v, 4);
    return;
  }
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
  b[2] = static_cast<std::uint8_t>(v >> 16);
  b[3] = static_cast<std::uint8_t>(v >> 24);
}

std::string_view cut255(std::string_view s) { return s.substr(0, std::min<std::size_t>(s.size(), 255)); }

omf_record *new_linnum(omf_record_list &out, int segdef) {
  omf_record *r = omf_create_and_append_record(out, OMFRT_LINNUM32);
  if (!r) error("Out of memory");
  omf_put_index(r, 0);
  if (omf_put_index(r, static_cast<std::uint32_t>(segdef)) != 0) error("Too many segments");
  return r;
}

// The two fixups that give a line table its segment: the segment number
// at data offset 6 and the 32-bit offset at 8 of the header, counted from
// after the record's two index fields.
void write_linenumfixup(omf_record_list &out, int segdef, int flat_index) {
  omf_record *r = omf_create_and_append_record(out, OMFRT_FIXUPPR32);
  if (!r) error("Out of memory creating FIXUPP record");
  for (int k = 0; k < 2; k++) {
    omf_fixupp f;
    f.mode = 1;
    f.loc = k == 0 ? FIX_LOC_BASE : FIX_LOC_OFFSET32;
    f.offset = k == 0 ? 6 : 8;
    f.frame = FRAME_GRP;
    f.framedatum = static_cast<std::uint32_t>(flat_index);
    f.target = TARGET_SEG;
    f.targetdatum = static_cast<std::uint32_t>(segdef);
    omf_put_fixupp(r, f);
  }
}

void put_names(omf_record_list &out, omf_record *&r, bool convert_again, const SourceFiles &files) {
  for (const std::string &name : files.names()) {
    std::string n(cut255(name));
    if (convert_again) convert_filename(n);
    if (r->data.size() + n.size() + 1 > RECORD_LIMIT) r = new_linnum(out, 0);
    omf_put_8(r, static_cast<std::uint32_t>(n.size()));
    omf_put(r, n.data(), n.size());
  }
}

void put_file_table_head(omf_record *r, const SourceFiles &files) {
  omf_put_32(r, 0);
  omf_put_32(r, 0);
  omf_put_32(r, static_cast<std::uint32_t>(files.names().size()));
}

// The live entries of each segment, in sorted order: the runs of the
// sorted list that belong to it (one run for each segment as a rule) and
// how many live entries they hold.
struct segment_lines {
  segment *seg;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // [begin, end) in the line list
  std::size_t live = 0;
};

std::vector<segment_lines> lines_by_segment(const line_entries &lines,
                                            const std::vector<segment *> &segments) {
  std::unordered_map<const segment *, std::size_t> pos;
  std::vector<segment_lines> out;
  for (segment *s : segments) {
    pos.emplace(s, out.size());
    out.push_back({s, {}, 0});
  }
  // The lines come sorted by segment: look each segment up once per run.
  for (std::size_t i = 0; i < lines.size();) {
    const segment *seg = lines[i].seg;
    std::size_t end = i, live = 0;
    do live += lines[end++].line >= 0;
    while (end < lines.size() && lines[end].seg == seg);
    auto it = seg ? pos.find(seg) : pos.end();
    if (it != pos.end()) {
      segment_lines &sl = out[it->second];
      if (live) {
        sl.runs.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end));
        sl.live += live;
      }
    }
    i = end;
  }
  return out;
}

// Walks the live entries of one segment in order; next() is called no
// more often than the segment has live entries.
class live_lines {
 public:
  live_lines(const line_entries &lines, const segment_lines &sl) : lines_(lines), sl_(sl) {
    if (!sl_.runs.empty()) at_ = sl_.runs[0].first, end_ = sl_.runs[0].second;
  }
  const line_entry &next() {
    // Past the dropped entries, into the next run when this one ends.
    for (;;) {
      if (at_ >= end_) [[unlikely]] {
        next_run();
      } else if (const line_entry &l = lines_[at_++]; l.line >= 0) {
        return l;
      }
    }
  }

 private:
  [[gnu::noinline]] void next_run() {
    if (++run_ >= sl_.runs.size()) error("line table: more entries asked for than the segment has");
    at_ = sl_.runs[run_].first;
    end_ = sl_.runs[run_].second;
  }

  const line_entries &lines_;
  const segment_lines &sl_;
  std::size_t run_ = 0;
  std::size_t at_ = 0, end_ = 0;
};

}  // namespace

void sort_and_thin_lines(line_entries &lines) {
  auto before = [](const line_entry &a, const line_entry &b) {
    if (a.seg != b.seg && a.seg->segdef_index != b.seg->segdef_index) return a.seg->segdef_index < b.seg->segdef_index;
    if (a.addr != b.addr) return a.addr < b.addr;
    if (a.file_index != b.file_index) return a.file_index < b.file_index;
    return a.line < b.line;
  };
  // One pass finds both whether an entry lacks a segment and whether the
  // list is out of order: the compiler writes the lines of a segment mostly
  // in order already, and an entry without a segment is rare.
  const std::size_t n = lines.size();
  bool sorted = true, all_placed = n == 0 || lines[0].seg;
  for (std::size_t i = 1; i < n && all_placed; i++) {
    const line_entry &a = lines[i - 1], &b = lines[i];
    if (!b.seg) all_placed = false;
    else if (sorted && before(b, a)) sorted = false;
  }
  if (!all_placed) {
    std::erase_if(lines, [](const line_entry &l) { return !l.seg; });
    sorted = std::is_sorted(lines.begin(), lines.end(), before);
  }
  if (!sorted) std::sort(lines.begin(), lines.end(), before);
  for (std::size_t i = 0; i + 1 < lines.size(); i++) {
    line_entry &a = lines[i];
    const line_entry &b = lines[i + 1];
    if (a.addr == b.addr && a.seg == b.seg && a.line >= 0 && b.line >= 0) a.line = -1;
  }
}

void write_linnum_tables(omf_record_list &out, line_entries &lines,
                         const std::vector<segment *> &segments, int hll_version, int flat_index,
                         const SourceFiles &files) {
  std::vector<segment_lines> per_seg = lines_by_segment(lines, segments);
  std::size_t live = 0;
  for (segment_lines &sl : per_seg) {
    if (sl.live) sl.seg->contains_line_dbg_info = 1;
    live += sl.live;
  }
  if (live == 0 || files.names().empty()) return;
  std::uint32_t table_size = files.table_size();
  auto nfiles = static_cast<std::uint32_t>(files.names().size());

  if (hll_version >= 4) {
    omf_record *r = new_linnum(out, 0);
    omf_put_16(r, 0);
    omf_put_8(r, 3);
    omf_put_8(r, 0);
    omf_put_16(r, nfiles);
    omf_put_16(r, 0);
    omf_put_32(r, table_size);
    put_file_table_head(r, files);
    put_names(out, r, false, files);
  }

  bool names_written = false;
  for (const segment_lines &sl : per_seg) {
    if (!sl.live) continue;
    live_lines cursor(lines, sl);
    int segdef = sl.seg->segdef_index;
    for (std::size_t first = 0; first < sl.live; first += MAX_LINES_PER_TABLE) {
      std::size_t n = std::min(MAX_LINES_PER_TABLE, sl.live - first);
      omf_record *r = new_linnum(out, segdef);
      omf_put_16(r, 0);
      omf_put_8(r, 0);
      omf_put_8(r, 0);
      omf_put_16(r, static_cast<std::uint32_t>(n));
      omf_put_16(r, 0);
      omf_put_32(r, hll_version >= 4 ? 0 : table_size);
      bool fixup_due = hll_version >= 4;
      // The entries of a record are gathered here and appended at once: a
      // record holds at most RECORD_LIMIT bytes, and there is one entry per line.
      std::uint8_t chunk[RECORD_LIMIT];
      std::size_t pending = 0;
      auto flush = [&] {
        if (pending) omf_put(r, chunk, pending);
        pending = 0;
      };
      for (std::size_t left = n; left > 0;) {
        // As many entries as the record has room for, then a new record.
        const std::size_t used = r->data.size() + pending;
        std::size_t fit = used + 8 > RECORD_LIMIT ? 0 : (RECORD_LIMIT - used) / 8;
        if (fit == 0) {
          flush();
          if (fixup_due) write_linenumfixup(out, segdef, flat_index);
          fixup_due = false;
          r = new_linnum(out, segdef);
          continue;
        }
        fit = std::min(fit, left);
        left -= fit;
        for (std::uint8_t *b = chunk + pending, *end = b + 8 * fit; b != end; b += 8) {
          const line_entry &l = cursor.next();
          const auto line = static_cast<std::uint32_t>(l.line);
          const auto file = static_cast<std::uint32_t>(l.file_index + 1);
          put_le32(b, (line & 0xFFFF) | (file & 0xFFFF) << 16);
          put_le32(b + 4, l.addr);
        }
        pending += 8 * fit;
      }
      flush();
      if (fixup_due) write_linenumfixup(out, segdef, flat_index);
      if (hll_version < 4 && !names_written) {
        // Version 3: the file names follow the first table's lines.
        names_written = true;
        if (r->data.size() + 12 > RECORD_LIMIT) r = new_linnum(out, 0);
        put_file_table_head(r, files);
        put_names(out, r, true, files);
      }
    }
  }
}

void ElfConverter::write_linnum() {
  SourceFiles files(conv.base_dir, opt.hll_version, diag);
  std::int32_t cur_file = files.find(conv.mod_name);
  line_entries lines;
  const StabTable &st = conv.stabs;
  // The debug conversion counted the line entries.
  lines.reserve(st.line_count);
  segment *cur_seg = nullptr;
  std::uint32_t fun_offset = 0;
  const std::uint8_t *all = st.all_entries();
  for (std::uint32_t i = 0; i < st.sym_count; i++) {
    switch (StabTable::type_in(all, i)) {
      case N_SOL: cur_file = files.find(st.name(i)); break;
      case N_FUN:
        // Function starts carry their line in n_desc with -gstabs+; the
        // older -gstabs leaves it 0, so a function entry counts as well.
        if (st.n_desc(i) != 0 || is_fun(st, i)) {
          if (symbol *s = find_sym_for_nlist(i)) {
            cur_seg = s->seg;
            fun_offset = s->value;
          } else {
            cur_seg = nullptr;
          }
        }
        break;
      case N_SLINE:
        lines.push_back({fun_offset + StabTable::value_in(all, i), StabTable::desc_in(all, i), cur_file, cur_seg});
        break;
      default: break;
    }
  }
  sort_and_thin_lines(lines);
  std::vector<segment *> segs;
  for (auto &s : elfmod.segments) segs.push_back(s.get());
  write_linnum_tables(elfmod.omf_records, lines, segs, opt.hll_version, elfmod.flat_index, files);
}

}  // namespace tarvok
