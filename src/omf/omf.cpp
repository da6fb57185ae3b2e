#include "omf/omf.h"

#include <algorithm>
#include <array>

namespace tarvok {

namespace {

struct omf_fixupp_opt {
  int count = 0;
  int method = 0;
  int datum = -1;
  int thread = -1;
};


bool is_fixup_type(int type) {
  return type == OMFRT_FIXUPP || type == OMFRT_FIXUPP32 || type == OMFRT_FIXUPPR ||
         type == OMFRT_FIXUPPR32;
}

bool is_raw_fixup_type(int type) { return type == OMFRT_FIXUPPR || type == OMFRT_FIXUPPR32; }

int put_raw(omf_record *rec, const void *data, std::size_t len) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  rec->data.insert(rec->data.end(), p, p + len);
  rec->length = static_cast<std::uint16_t>(rec->length + len);
  return 0;
}

int put_index_raw(omf_record *rec, std::uint32_t idx) {
  if (idx > 0x7FFF) return -1;
  if (idx <= 0x7F) {
    std::uint8_t b = static_cast<std::uint8_t>(idx);
    return put_raw(rec, &b, 1);
  }
  std::uint8_t b[2] = {static_cast<std::uint8_t>(0x80 | (idx >> 8)), static_cast<std::uint8_t>(idx)};
  return put_raw(rec, b, 2);
}

std::size_t encode_index(std::uint8_t *out, std::uint32_t idx) {
  if (idx <= 0x7F) {
    out[0] = static_cast<std::uint8_t>(idx);
    return 1;
  }
  out[0] = static_cast<std::uint8_t>(0x80 | (idx >> 8));
  out[1] = static_cast<std::uint8_t>(idx);
  return 2;
}

// One FIXUP subrecord, in `b`: its length.  An index that does not fit
// ends it after the bytes before it (complete then false), as
// field-by-field writing would.
constexpr std::size_t MAX_FIXUP_BYTES = 11;
// The fields of the FIXDAT byte, apart from the fixup: the encoder may
// give the frame or the target a thread without changing the fixup (its
// bit fields, changed and read back at once, waited for their stores).
struct FixupMethods {
  unsigned isframethread, frame, istargetthread, target;
};
std::size_t encode_fixupp(std::uint8_t *b, const omf_fixupp &f, const FixupMethods &m, bool &complete) {
  std::size_t n = 0;
  complete = false;
  b[n++] = static_cast<std::uint8_t>(0x80 | (f.mode & 1) << 6 | (f.loc & 15) << 2 | ((f.offset >> 8) & 3));
  b[n++] = static_cast<std::uint8_t>(f.offset & 0xFF);
  b[n++] = static_cast<std::uint8_t>((m.isframethread & 1) << 7 | (m.frame & 7) << 4 | (m.istargetthread & 1) << 3 |
                                     (m.target & 7));
  if (!m.isframethread && m.frame <= 3) {
    if (f.framedatum > 0x7FFF) return n;
    n += encode_index(b + n, f.framedatum);
  }
  if (!m.istargetthread) {
    if (f.targetdatum > 0x7FFF) return n;
    n += encode_index(b + n, f.targetdatum);
  }
  if (!(m.target & 4)) {
    for (int i = 0; i < 4; i++) b[n++] = static_cast<std::uint8_t>(f.displacement >> (8 * i));
  }
  complete = true;
  return n;
}
std::size_t encode_fixupp(std::uint8_t *b, const omf_fixupp &f, bool &complete) {
  return encode_fixupp(b, f, FixupMethods{f.isframethread, f.frame, f.istargetthread, f.target}, complete);
}

int put_fixupp_encoded(omf_record *rec, const omf_fixupp &f) {
  std::uint8_t b[MAX_FIXUP_BYTES];
  bool complete;
  const std::size_t n = encode_fixupp(b, f, complete);
  rec->subrecords.push_back(static_cast<std::uint32_t>(rec->data.size()));
  put_raw(rec, b, n);
  return complete ? 0 : -1;
}

// Descending by count, stable, but an entry that already owns a thread is
// never moved down (its thread number is its position).  While no entry has
// a thread this is exactly a stable sort; otherwise the literal exchange scan
// runs, which the fixed table size bounds.
void sort_table(omf_fixupp_opt *t, int n) {
  bool any_thread = false;
  for (int i = 0; i < n; i++) any_thread |= t[i].thread != -1;
  if (!any_thread) {
    std::stable_sort(t, t + n, [](const omf_fixupp_opt &a, const omf_fixupp_opt &b) { return a.count > b.count; });
    return;
  }
  int j = 0;
  while (j < n - 1) {
    if (t[j].count < t[j + 1].count && t[j].thread == -1) {
      std::swap(t[j], t[j + 1]);
      j = 0;
    } else {
      j++;
    }
  }
}

std::uint64_t pair_key(int method, std::uint32_t datum) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(method)) << 32 | datum;
}

