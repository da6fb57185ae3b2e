// Symbol records of an a.out module: EXTDEF, WKEXT, COMDEF, PUBDEF, ALIAS.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "aout/aoutdefs.h"
#include "aout/aoutmodule.h"
#include "aout/aoutrec.h"
#include "support/diag.h"
#include "omf/weakname.h"
#include "omf/omfdefs.h"
#include "omf/omflib.h"

namespace tarvok::aout {

namespace {

// This type opens a pair of entries, the alias and then its substitute, so the external walks
// below step over both.
constexpr std::uint8_t INDR_EXT = N_INDR | N_EXT;

// Relies on the weak definition types being consecutive; N_WEAKU is an undefined symbol and is
// handled apart from them.
bool is_weak_definition(std::uint8_t t) { return t >= N_WEAKA && t <= N_WEAKB; }

// A name shorter than four characters gives a shorter view and compares unequal.
bool is_far16_name(std::string_view name) { return name.substr(0, 4) == "_16_"; }

}  // namespace

// Collects the entries of one record kind into as few records as possible:
// a record that already holds entries is written before an entry whose
// estimated size would take it beyond the limit.
class AoutConverter::EntryRecords {
 public:
  // Opens no record yet, so a kind without entries writes none. The destructor writes nothing
  // either: finish() must follow the last entry. The record is built in the converter's own
  // buffer, so no other record may be started while one is open.
  EntryRecords(AoutConverter &cv, int type) : cv_(cv), type_(type) {}
  ~EntryRecords() = default;
  bool started() const { return started_; }
  // Opens a record if none is open, after writing the current one when
  // `estimate` more bytes would not fit.  True when a new record was opened.
  bool begin_entry(int estimate) {
    // Only an open record is checked; an entry too large for the limit by itself still goes into a
    // fresh record.
    if (started_ && cv_.out_idx() + estimate > MAX_REC_DATA) {
      cv_.write_rec();
      started_ = false;
    }
    if (started_) return false;
    cv_.init_rec(type_);
    started_ = true;
    return true;
  }
  void finish() {
    if (started_) cv_.write_rec();
    started_ = false;
  }

