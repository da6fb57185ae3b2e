/*
 * Builds the type records and symbol records of a module in two growing byte tables, next to lists
 * of where each record begins and which symbol fields need relocating. A record is opened by a
 * start call that notes its offset in `hll.subrec_start`, filled by appending, and closed by an
 * end call that works out the length from that offset and patches it in. Both tables share that
 * one offset, so a record must be closed before another of either kind is opened. Symbol lookups
 * go through `hll.source` and find nothing when there is none. The finished tables are moved out
 * at the end by `hand_over`.
 */
#include "debug/hll.h"

#include <algorithm>
#include <cstring>
#include <cstdarg>
#include <string>

#include "debug/stabdefs.h"
#include "support/diag.h"

namespace tarvok {

namespace {

// The length of a symbol record shares its 16 bits with the 0x80 flag in the first byte, which
// leaves 15 bits for the number.
constexpr std::uint32_t SST_MAX_LENGTH = 0x7FFF;

}  // namespace

// Only the `HllTables` part of the module is replaced. The tables are moved, not copied, so
// nothing should be appended through this writer afterwards.
void HllWriter::hand_over(DebugTables &module) { static_cast<HllTables &>(module) = std::move(tables); }

// `diag` keeps the address of this object's cursor, so the writer has to stay at the same place in
// memory while it is registered.
HllWriter::HllWriter(const Options &o, Diag &d, StabTable &s) : opt(o), diag(d), stabs(s) {
  diag.set_cursor(&hll.cursor);
}

// The cursor is cleared only if it is still this writer's, so that one registered later by another
// writer survives.
HllWriter::~HllWriter() {
  if (diag.cursor() == &hll.cursor) diag.set_cursor(nullptr);
}

// Does not return: the formatted text leaves in an `Exit` with code 2, and a record that is open
// at that point stays unfinished.
void HllWriter::error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = diag.vformat(fmt, ap);
  va_end(ap);
  throw Exit{2, std::move(s)};
}

std::string HllWriter::format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = diag.vformat(fmt, ap);
  va_end(ap);
  return s;
}

void HllWriter::warning_parse(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarning_parse(fmt, ap);
  va_end(ap);
}

void HllWriter::vwarning_parse(const char *fmt, va_list ap) {
  // When the warning itself was not issued, the lines on the parse position are left out too.
  if (!diag.vwarning(fmt, ap)) return;
  if (!hll.cursor.ptr || !hll.cursor.start || hll.cursor.ptr < hll.cursor.start) return;
  int pos = static_cast<int>(hll.cursor.ptr - hll.cursor.start);
  char c = *hll.cursor.ptr;
  const StabTable &st = stabs;
  // The index is checked against the stab table before it is used, as a cursor may be set without
  // a current symbol; the shorter message serves then.
  if (hll.cursor.pindex && *hll.cursor.pindex >= 0 && *hll.cursor.pindex < st.sym_count) {
    auto i = static_cast<std::uint32_t>(*hll.cursor.pindex);
    emit_warning_line(format("tarvok info: parsing sym no.%d type=%d at char '%c' in position %d:\n%s\n",
                             static_cast<int>(i), st.n_type(i), c, pos, hll.cursor.start));
  } else {
    emit_warning_line(format("tarvok info: parsing '%c' at position %d:\n%s\n", c, pos, hll.cursor.start));
  }
}

void HllWriter::over_budget() {
  // (Only the DWARF converter has a budget.)
  error("the types and symbols made from .debug_info would take more than the %s that the debugging information of "
        "this object may take",
        budget->limit_text().c_str());
}