// Position of each counted pair in its table.  Positions change only when
// a sort after a record reorders the table; the index is then rebuilt.
// A table holds at most 100 pairs, so a fixed open-addressing array of 256
// slots never fills; it is looked up once per fixup.
class PairPositions {
 public:
  void clear() { pos_.fill(-1); }
  int find(std::uint64_t key) const {
    for (std::size_t i = slot(key);; i = (i + 1) & (N - 1)) {
      if (pos_[i] < 0) return -1;
      if (keys_[i] == key) return pos_[i];
    }
  }
  // Keeps the first position given for a key.
  void emplace(std::uint64_t key, int pos) {
    std::size_t i = slot(key);
    for (; pos_[i] >= 0; i = (i + 1) & (N - 1))
      if (keys_[i] == key) return;
    keys_[i] = key;
    pos_[i] = pos;
  }

 private:
  static constexpr std::size_t N = 256;
  static std::size_t slot(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 56); }
  std::array<std::uint64_t, N> keys_{};
  std::array<int, N> pos_ = filled();
  static std::array<int, N> filled() {
    std::array<int, N> a;
    a.fill(-1);
    return a;
  }
};

}  // namespace

// How often each frame and target pair is used, in tables whose positions
// are the thread numbers, and where each pair stands in them.
class FixupThreads {
 public:
  omf_fixupp_opt fo[100];
  omf_fixupp_opt to[100];
  int foc = 0;
  int toc = 0;
  PairPositions frame, target;
  // Counting changes the tables; which pairs own threads is found once
  // for each state of them (every record but the first of a module then
  // takes the same pairs).
  std::uint64_t generation = 0;
  std::uint64_t threaded_generation = ~std::uint64_t{0};
  int nframes = 0, ntargets = 0;
  struct Pair {
    int method;
    std::uint32_t datum;
    int thread;
  } frames[4], targets[4];
};