 private:
  AoutConverter &cv_;
  int type_;
  bool started_ = false;
};

void AoutConverter::add_extdef(EntryRecords &rec, std::string_view name, int type) {
  // One byte for the name's length and one for the type index, two if it exceeds 127, with a byte
  // to spare: 8 characters with type 200 are estimated at 8 + 3 + 1 = 12.
  rec.begin_entry(static_cast<int>(name.size()) + 3 + (type > 127 ? 1 : 0));
  put_sym(name);
  put_idx(type);
}

// The linker numbers externals in the order their entries appear, across EXTDEF and COMDEF, so an
// index must be taken in the same order as its entry is written.
int AoutConverter::next_external_index() { return conv.sym_index++; }

void AoutConverter::put_comdef_length(std::uint32_t len) {
  // Lengths are raised to at least 4. Up to 0x7F the length is its own single byte; above that a
  // prefix byte tells the width, so 200 becomes 0x81 and a 16-bit 200.
  if (len < 4) len = 4;
  if (len <= 0x7F) {
    put_8(len);
  } else if (len <= 0xFFFF) {
    put_8(0x81);
    put_16(len);
  } else if (len <= 0xFFFFFF) {
    put_8(0x84);
    put_24(len);
  } else {
    put_8(0x88);
    put_32(len);
  }
}

namespace {

// Call only for a type that is_weak_definition() accepts: everything unlisted becomes bss.
WeakKind weak_kind(std::uint8_t t) {
  switch (t) {
    case N_WEAKA: return WeakKind::absolute;
    case N_WEAKT: return WeakKind::text;
    case N_WEAKD: return WeakKind::data;
    default: return WeakKind::bss;
  }
}

// Strong symbols need N_EXT here, so a local ___POST$ symbol gets a PUBDEF entry but no dictionary
// entry.
bool enters_dictionary(std::uint8_t t) {
  if (is_weak_definition(t)) return weak_enters_dictionary(weak_kind(t));
  return t == (N_ABS | N_EXT) || t == (N_TEXT | N_EXT) || t == (N_DATA | N_EXT) || t == (N_BSS | N_EXT);
}

}  // namespace

// `syms`: the symbols of the kind `type`, in table order, all with 16-bit
// addresses (from `start`) or all not.
void AoutConverter::write_pubdef1(std::uint8_t type, int index, int big, std::uint32_t start,
                                  const std::vector<std::uint32_t> &syms) {
  EntryRecords rec(*this, big ? OMFRT_PUBDEF32 : OMFRT_PUBDEF);
  for (const std::uint32_t i : syms) {
    const std::uint8_t t = aout.n_type(i);
    // Symbol values count from the start of the image, PUBDEF offsets from the segment: with
    // `start` 0x2000, 0x2010 becomes 0x10.
    const std::uint32_t address = aout.n_value(i) - start;
    const std::string_view name = aout.name(i);
    if (!(t & N_EXT) && !(type == N_TEXT && name.substr(0, 8) == "___POST$") && !is_weak_definition(t)) continue;
    const std::string public_name = is_weak_definition(t) ? weak_process_name(name) : std::string(name);
    if (conv.out_lib && enters_dictionary(t)) add_library_pub(dictionary_name(opt, public_name));
    const std::string written = build_opt_under_name(opt, public_name, 2);
    const int hll_type = aout.sym_more[i].hll_type;
    // The 6 covers the length byte, an offset of up to four bytes and a one-byte type index. Group
    // and segment are written once per record, hence only when a new one was opened.
    if (rec.begin_entry(static_cast<int>(written.size()) + 6 + (hll_type > 127 ? 1 : 0))) {
      put_idx(aout.flat_index);
      put_idx(index);
      // OMF has a base frame field only when the segment index is 0, as for absolute symbols.
      if (index == 0) put_16(0);
    }
    put_sym(written);
    if (big)
      put_32(address);
    else
      put_16(address);
    put_idx(hll_type);
  }
  rec.finish();
}

// Gives the first external text symbol `_main` a second public name, `main`. The value needs no
// adjustment because text starts at 0.
void AoutConverter::write_pubdef_main() {
  if (opt.opt_rmunder || opt.strip_symbols || aout.a_syms == 0) return;
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    if (aout.n_type(i) != (N_TEXT | N_EXT) || aout.name(i) != "_main") continue;
    if (conv.out_lib) add_library_pub("main");
    const std::uint32_t value = aout.n_value(i);
    const bool big = value > 0xFFFF || opt.force_big;
    init_rec(big ? OMFRT_PUBDEF32 : OMFRT_PUBDEF);
    put_idx(aout.flat_index);
    put_idx(aout.text_index);
    put_sym("main");
    if (big)
      put_32(value);
    else
      put_16(value);
    put_idx(aout.sym_more[i].hll_type);
    write_rec();
    return;
  }
}

void AoutConverter::add_library_pub(std::string_view name) {
  std::string msg;
  // Dereferences conv.out_lib, so callers check that a library is being written.
  if (omflib_add_pub(*conv.out_lib, std::string(name), conv.mod_page, msg) != 0) error("%s", omflib_failure(conv.out_fname, msg, errno).c_str());
}

// Sets the external indices that write_wkext() reads, so it has to run before it.
void AoutConverter::write_extdef() {
  EntryRecords rec(*this, OMFRT_EXTDEF);
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i);
    symbol &s = aout.sym_more[i];
    if (t == INDR_EXT) {
      i++;  // the entry that follows names the substitute
    } else if (t == (N_UNDF | N_EXT) && aout.n_value(i) == 0) {
      std::string_view name = aout.name(i);
      s.index = next_external_index();
      if (is_far16_name(name)) s.flags |= 1;
      add_extdef(rec, name, s.hll_type);
    } else if (t == N_WEAKU) {
      // Zero means not allocated yet: the first weak undefined symbol creates the one default that
      // all of them share, and it takes its index before the symbol's own.
      if (conv.weak_zero_index == 0) {
        conv.weak_zero_index = next_external_index();
        add_extdef(rec, "WEAK$ZERO", 0);
      }
      s.index = next_external_index();
      add_extdef(rec, aout.name(i), s.hll_type);
    } else if (is_weak_definition(t)) {
      std::string name = build_opt_under_name(opt, aout.name(i), 1);
      s.index = next_external_index();
      add_extdef(rec, name, s.hll_type);
    }
  }
  rec.finish();
}