namespace {

// The bytes that `grow` would add for `more` elements, without growing yet. With size 90, capacity
// 100 and 20 more, the new capacity is max(110, 200) = 200, so the answer is 100 elements' worth.
// The formula must stay the same as in `grow`, or the budget is charged for something other than
// what is reserved.
template <class V>
std::uint64_t grown(V &v, std::size_t more) {
  if (v.capacity() - v.size() >= more) return 0;
  const std::size_t want = std::max(v.size() + more, 2 * v.capacity());
  return (want - v.capacity()) * sizeof(typename V::value_type);
}

template <class V>
void grow(V &v, std::size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace

// With a budget, a table has room for the longest record before one is
// started in it, taken from the budget before the table grows (twice: the
// module's data records copy them).
void HllWriter::room_for_type_record() {
  constexpr std::size_t TT_RECORD = 0xFFFF + 2;
  const std::uint64_t n = grown(tables.tt, TT_RECORD) + grown(tables.tt_boundary, 1);
  if (n == 0) return;
  take(2 * n);
  grow(tables.tt, TT_RECORD);
  grow(tables.tt_boundary, 1);
}

void HllWriter::room_for_symbol_record() {
  constexpr std::size_t SST_RECORD = 0x7FFF + 2;
  // Two relocations are the most that a record written here adds: `sst_static` needs both, the
  // others one.
  const std::uint64_t n = grown(tables.sst, SST_RECORD) + grown(tables.sst_boundary, 1) + grown(tables.sst_reloc, 2);
  if (n == 0) return;
  take(2 * n);
  grow(tables.sst, SST_RECORD);
  grow(tables.sst_boundary, 1);
  grow(tables.sst_reloc, 2);
}

void HllWriter::tt_start(std::uint32_t type, std::uint32_t qual) {
  // Without a budget the vectors simply grow as bytes are appended. With one, the slower function
  // is called only when a table lacks room for a full record.
  if (budget && (tables.tt.capacity() - tables.tt.size() < 0xFFFF + 2 ||
                 tables.tt_boundary.capacity() == tables.tt_boundary.size()))
    room_for_type_record();
  hll.subrec_start = static_cast<std::uint32_t>(tables.tt.size());
  tables.tt_boundary.push_back(hll.subrec_start);
  // Holds the place of the length, which `tt_end` fills in.
  buffer_word(tables.tt, 0);
  buffer_byte(tables.tt, type);
  buffer_byte(tables.tt, qual);
}

void HllWriter::tt_end() {
  // The length word does not count itself: a record with nothing but its type and qualifier has
  // length 2.
  std::size_t len = tables.tt.size() - hll.subrec_start - 2;
  // The length field has 16 bits; HLL has no way to continue a type record.
  if (len > 0xFFFF) diag.warning("HLL type record of %zu bytes is too long; its length is wrong", len);
  buffer_patch_word(tables.tt, hll.subrec_start, static_cast<std::uint32_t>(len));
}

// The indices -1 and 0x97 have one-byte forms of their own; any other index is the tag 0x83 and a
// 16-bit word.
void HllWriter::tt_index(int ti) {
  if (ti == -1) {
    buffer_byte(tables.tt, 0x80);
  } else if (ti == 0x97) {
    buffer_byte(tables.tt, 0x81);
  } else {
    buffer_byte(tables.tt, 0x83);
    buffer_word(tables.tt, static_cast<std::uint32_t>(ti));
  }
}

void HllWriter::tt_byte(std::uint32_t x) { buffer_byte(tables.tt, x); }
void HllWriter::tt_word(std::uint32_t x) { buffer_word(tables.tt, x); }
void HllWriter::tt_dword(std::uint32_t x) { buffer_dword(tables.tt, x); }

void HllWriter::tt_name(std::string_view s) {
  buffer_byte(tables.tt, 0x82);
  buffer_nstr(tables.tt, s);
}

void HllWriter::tt_enc(std::string_view s) { buffer_enc(tables.tt, s); }

// Writes a name, cut if need be so that the record's length still fits 16 bits. The length prefix
// counts as one byte up to 127 characters and as two above. With 65520 bytes used, the room is 15,
// so a name of 20 characters (21 with its prefix) is cut to 13.
void HllWriter::tt_enc_fit(std::string_view s) {
  const std::size_t used = tables.tt.size() - hll.subrec_start - 2;
  // Limiting `used` keeps the subtraction from wrapping around when the record is already
  // over-full; the room is then 0.
  const std::size_t room = 0xFFFF - std::min<std::size_t>(used, 0xFFFF);
  const std::size_t len = std::min<std::size_t>(s.size(), 0x7FFF);
  if (len + (len > 127 ? 2 : 1) > room) {
    const std::size_t cut = room > 2 ? room - 2 : 0;
    diag.warning("HLL type record: name of %zu characters cut to %zu to fit the record", s.size(), cut);
    s = s.substr(0, cut);
  }
  buffer_enc(tables.tt, s);
}

// Picks the shortest form that holds the value: 255 takes one byte after 0x8B, 256 a word after
// 0x85, and 65536 a dword after 0x86.
void HllWriter::tt_unsigned_span(std::uint32_t n) {
  if (n <= 0xFF) {
    buffer_byte(tables.tt, 0x8B);
    buffer_byte(tables.tt, n);
  } else if (n <= 0xFFFF) {
    buffer_byte(tables.tt, 0x85);
    buffer_word(tables.tt, n);
  } else {
    buffer_byte(tables.tt, 0x86);
    buffer_dword(tables.tt, n);
  }
}

void HllWriter::tt_signed_span(std::int32_t n) {
  auto u = static_cast<std::uint32_t>(n);
  // The ranges are symmetric, so -128 goes out as a word and -32768 as a dword although each would
  // fit the smaller size.
  if (n >= -127 && n <= 127) {
    buffer_byte(tables.tt, 0x88);
    buffer_byte(tables.tt, u);
  } else if (n >= -32767 && n <= 32767) {
    buffer_byte(tables.tt, 0x89);
    buffer_word(tables.tt, u);
  } else {
    buffer_byte(tables.tt, 0x8A);
    buffer_dword(tables.tt, u);
  }
}

// The room and the boundary of a symbol record about to be written.
void HllWriter::begin_symbol_record() {
  if (budget && (tables.sst.capacity() - tables.sst.size() < 0x7FFF + 2 ||
                 tables.sst_boundary.capacity() == tables.sst_boundary.size() ||
                 tables.sst_reloc.capacity() - tables.sst_reloc.size() < 2))
    room_for_symbol_record();
  hll.subrec_start = static_cast<std::uint32_t>(tables.sst.size());
  tables.sst_boundary.push_back(hll.subrec_start);
}

void HllWriter::sst_start(std::uint32_t type) {
  begin_symbol_record();
  std::uint8_t *p = buffer_extend(tables.sst, 3);
  p[0] = 0x80;
  p[1] = 0x00;
  p[2] = static_cast<std::uint8_t>(type);
}

// Writes a whole record except its `fixed` bytes of fields, which the caller fills through the
// returned pointer before the table grows again; no `sst_end` is needed. With 4 fixed bytes and
// the name "abc" the length is 1 + 4 + 1 + 3 = 9, the count is at p[7] and the name starts at
// p[8]. Names beyond 255 characters are cut silently.
std::uint8_t *HllWriter::sst_record(std::uint32_t type, std::size_t fixed, std::string_view name) {
  begin_symbol_record();
  const std::size_t n = std::min<std::size_t>(name.size(), 255);
  const std::size_t len = 1 + fixed + 1 + n;  // type, fields, name
  std::uint8_t *p = buffer_extend(tables.sst, 2 + len);
  p[0] = static_cast<std::uint8_t>(0x80 | (len >> 8));
  p[1] = static_cast<std::uint8_t>(len & 0xFF);
  p[2] = static_cast<std::uint8_t>(type);
  p[3 + fixed] = static_cast<std::uint8_t>(n);
  if (n != 0) std::memcpy(p + 4 + fixed, name.data(), n);
  return p + 3;
}

void HllWriter::sst_end() {
  std::size_t len = tables.sst.size() - hll.subrec_start - 2;
  if (len > SST_MAX_LENGTH) error("HLL symbol record of %zu bytes is too long", len);
  // The length is stored high byte first, unlike a plain word append: 300 (0x12C) becomes 0x81
  // 0x2C.
  tables.sst[hll.subrec_start] = static_cast<std::uint8_t>(0x80 | (len >> 8));
  tables.sst[hll.subrec_start + 1] = static_cast<std::uint8_t>(len & 0xFF);
}

// Has to be the last field of a record, since the room is worked out from what is already there.
// After the 9 bytes that `sst_static` writes first, the room is 32758, so a name of 40000
// characters is cut to 32756 and the record just reaches the limit.
void HllWriter::sst_enc_name(std::string_view name) {
  std::size_t used = tables.sst.size() - hll.subrec_start - 2;
  std::size_t room = SST_MAX_LENGTH - used;
  // Two bytes of length for any name that is cut.
  if (name.size() + (name.size() > 127 ? 2 : 1) > room) {
    diag.warning("HLL symbol record: name of %zu characters cut to %zu to fit the record", name.size(), room - 2);
    name = name.substr(0, room - 2);
  }
  buffer_enc(tables.sst, name);
}

bool HllWriter::finds_by_name() { return hll.source && hll.source->finds_by_name(); }

std::int64_t HllWriter::find_ex(std::string_view name, int ext) {
  return hll.source ? hll.source->find_symbol_ex(name, -1, ext) : -1;
}

void HllWriter::set_type(std::int64_t index, int type_index) {
  if (hll.source) hll.source->set_hll_type(index, type_index);
}

symbol *HllWriter::sym_for(std::int64_t nl) { return hll.source ? hll.source->find_sym_for_nlist(nl) : nullptr; }

symbol *HllWriter::sym_for_value(std::int64_t nl) { return hll.source ? hll.source->find_sym_for_stab_value(nl) : nullptr; }

// Writes a static variable and the two relocations of its address. The symbol comes from `psym` if
// given, else from a lookup by name and then by the name with an underscore in front, else from
// `rsym`.
void HllWriter::sst_static(std::string_view name, std::uint32_t addr, int type_index, std::uint32_t sym_seg, int ext,
                std::int64_t psym, std::int64_t rsym) {
  hll_relocation_info r;
  // A front end without a lookup by name finds nothing either way; the
  // underscored name is not even made then.
  if (psym < 0 && finds_by_name()) {
    psym = find_ex(name, ext);
    if (psym < 0) psym = find_ex(std::string("_").append(name), ext);
  }
  if (psym >= 0) {
    set_type(psym, type_index);
    if (hll.tarvok) {
      r.sym = sym_for(psym);
      if (r.sym) r.seg = seg_of(r.sym);
    }
  } else if (hll.tarvok && rsym >= 0) {
    r.sym = sym_for(rsym);
    if (r.sym) {
      set_type(rsym, type_index);
      r.seg = seg_of(r.sym);
    }
  }
  // Without a symbol of its own the variable is where the assembler's
  // relocation of the entry puts it (a static local reached through its
  // section symbol); aiming at TEXT32 instead would misplace it.
  if (hll.tarvok && !r.sym && rsym >= 0) {
    // Also reached when `psym` was found but no symbol came back for it.
    r.sym = sym_for_value(rsym);
    if (r.sym) r.seg = seg_of(r.sym);
  }

  // A name of exactly 255 characters still takes record 0x05; from 256 on it is 0x1E, whose name
  // has the encoded length and may be cut.
  bool long_name = name.size() > 255;
  sst_start(long_name ? 0x1E : 0x05);
  // Taken after `sst_start` and before the address is appended, so that it is the offset of the
  // address field itself.
  r.r_address = static_cast<std::int32_t>(tables.sst.size());
  buffer_dword(tables.sst, addr);
  buffer_word(tables.sst, 0);
  buffer_word(tables.sst, static_cast<std::uint32_t>(type_index));
  if (long_name)
    sst_enc_name(name);
  else
    buffer_nstr(tables.sst, name);
  sst_end();

  r.r_symbolnum = sym_seg & 0xFFFFFF;
  r.r_pcrel = 0;
  r.r_length = 2;
  r.r_extern = static_cast<std::uint8_t>(ext & 1);
  r.r_pad = 0;
  sst_add_reloc(r);
  // The second relocation covers the 16-bit word right after the 4-byte address. `r_length` is the
  // power of two of the field's size: 2 for four bytes, 1 for two.
  r.r_address += 4;
  r.r_length = 1;
  sst_add_reloc(r);
}

void HllWriter::write_cu_record(const std::tm &tm) {
  sst_start(0x40);
  buffer_byte(tables.sst, 2);
  buffer_nstr(tables.sst, "    ");
  buffer_nstr(tables.sst, "Feb 28 2006");
  buffer_byte(tables.sst, static_cast<std::uint32_t>(tm.tm_hour));
  buffer_byte(tables.sst, static_cast<std::uint32_t>(tm.tm_min));
  buffer_byte(tables.sst, static_cast<std::uint32_t>(tm.tm_sec));
  buffer_byte(tables.sst, 0);
  buffer_byte(tables.sst, static_cast<std::uint32_t>(tm.tm_mday));
  // `std::tm` counts months from 0 and years from 1900, so a `tm_mon` of 2 is written as 3 and a
  // `tm_year` of 100 as 2000.
  buffer_byte(tables.sst, static_cast<std::uint32_t>(tm.tm_mon + 1));
  buffer_word(tables.sst, static_cast<std::uint32_t>(tm.tm_year + 1900));
  sst_end();
}

void HllWriter::write_change_segment(std::uint32_t number, segment *seg) {
  hll_relocation_info r;
  sst_start(0x11);
  r.r_address = static_cast<std::int32_t>(tables.sst.size());
  buffer_word(tables.sst, number);
  buffer_word(tables.sst, 0);
  sst_end();
  // Only the first word, which holds the segment number, is relocated; the second stays zero.
  r.r_symbolnum = N_TEXT;
  r.r_length = 1;
  r.seg = seg;
  sst_add_reloc(r);
}

// Returns the offset of the three zeroed fields after the type index (a dword, a word and a
// dword), for values not yet known here. It is an offset, not a pointer, because the table may
// move as it grows. Of `r` only the symbol and segment are used.
std::uint32_t HllWriter::write_procedure_begin(std::uint32_t rectype, std::uint32_t addr, int type_index,
                                               int class_index, std::string_view name, hll_relocation_info r) {
  sst_start(rectype);
  r.r_address = static_cast<std::int32_t>(tables.sst.size());
  buffer_dword(tables.sst, addr);
  buffer_word(tables.sst, static_cast<std::uint32_t>(type_index));
  const auto patch = static_cast<std::uint32_t>(tables.sst.size());
  buffer_dword(tables.sst, 0);
  buffer_word(tables.sst, 0);
  buffer_dword(tables.sst, 0);
  buffer_word(tables.sst, static_cast<std::uint32_t>(class_index));
  buffer_byte(tables.sst, 8);
  sst_enc_name(name);
  sst_end();
  sst_add_reloc(r.r_address, N_TEXT, 2, r.sym, r.seg);
  return patch;
}

// Returns the offset of the address field, not of the zeroed dword, which lies 4 bytes further on.
// The relocation has no symbol and goes by the segment alone.
std::uint32_t HllWriter::write_block_begin(std::uint32_t addr, segment *seg) {
  sst_start(0x00);
  auto pos = static_cast<std::uint32_t>(tables.sst.size());
  buffer_dword(tables.sst, addr);
  buffer_dword(tables.sst, 0);
  buffer_nstr(tables.sst, "");
  sst_end();
  sst_add_reloc(static_cast<std::int32_t>(pos), N_TEXT, 2, nullptr, seg);
  return pos;
}

}  // namespace tarvok