namespace {

void index_table(PairPositions &pos, const omf_fixupp_opt *t, int n) {
  pos.clear();
  for (int i = 0; i < n; i++) pos.emplace(pair_key(t[i].method, static_cast<std::uint32_t>(t[i].datum)), i);
}

// Where a pair is counted, entered when new; -1 when the table is full
// (the pair is then written explicitly).
int position_of(omf_fixupp_opt *t, int &tc, PairPositions &pos, int method, std::uint32_t datum) {
  int j = pos.find(pair_key(method, datum));
  if (j < 0) {
    if (tc >= 100) return -1;
    j = tc++;
    t[j].datum = static_cast<int>(datum);
    t[j].method = method;
    pos.emplace(pair_key(method, datum), j);
  }
  return j;
}

void count_in(omf_fixupp_opt *t, int &tc, PairPositions &pos, int method, std::uint32_t datum) {
  if (const int j = position_of(t, tc, pos, method, datum); j >= 0) t[j].count++;
}

bool sorted_by_count(const omf_fixupp_opt *t, int n) {
  for (int i = 0; i + 1 < n; i++)
    if (t[i].count < t[i + 1].count) return false;
  return true;
}

void count_fixupp_methods(FixupThreads &t, omf_record *rec) {
  if (!is_raw_fixup_type(rec->type) || (rec->fixupp_flags & 1)) return;
  rec->fixupp_flags |= 1;
  t.generation++;
  // The frame is nearly always the same pair: its uses are added up here
  // while it repeats, rather than each added to the table (one count
  // increased again and again waits for its own last store each time).
  std::uint64_t frame_key = ~std::uint64_t{0};  // no pair has this key
  int frame_pos = -1, frame_run = 0;
  for (const omf_fixupp &f : rec->fixupps) {
    if (!f.isframethread) {
      const std::uint64_t key = pair_key(f.frame, f.framedatum);
      if (key != frame_key) [[unlikely]] {
        if (frame_pos >= 0) t.fo[frame_pos].count += frame_run;
        frame_key = key;
        frame_run = 0;
        frame_pos = position_of(t.fo, t.foc, t.frame, f.frame, f.framedatum);
      }
      frame_run++;
    }
    if (!f.istargetthread) count_in(t.to, t.toc, t.target, f.target, f.targetdatum);
  }
  if (frame_pos >= 0) t.fo[frame_pos].count += frame_run;
  if (!sorted_by_count(t.fo, t.foc)) {
    sort_table(t.fo, t.foc);
    index_table(t.frame, t.fo, t.foc);
  }
  if (!sorted_by_count(t.to, t.toc)) {
    sort_table(t.to, t.toc);
    index_table(t.target, t.to, t.toc);
  }
}

// The (at most four) pairs that own a thread, as the encoder matches them.
using Threaded = FixupThreads::Pair;

// The pairs of a table that own a thread (at most four, those used more
// than `min` times); a pair given its thread now gets its THREAD
// subrecord in this record.  The count, or -1 when writing failed.
int threads_of(omf_record *rec, omf_fixupp_opt *table, int min, int isframe, Threaded *out) {
  int n = 0;
  for (int i = 0; i < 100 && n < 4; i++) {
    omf_fixupp_opt &e = table[i];
    if (e.count <= min) continue;
    if (e.thread == -1) {
      e.thread = i;
      omf_thread t;
      t.isframe = static_cast<std::uint8_t>(isframe);
      t.method = static_cast<std::uint8_t>(e.method);
      t.thread = static_cast<std::uint8_t>(i);
      t.index = static_cast<std::uint32_t>(e.datum);
      if (omf_put_thread(rec, t) != 0) return -1;
    }
    out[n++] = {e.method, static_cast<std::uint32_t>(e.datum), e.thread};
  }
  return n;
}

int optimize_record(omf_record *rec) {
  if (!is_raw_fixup_type(rec->type)) return 0;
  // A record outside a list counts as a module of its own.
  std::unique_ptr<FixupThreads> own;
  if (!rec->threads) own = std::make_unique<FixupThreads>();
  FixupThreads &t = rec->threads ? *rec->threads : *own;
  std::vector<omf_fixupp> raw = std::move(rec->fixupps);
  rec->fixupps.clear();
  // Counting needs the fixups in the record.
  if (!(rec->fixupp_flags & 1)) {
    rec->fixupps = raw;
    count_fixupp_methods(t, rec);
    rec->fixupps.clear();
  }
  rec->data.clear();
  rec->subrecords.clear();
  rec->length = 0;
  rec->type = rec->type == OMFRT_FIXUPPR ? OMFRT_FIXUPP : OMFRT_FIXUPP32;
  rec->fixupp_flags |= 2;

  // With the tables as they were for the record before, the same pairs
  // own threads, all given already: no THREAD subrecord is written.
  if (t.threaded_generation != t.generation) {
    t.nframes = threads_of(rec, t.fo, min_fthreads, 1, t.frames);
    t.ntargets = threads_of(rec, t.to, min_tthreads, 0, t.targets);
    if (t.nframes < 0 || t.ntargets < 0) {
      t.threaded_generation = ~std::uint64_t{0};
      return -1;
    }
    t.threaded_generation = t.generation;
  }
  const Threaded *frames = t.frames, *targets = t.targets;
  const int nframes = t.nframes, ntargets = t.ntargets;
  // Each fixup takes the first threaded pair it matches, frame and target
  // alike, as a scan per threaded pair would give it; then it is encoded
  // in place, in at most 11 bytes.
  std::size_t at = rec->data.size();
  rec->data.resize(at + raw.size() * MAX_FIXUP_BYTES);
  rec->subrecords.reserve(rec->subrecords.size() + raw.size());
  int status = 0;
  for (const omf_fixupp &f : raw) {
    FixupMethods m{f.isframethread, f.frame, f.istargetthread, f.target};
    if (!m.isframethread)
      for (int k = 0; k < nframes; k++)
        if (f.framedatum == frames[k].datum && m.frame == static_cast<unsigned>(frames[k].method)) {
          m.isframethread = 1;
          m.frame = static_cast<unsigned>(frames[k].thread) & 7;
          break;
        }
    if (!m.istargetthread)
      for (int k = 0; k < ntargets; k++)
        if (f.targetdatum == targets[k].datum && m.target == static_cast<unsigned>(targets[k].method)) {
          m.istargetthread = 1;
          m.target = static_cast<unsigned>(targets[k].thread + 4) & 7;
          break;
        }
    rec->subrecords.push_back(static_cast<std::uint32_t>(at));
    bool complete;
    at += encode_fixupp(rec->data.data() + at, f, m, complete);
    if (!complete) {
      status = -1;
      break;
    }
  }
  rec->data.resize(at);
  rec->length = static_cast<std::uint16_t>(at);
  return status;
}

// A module's records go to one stream from one thread, three writes a
// record: without the stream's lock each time.
std::size_t write_bytes(const void *p, std::size_t n, std::FILE *fp) {
#if defined(__GLIBC__)
  return fwrite_unlocked(p, 1, n, fp);
#else
  return std::fwrite(p, 1, n, fp);
#endif
}

}  // namespace