void AoutConverter::write_wkext() {
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i);
    if (t == INDR_EXT) {
      i++;
    } else if (t == N_WEAKU) {
      // Each pair gets its own comment record: if the first external stays unresolved, the linker
      // uses the second, WEAK$ZERO.
      init_rec(OMFRT_COMENT);
      put_8(CMT_NOPURGE);
      put_8(CLASS_WKEXT);
      put_idx(aout.sym_more[i].index);
      put_idx(conv.weak_zero_index);
      write_rec();
    }
  }
}

void AoutConverter::write_comdef() {
  EntryRecords rec(*this, OMFRT_COMDEF);
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i);
    if (t == INDR_EXT) {
      i++;
      continue;
    }
    if (t != (N_UNDF | N_EXT) || aout.n_value(i) == 0) continue;
    symbol &s = aout.sym_more[i];
    std::string_view name = aout.name(i);
    s.index = next_external_index();
    if (is_far16_name(name)) s.flags |= 1;
    // At most 8 bytes follow the name's characters: its length, the type index, the data type and
    // up to 5 for the size.
    rec.begin_entry(static_cast<int>(name.size()) + 12);
    put_sym(name);
    put_idx(0);
    put_8(0x62);
    put_comdef_length(aout.n_value(i));
  }
  rec.finish();
}

void AoutConverter::write_pubdef() {
  // Data follows text and bss follows data: with a_text 0x3000 and a_data 0x1000, a bss symbol at
  // 0x4020 has offset 0x20.
  const std::uint32_t data_start = aout.a_text, bss_start = aout.a_text + aout.a_data;
  struct Kind {
    std::uint8_t type;
    int index;
    std::uint32_t start;
  };
  const Kind kinds[] = {
      {N_ABS, 0, 0},
      {N_TEXT, aout.text_index, 0},
      {N_DATA, aout.udat_index, data_start},
      {N_BSS, aout.bss_index, bss_start},
      {N_WEAKA, 0, 0},
      {N_WEAKT, aout.text_index, 0},
      {N_WEAKD, aout.udat_index, data_start},
      {N_WEAKB, aout.bss_index, bss_start},
  };
  // Each kind's symbols, those at 16-bit addresses apart from the others,
  // found in one walk over the symbols (a walk for each kind and size
  // before).  A symbol is of one kind at most.
  constexpr std::size_t KINDS = std::size(kinds);
  std::vector<std::uint32_t> of_kind[KINDS][2];
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i);
    for (std::size_t k = 0; k < KINDS; k++) {
      const std::uint8_t type = kinds[k].type;
      // Weak types are compared whole, since N_EXT is no separate flag in them. The others match
      // with or without it, so locals are collected too and write_pubdef1() drops them.
      if (is_weak_definition(type) ? t != type : (t & ~N_EXT) != type) continue;
      const std::uint32_t address = aout.n_value(i) - kinds[k].start;
      // The offset in the segment decides, not the raw value, so data beyond 64 KB of text can
      // still use the 16-bit form.
      of_kind[k][address > 0xFFFF || opt.force_big ? 1 : 0].push_back(i);
      break;
    }
  }
  for (std::size_t k = 0; k < KINDS; k++) {
    write_pubdef1(kinds[k].type, kinds[k].index, 0, kinds[k].start, of_kind[k][0]);
    write_pubdef1(kinds[k].type, kinds[k].index, 1, kinds[k].start, of_kind[k][1]);
  }
  write_pubdef_main();
}

void AoutConverter::write_alias() {
  // Written as i + 1 so that an empty table ends the loop at once and the look at the next entry
  // stays inside it.
  for (std::uint32_t i = 0; i + 1 < aout.sym_count; i++) {
    // An indirect symbol not followed by an undefined external gets no ALIAS record.
    if (aout.n_type(i) != INDR_EXT || aout.n_type(i + 1) != (N_UNDF | N_EXT)) continue;
    std::string_view alias = aout.name(i);
    if (conv.out_lib) add_library_pub(dictionary_name(opt, alias));
    init_rec(OMFRT_ALIAS);
    // The order matters: the alias comes first, then the name it stands for.
    put_sym(alias);
    put_sym(aout.name(i + 1));
    write_rec();
  }
}

}  // namespace tarvok::aout
