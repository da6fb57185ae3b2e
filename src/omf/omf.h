// The in-memory OMF record list of one module, fixup encoding with THREAD
// subrecords, and writing the list with lengths and checksums.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "omf/omfdefs.h"

namespace tarvok {

// One unencoded fixup.
struct omf_fixupp {
  // Bit fields of the widths the record uses: a module can collect a
  // hundred thousand of these before they are encoded.
  std::uint32_t rectype : 1 = 0;
  std::uint32_t mode : 1 = 0;            // 1 segment-relative, 0 self-relative
  std::uint32_t loc : 4 = 0;             // location type
  std::uint32_t offset : 10 = 0;         // position in the preceding data record
  std::uint32_t isframethread : 1 = 0;
  std::uint32_t frame : 3 = 0;           // F0..F5, or the thread number
  std::uint32_t istargetthread : 1 = 0;
  std::uint32_t target : 3 = 0;          // T0..T6 with the P bit, or thread number + P
  std::uint32_t framedatum = 0;
  std::uint32_t targetdatum = 0;
  std::uint32_t displacement = 0;
};

struct omf_thread {
  std::uint8_t rectype = 0;
  std::uint8_t isframe = 0;
  std::uint8_t dummy = 0;
  std::uint8_t method = 0;
  std::uint8_t thread = 0;
  std::uint32_t index = 0;
};

class FixupThreads;

struct omf_record {
  int type = 0;
  std::uint16_t length = 0;
  std::vector<std::uint8_t> data;
  std::vector<omf_fixupp> fixupps;  // FIXUPPR records: the raw fixups
  std::uint32_t fixupp_flags = 0;   // bit 0 counted, bit 1 encoded
  // Encoded fixup records: where each subrecord starts.  32 bits: a FIXUPP
  // record may hold more than 64 KB until it is split for writing.
  std::vector<std::uint32_t> subrecords;
  // The thread tables of the list the record belongs to; none for a record
  // outside a list, which then counts as a module of its own.
  FixupThreads *threads = nullptr;
  int num_fixupps() const { return static_cast<int>(fixupps.size()); }
};

// A module's records in output order, and the thread optimisation of their
// fixups, which counts over the whole module.  Records are held by pointer
// so that a writer may keep filling one record while others are appended
// behind it.
class omf_record_list {
 public:
  using Records = std::vector<std::unique_ptr<omf_record>>;
  omf_record_list();
  ~omf_record_list();
  omf_record_list(omf_record_list &&) noexcept;
  omf_record_list &operator=(omf_record_list &&) noexcept;

  Records::iterator begin() { return records_.begin(); }
  Records::iterator end() { return records_.end(); }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const std::unique_ptr<omf_record> &back() const { return records_.back(); }
  const std::unique_ptr<omf_record> &operator[](std::size_t i) const { return records_[i]; }
  // Takes the record and gives it the list's thread tables.
  omf_record *push_back(std::unique_ptr<omf_record> rec);
  void reserve(std::size_t n) { records_.reserve(n); }
  Records &records() { return records_; }
  FixupThreads &threads() { return *threads_; }

 private:
  Records records_;
  std::unique_ptr<FixupThreads> threads_;
};

constexpr int min_fthreads = 1;
constexpr int min_tthreads = 1;

std::unique_ptr<omf_record> omf_create_record(int type);
omf_record *omf_append_record(omf_record_list &root, std::unique_ptr<omf_record> rec);
omf_record *omf_create_and_append_record(omf_record_list &root, int type);

int omf_put(omf_record *rec, const void *data, std::size_t len);
int omf_put_8(omf_record *rec, std::uint32_t data);
int omf_put_16(omf_record *rec, std::uint32_t data);
int omf_put_24(omf_record *rec, std::uint32_t data);
int omf_put_32(omf_record *rec, std::uint32_t data);
int omf_put_str(omf_record *rec, std::string_view s);
int omf_put_index(omf_record *rec, std::uint32_t idx);
int omf_put_thread(omf_record *rec, const omf_thread &t);
int omf_put_fixupp(omf_record *rec, const omf_fixupp &f);
// The same for a fixup made in place: room for the next raw fixup of
// `rec`, a FIXUPPR record, which the caller fills unthreaded, or gives
// back with omf_drop_next_fixupp() when it has none to make after all.
inline omf_fixupp &omf_next_fixupp(omf_record *rec) { return rec->fixupps.emplace_back(); }
inline void omf_drop_next_fixupp(omf_record *rec) { rec->fixupps.pop_back(); }

int omf_optimize_fixupps(omf_record_list &list);
// Cuts encoded FIXUPP records whose data exceeds 1020 bytes into several
// records at subrecord boundaries; run after omf_optimize_fixupps.
void omf_split_fixupps(omf_record_list &list);
std::uint8_t omf_checksum(const omf_record &rec);
int omf_write_record(std::FILE *fp, omf_record *rec);
int omf_write_records(std::FILE *fp, omf_record_list &list);

}  // namespace tarvok