omf_record_list::omf_record_list() : threads_(std::make_unique<FixupThreads>()) {}
omf_record_list::~omf_record_list() = default;
omf_record_list::omf_record_list(omf_record_list &&) noexcept = default;
omf_record_list &omf_record_list::operator=(omf_record_list &&) noexcept = default;

omf_record *omf_record_list::push_back(std::unique_ptr<omf_record> rec) {
  rec->threads = threads_.get();
  records_.push_back(std::move(rec));
  return records_.back().get();
}

std::unique_ptr<omf_record> omf_create_record(int type) {
  auto rec = std::make_unique<omf_record>();
  rec->type = type;
  rec->fixupp_flags = is_fixup_type(type) ? 0 : 0xFFFF;
  return rec;
}

omf_record *omf_append_record(omf_record_list &root, std::unique_ptr<omf_record> rec) {
  if (!rec) return nullptr;
  return root.push_back(std::move(rec));
}

omf_record *omf_create_and_append_record(omf_record_list &root, int type) {
  return omf_append_record(root, omf_create_record(type));
}

int omf_put(omf_record *rec, const void *data, std::size_t len) {
  if (is_raw_fixup_type(rec->type) && optimize_record(rec) != 0) return -1;
  return put_raw(rec, data, len);
}

int omf_put_8(omf_record *rec, std::uint32_t v) {
  std::uint8_t b = static_cast<std::uint8_t>(v);
  return omf_put(rec, &b, 1);
}
int omf_put_16(omf_record *rec, std::uint32_t v) {
  std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  return omf_put(rec, b, 2);
}
int omf_put_24(omf_record *rec, std::uint32_t v) {
  std::uint8_t b[3] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16)};
  return omf_put(rec, b, 3);
}
int omf_put_32(omf_record *rec, std::uint32_t v) {
  std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                       static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return omf_put(rec, b, 4);
}

int omf_put_str(omf_record *rec, std::string_view s) {
  if (s.size() > 255) return -1;
  if (omf_put_8(rec, static_cast<std::uint32_t>(s.size())) != 0) return -1;
  return omf_put(rec, s.data(), s.size());
}

int omf_put_index(omf_record *rec, std::uint32_t idx) {
  if (idx > 0x7FFF) return -1;
  if (is_raw_fixup_type(rec->type) && optimize_record(rec) != 0) return -1;
  return put_index_raw(rec, idx);
}

int omf_put_thread(omf_record *rec, const omf_thread &t) {
  rec->subrecords.push_back(static_cast<std::uint32_t>(rec->data.size()));
  std::uint8_t b = static_cast<std::uint8_t>((t.isframe & 1) << 6 | (t.dummy & 1) << 5 | (t.method & 7) << 2 |
                                             (t.thread & 3));
  if (put_raw(rec, &b, 1) != 0) return -1;
  return put_index_raw(rec, t.index);
}

int omf_put_fixupp(omf_record *rec, const omf_fixupp &f) {
  if (is_raw_fixup_type(rec->type)) {
    if (!f.isframethread && !f.istargetthread) {
      rec->fixupps.push_back(f);
      return 0;
    }
    if (optimize_record(rec) != 0) return -1;
  }
  return put_fixupp_encoded(rec, f);
}

int omf_optimize_fixupps(omf_record_list &list) {
  for (auto &r : list) count_fixupp_methods(list.threads(), r.get());
  for (auto &r : list)
    if (optimize_record(r.get()) != 0) return -1;
  return 0;
}

void omf_split_fixupps(omf_record_list &list) {
  constexpr std::size_t limit = 1020;
  bool any = false;
  for (auto &r : list) any |= (r->type == OMFRT_FIXUPP || r->type == OMFRT_FIXUPP32) && r->data.size() > limit;
  if (!any) return;
  omf_record_list::Records out;
  out.reserve(list.size() + 16);
  for (auto &r : list) {
    if (!((r->type == OMFRT_FIXUPP || r->type == OMFRT_FIXUPP32) && r->data.size() > limit)) {
      out.push_back(std::move(r));
      continue;
    }
    // Subrecords never straddle two records: threads stay in front of the
    // fixups that use them, and every fixup keeps its data record.
    std::vector<std::size_t> starts(r->subrecords.begin(), r->subrecords.end());
    starts.push_back(r->data.size());
    std::size_t piece_start = 0;
    for (std::size_t i = 1; i < starts.size(); i++) {
      bool last = i + 1 == starts.size();
      if (last || starts[i + 1] - piece_start > limit) {
        auto piece = omf_create_record(r->type);
        piece->fixupp_flags = r->fixupp_flags;
        piece->threads = r->threads;
        put_raw(piece.get(), r->data.data() + piece_start, starts[i] - piece_start);
        out.push_back(std::move(piece));
        piece_start = starts[i];
      }
    }
  }
  list.records() = std::move(out);
}

namespace {

// What the checksum adds apart from the data: the type and length bytes.
unsigned header_sum(const omf_record &rec) {
  const unsigned len = static_cast<std::uint16_t>(rec.length + 1);
  return (static_cast<unsigned>(rec.type) & 0xFF) + (len & 0xFF) + (len >> 8);
}

}  // namespace

std::uint8_t omf_checksum(const omf_record &rec) {
  const unsigned sum = header_sum(rec);
  // Only the sum modulo 256 counts: added as bytes, 16 or 32 at a time.
  std::uint8_t data = 0;
  for (std::uint8_t b : rec.data) data = static_cast<std::uint8_t>(data + b);
  return static_cast<std::uint8_t>(-(sum + data));
}

int omf_write_record(std::FILE *fp, omf_record *rec) {
  if (rec->type >= OMFRT_USER0 && rec->type <= OMFRT_USERF) return 0;
  if (is_raw_fixup_type(rec->type) && optimize_record(rec) != 0) return -1;
  if (rec->length == 0) return -1;
  unsigned len = static_cast<std::uint16_t>(rec->length + 1);
  std::uint8_t hdr[3] = {static_cast<std::uint8_t>(rec->type), static_cast<std::uint8_t>(len),
                         static_cast<std::uint8_t>(len >> 8)};
  std::uint8_t sum = omf_checksum(*rec);
  if (write_bytes(hdr, 3, fp) != 3) return -1;
  if (write_bytes(rec->data.data(), rec->data.size(), fp) != rec->data.size()) return -1;
  if (write_bytes(&sum, 1, fp) != 1) return -1;
  return 0;
}

namespace {

// Records gathered into runs of up to RUN bytes, each record made in one
// pass that copies its bytes and adds them up for its checksum (a pass of
// its own over them before); a run goes to the stream in one write, which
// the stream passes on rather than copying into its buffer.
class RecordRuns {
 public:
  explicit RecordRuns(std::FILE *fp) : fp_(fp), buf_(new std::uint8_t[RUN]) {}
  bool add(const omf_record &rec) {
    const std::size_t n = rec.data.size();
    if (used_ + n + 4 > RUN && !flush()) return false;
    if (n + 4 > RUN) return omf_write_record(fp_, const_cast<omf_record *>(&rec)) == 0;
    const unsigned len = static_cast<std::uint16_t>(rec.length + 1);
    std::uint8_t *p = buf_.get() + used_;
    p[0] = static_cast<std::uint8_t>(rec.type);
    p[1] = static_cast<std::uint8_t>(len);
    p[2] = static_cast<std::uint8_t>(len >> 8);
    const std::uint8_t *d = rec.data.data();
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; i++) {
      p[3 + i] = d[i];
      sum = static_cast<std::uint8_t>(sum + d[i]);
    }
    p[3 + n] = static_cast<std::uint8_t>(-(header_sum(rec) + sum));
    used_ += n + 4;
    return true;
  }
  bool flush() {
    const bool ok = used_ == 0 || write_bytes(buf_.get(), used_, fp_) == used_;
    used_ = 0;
    return ok;
  }

 private:
  static constexpr std::size_t RUN = std::size_t{64} << 10;
  std::FILE *fp_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t used_ = 0;
};

}  // namespace

// The list always ends with its MODEND32, so no MODEND is ever added behind it.
int omf_write_records(std::FILE *fp, omf_record_list &list) {
  if (omf_optimize_fixupps(list) != 0) return -1;
  omf_split_fixupps(list);
  RecordRuns runs(fp);
  for (auto &r : list) {
    const omf_record &rec = *r;
    if (rec.type >= OMFRT_USER0 && rec.type <= OMFRT_USERF) continue;
    // (Every fixup is encoded by now.)
    if (rec.length == 0 || is_raw_fixup_type(rec.type)) {
      if (!runs.flush() || omf_write_record(fp, r.get()) != 0) return -1;
      continue;
    }
    if (!runs.add(rec)) return -1;
  }
  return runs.flush() ? 0 : -1;
}

}  // namespace tarvok
