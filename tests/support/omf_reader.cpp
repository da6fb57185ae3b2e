/*
 * Decodes OMF object modules and libraries from raw bytes into structs, a text listing and a list
 * of problems, and can also frame single records and names for writing. parse_module hands the
 * image to a ModuleParser, which frames one record at a time and decodes it through a Cursor at
 * once, so an index can refer just to what earlier records of the same module defined. read_object
 * repeats this up to the end of the image. read_library walks page-aligned modules up to LIBEND,
 * then copies the dictionary and checks it with the lookup that callers use. Malformed input is
 * reported as text in `problems`, and reading goes on as long as the next record can be located.
 */
#include "support/omf_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tarvok::test {

namespace {

// Going over this is reported but does not stop the decoding; FIXUPP32 records are exempt.
constexpr std::size_t kMaxRecordData = 1024;
constexpr std::size_t kDictBlockSize = 512;
// Bytes 0 to 36 of a dictionary block are the buckets, so entries can start at byte 38 at the
// earliest.
constexpr unsigned kBuckets = 37;
constexpr unsigned kFreePointer = 37;  // byte of a block holding the free-space pointer / 2

std::string hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(value));
  return buf;
}

std::string hex2(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", value & 0xFF);
  return buf;
}

std::string hex_bytes(ByteView bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += hex2(b);
  return out;
}

// A name in double quotes, non-printable characters as \xNN.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    // The quote and the backslash are escaped too, so that the end of a name stays clear in the
    // listing: a"b is shown as "a\x22b".
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      out += "\\x" + hex2(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Also used as the prefix of problems, so it has a name even for types that decode does not
// handle.
std::string record_name(std::uint8_t type) {
  switch (type) {
    case omf::THEADR: return "THEADR";
    case 0x82: return "LHEADR";
    case omf::COMENT: return "COMENT";
    case omf::MODEND: return "MODEND";
    case omf::MODEND32: return "MODEND32";
    case omf::EXTDEF: return "EXTDEF";
    case omf::PUBDEF: return "PUBDEF";
    case omf::PUBDEF32: return "PUBDEF32";
    case omf::LINNUM: return "LINNUM";
    case omf::LINNUM32: return "LINNUM32";
    case omf::LNAMES: return "LNAMES";
    case omf::SEGDEF: return "SEGDEF";
    case omf::SEGDEF32: return "SEGDEF32";
    case omf::GRPDEF: return "GRPDEF";
    case omf::FIXUPP: return "FIXUPP";
    case omf::FIXUPP32: return "FIXUPP32";
    case omf::LEDATA: return "LEDATA";
    case omf::LEDATA32: return "LEDATA32";
    case 0xA2: return "LIDATA";
    case 0xA3: return "LIDATA32";
    case omf::COMDEF: return "COMDEF";
    case omf::ALIAS: return "ALIAS";
    case omf::LIBHDR: return "LIBHDR";
    case omf::LIBEND: return "LIBEND";
    default: return "RECORD_" + hex2(type);
  }
}

// Bounds-checked little-endian reads over one record's data. A read past
// the end marks the cursor as failed and yields zeros, so decoders can read
// a whole layout and check once.
class Cursor {
 public:
  // Keeps a view and no copy, so the bytes must outlive the cursor.
  explicit Cursor(ByteView data) : data_(data) {}

  bool ok() const { return ok_; }
  // A failed cursor can stay short of the end. Loops therefore test ok() as well, or a truncated
  // field would keep them running for good.
  bool at_end() const { return pos_ >= data_.size(); }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return ok_ ? data_.size() - pos_ : 0; }
  // Stays set once an index was too long, so that finish_record can report it after the whole
  // record is read.
  bool non_minimal_index() const { return non_minimal_index_; }

  // Takes at most 4 bytes, as a larger shift would exceed the 32-bit value. The bytes 34 12 give
  // 0x1234.
  std::uint32_t uint(unsigned bytes) {
    if (!need(bytes)) return 0;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= std::uint32_t{data_[pos_ + i]} << (8 * i);
    pos_ += bytes;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(uint(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
  std::uint32_t u32() { return uint(4); }

  // An OMF index: one byte below 0x80, else two bytes, high first, bit 7 set.
  unsigned index() {
    std::uint8_t first = u8();
    // A failed read yields 0 and leaves here as index 0, which check_index rejects.
    if (!(first & 0x80)) return first;
    // The bytes 81 05 give 0x01 << 8 | 0x05 = 0x105.
    unsigned value = (unsigned{first} & 0x7F) << 8 | u8();
    // For example 80 05 means 5, which fits in one byte. The value is still used.
    if (value < 0x80) non_minimal_index_ = true;
    return value;
  }

  // A length byte followed by the characters.
  std::string name() {
    std::uint8_t n = u8();
    // Also false when the length byte itself was missing, so the caller gets an empty name and
    // must look at ok() to tell it from a real empty name.
    if (!need(n)) return {};
    std::string s(data_.begin() + pos_, data_.begin() + pos_ + n);
    pos_ += n;
    return s;
  }

  // Moves to the end, so callers also use it to skip data they cannot decode without a later
  // complaint about extra bytes.
  ByteView rest() {
    if (!ok_) return {};
    ByteView r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
  }

 private:
  bool need(std::size_t n) {
    // `pos_` does not pass the size, so the subtraction cannot wrap. A failure is permanent: later
    // reads fail too, even if they would fit.
    if (ok_ && data_.size() - pos_ >= n) return true;
    ok_ = false;
    return false;
  }

  ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
  bool non_minimal_index_ = false;
};

// A frame or target stored by a THREAD subrecord, which later fixups name by its number instead of
// repeating it.
struct Thread {
  std::uint8_t method = 0;
  std::uint32_t datum = 0;
};

// What a FIXUP subrecord's location refers to: the last data record.
enum class DataKind { None, Ledata, Linnum };

// Spelled-out names of the fixed encodings.
const char *location_name(unsigned loc_type) {
  switch (loc_type) {
    case 0: return "low byte";
    case 1: return "16-bit offset";
    case 2: return "segment base";
    case 3: return "16:16 pointer";
    case 4: return "high byte";
    case 5: return "16-bit loader-resolved offset";
    case 9: return "32-bit offset";
    case 11: return "16:32 pointer";
    case 13: return "32-bit loader-resolved offset";
    default: return "invalid";
  }
}

const char *alignment_name(unsigned field) {
  static const char *const names[] = {"absolute", "byte", "word", "paragraph", "page", "dword", "4K page", "invalid"};
  // The mask keeps the index inside the eight names.
  return names[field & 7];
}

const char *combination_name(unsigned field) {
  switch (field) {
    case 0: return "private";
    case 2: case 4: case 7: return "public";
    case 5: return "stack";
    case 6: return "common";
    default: return "reserved";
  }
}

class ModuleParser {
 public:
  // The module and the options are held by reference and must outlive the parser.
  ModuleParser(ByteView image, OmfModule &m, const ReadOptions &options) : image_(image), m_(m), options_(options) {}

  void run(std::size_t offset);

 private:
  void problem(const std::string &text) {
    // The prefix comes from the record being framed, so the offset and type must be set before
    // this is called. Offsets count from the start of the image and not of the module.
    m_.problems.push_back(hex(record_offset_) + " " + record_name(record_type_) + ": " + text);
  }
  void line(const std::string &text) {
    m_.listing.push_back(record_name(record_type_) + " " + text);
    // Runs parallel to `listing` and gives the index of the record behind each line. The record
    // must therefore be in `records` before it is decoded.
    m_.listing_record.push_back(m_.records.size() - 1);
  }
  // Spelled out: a blank and the name that the index refers to.
  std::string segment_named(unsigned index) const;
  std::string group_named(unsigned index) const;
  std::string extern_named(unsigned index) const;
  std::string reference_named(bool frame, std::uint8_t method, std::uint32_t datum) const;

  bool frame_next(std::size_t pos, OmfRecord &rec, std::size_t &next);
  void decode(const OmfRecord &rec);
  void finish_record(Cursor &c, bool allow_trailing = false);

  void decode_theadr(Cursor &c);
  void decode_coment(Cursor &c);
  void decode_coment_text(const OmfComment &com);
  void decode_omf_extension(Cursor &c);
  void decode_lnames(Cursor &c);
  void decode_segdef(Cursor &c, bool is32);
  void decode_grpdef(Cursor &c);
  void decode_extdef(Cursor &c);
  void decode_comdef(Cursor &c);
  void decode_pubdef(Cursor &c, bool is32);
  void decode_alias(Cursor &c);
  void decode_ledata(Cursor &c, bool is32);
  void decode_fixupp(Cursor &c, bool is32);
  void decode_thread(Cursor &c, std::uint8_t first);
  void decode_fixup(Cursor &c, std::uint8_t first, bool is32);
  void decode_linnum(Cursor &c, bool is32);
  void decode_modend(Cursor &c, bool is32);

  std::string lname(unsigned index, const char *what);
  bool check_index(unsigned index, std::size_t count, const char *what);
  bool check_reference(bool frame, std::uint8_t method, std::uint32_t datum);
  std::uint32_t read_datum(Cursor &c, std::uint8_t kind);
  std::uint64_t communal_length(Cursor &c);
  std::string describe(const OmfReference &ref, bool frame_part) const;

  ByteView image_;
  OmfModule &m_;
  const ReadOptions &options_;
  std::size_t record_offset_ = 0;
  std::uint8_t record_type_ = 0;
  // Four slots of each kind. Nothing clears them between records, so a thread stays usable until
  // the end of the module or until it is redefined.
  std::array<std::optional<Thread>, 4> frame_threads_, target_threads_;
  // Set by decode_ledata and decode_linnum, and set back to None by decode for other records
  // except FIXUPPs.
  DataKind last_data_ = DataKind::None;
};

// Reads records until MODEND, a library record or a record that cannot be framed. `size` then
// covers the records read, and is 0 when the first one already failed, which callers take as the
// sign to stop.
void ModuleParser::run(std::size_t offset) {
  m_.offset = offset;
  std::size_t pos = offset;
  bool first = true;
  while (pos < image_.size()) {
    OmfRecord rec;
    std::size_t next = 0;
    if (!frame_next(pos, rec, next)) break;
    if (rec.type == omf::LIBHDR || rec.type == omf::LIBEND) {
      problem("library record inside a module");
      break;
    }
    // Reported without stopping, since the records can still be decoded on their own.
    if (first && rec.type != omf::THEADR) problem("module does not start with THEADR");
    first = false;
    // Must come before decode, because line() refers to the last record in the list.
    m_.records.push_back(rec);
    decode(m_.records.back());
    pos = next;
    if (rec.type == omf::MODEND || rec.type == omf::MODEND32) break;
  }
  m_.size = pos - offset;
  if (!m_.modend.present) {
    // No MODEND record exists to take the prefix from, so the problem is placed where reading
    // stopped.
    record_offset_ = pos;
    record_type_ = omf::MODEND32;
    problem("module ends without MODEND");
  }
}

// Checks the frame of the record at `pos`; false when it cannot be framed.
bool ModuleParser::frame_next(std::size_t pos, OmfRecord &rec, std::size_t &next) {
  record_offset_ = pos;
  // Relies on `pos` being inside the image, which the loop in run ensures.
  record_type_ = image_[pos];
  if (image_.size() - pos < 3) {
    problem("truncated record header");
    return false;
  }
  // The length, low byte first, counts the data and the checksum byte but not the three header
  // bytes. That is why 0 is impossible for a whole record.
  std::size_t length = image_[pos + 1] | std::size_t{image_[pos + 2]} << 8;
  if (length == 0) {
    problem("record length 0 (no checksum byte)");
    return false;
  }
  // Compares with what is left instead of adding to `pos`, so a large length cannot run past the
  // image.
  if (image_.size() - pos - 3 < length) {
    problem("record of length " + std::to_string(length) + " extends past the end of the image");
    return false;
  }
  unsigned sum = 0;
  for (std::size_t i = pos; i < pos + 3 + length; ++i) sum += image_[i];
  // The bytes of a record, checksum included, add up to a multiple of 256.
  if (sum % 256 != 0) {
    std::uint8_t got = image_[pos + 2 + length];
    // Taking the sum from the stored byte leaves the value that would have made it fit: other
    // bytes adding up to 0x1F0 with a stored 0x20 give 0x10. The record is still decoded.
    problem("bad checksum " + hex(got) + ", expected " + hex((got - sum) & 0xFF));
  }
  rec.offset = pos;
  rec.type = record_type_;
  // Leaves out the header and the checksum: a length of 6 gives 5 data bytes.
  rec.data.assign(image_.begin() + pos + 3, image_.begin() + pos + 2 + length);
  if (rec.data.size() > kMaxRecordData && rec.type != omf::FIXUPP32) {
    problem(std::to_string(rec.data.size()) + " data bytes, more than " + std::to_string(kMaxRecordData));
  }
  next = pos + 3 + length;
  return true;
}

void ModuleParser::decode(const OmfRecord &rec) {
  Cursor c(rec.data);
  // The 32-bit form of a record type is the 16-bit one with bit 0 set. For types without such a
  // pair the value is not used.
  bool is32 = rec.type & 1;
  // A FIXUP refers to the data record just before it (other FIXUPPs aside).
  if (rec.type != omf::FIXUPP && rec.type != omf::FIXUPP32) last_data_ = DataKind::None;
  switch (rec.type) {
    case omf::THEADR: decode_theadr(c); break;
    case omf::COMENT: decode_coment(c); break;
    case omf::LNAMES: decode_lnames(c); break;
    case omf::SEGDEF:
    case omf::SEGDEF32: decode_segdef(c, is32); break;
    case omf::GRPDEF: decode_grpdef(c); break;
    case omf::EXTDEF: decode_extdef(c); break;
    case omf::COMDEF: decode_comdef(c); break;
    case omf::PUBDEF:
    case omf::PUBDEF32: decode_pubdef(c, is32); break;
    case omf::ALIAS: decode_alias(c); break;
    case omf::LEDATA:
    case omf::LEDATA32: decode_ledata(c, is32); break;
    case omf::FIXUPP:
    case omf::FIXUPP32: decode_fixupp(c, is32); break;
    case omf::LINNUM:
    case omf::LINNUM32: decode_linnum(c, is32); break;
    case omf::MODEND:
    case omf::MODEND32: decode_modend(c, is32); break;
    default:
      // The raw bytes go into the listing and the following records are still read. LHEADR and the
      // LIDATA types end up here although record_name knows them.
      problem("unsupported record type");
      line("length=" + std::to_string(rec.data.size()) + " data=" + hex_bytes(rec.data));
      break;
  }
}

// Reports a truncated record, a non-minimal index or unexpected extra bytes.
void ModuleParser::finish_record(Cursor &c, bool allow_trailing) {
  if (!c.ok()) problem("record data ends inside a field");
  if (c.non_minimal_index()) problem("index below 0x80 encoded in two bytes");
  // Left out after a failed read, where the bytes that remain are only a result of the truncation.
  if (!allow_trailing && c.ok() && !c.at_end()) problem(std::to_string(c.left()) + " unexpected bytes at the end");
}

// Looks up a 1-based name index. An undefined one is reported and gives an empty string, so the
// caller can carry on with the record.
std::string ModuleParser::lname(unsigned index, const char *what) {
  if (!check_index(index, m_.lnames.size(), what)) return {};
  return m_.lnames[index - 1];
}

bool ModuleParser::check_index(unsigned index, std::size_t count, const char *what) {
  // Index 0 is refused too, so callers for which 0 means "none" have to test for it first. `count`
  // is the number defined up to this record, which makes a forward reference a problem.
  if (index >= 1 && index <= count) return true;
  problem(std::string(what) + " index " + std::to_string(index) + " is not defined (" + std::to_string(count) +
          " so far)");
  return false;
}

// Builds listing text and reports nothing; the decoders report an undefined index through
// check_index.
std::string ModuleParser::segment_named(unsigned index) const {
  if (!options_.spell_out) return {};
  if (index < 1 || index > m_.segdefs.size()) return " (undefined)";
  return " " + quote(m_.segdefs[index - 1].name);
}

std::string ModuleParser::group_named(unsigned index) const {
  if (!options_.spell_out) return {};
  if (index < 1 || index > m_.grpdefs.size()) return " (undefined)";
  return " " + quote(m_.grpdefs[index - 1].name);
}

std::string ModuleParser::extern_named(unsigned index) const {
  if (!options_.spell_out) return {};
  if (index < 1 || index > m_.externs.size()) return " (undefined)";
  return " " + quote(m_.externs[index - 1].name);
}

// "(segment \"X\")", "(group ...)", "(external ...)", "(frame number)",
// "(location)", "(target)"; empty unless spelled out.
std::string ModuleParser::reference_named(bool frame, std::uint8_t method, std::uint32_t datum) const {
  if (!options_.spell_out) return {};
  // Bit 2 of a target method just says that no displacement follows, so T6 refers to an external
  // in the same way as T2. Frame methods use all three bits.
  std::uint8_t kind = frame ? method : method & 3;
  switch (kind) {
    case 0: return " (segment" + segment_named(datum) + ")";
    case 1: return " (group" + group_named(datum) + ")";
    case 2: return " (external" + extern_named(datum) + ")";
    case 3: return " (frame number)";
    case 4: return frame ? " (frame of the location)" : "";
    case 5: return frame ? " (frame of the target)" : "";
    default: return " (invalid)";
  }
}

void ModuleParser::decode_theadr(Cursor &c) {
  m_.name = c.name();
  line(quote(m_.name));
  finish_record(c);
}

void ModuleParser::decode_lnames(Cursor &c) {
  while (c.ok() && !c.at_end()) {
    std::string name = c.name();
    // A name cut off by the end of the record is dropped, so it does not take up an index.
    if (!c.ok()) break;
    m_.lnames.push_back(name);
    // The numbering runs on over several LNAMES records, as the list belongs to the module.
    line(std::to_string(m_.lnames.size()) + " " + quote(name));
  }
  finish_record(c);
}

void ModuleParser::decode_segdef(Cursor &c, bool is32) {
  OmfSegdef s;
  s.is32 = is32;
  s.acbp = c.u8();
  std::string absolute;
  if (s.alignment_field() == 0) {
    // An absolute segment: frame number and offset follow ACBP.
    std::uint16_t frame = c.u16();
    std::uint8_t off = c.u8();
    absolute = " frame=" + hex(frame) + " offset=" + hex(off);
  }
  s.length = c.uint(is32 ? 4 : 2);
  // The length of a full segment, 0x10000 or 2^32, does not fit in its field, so it is written as
  // 0 with this bit set. The real length is stored, so that later range checks need no special
  // case.
  if (s.acbp & 2) {
    if (s.length != 0) problem("B bit set with a non-zero length");
    s.length = is32 ? std::uint64_t{1} << 32 : 0x10000;
  }
  s.name_index = c.index();
  s.class_index = c.index();
  s.overlay_index = c.index();
  finish_record(c);
  // A truncated SEGDEF is not stored and takes no index.
  if (!c.ok()) return;
  if (s.alignment_field() == 7) problem("invalid alignment 7");
  s.name = lname(s.name_index, "segment name LNAMES");
  s.class_name = lname(s.class_index, "class name LNAMES");
  s.overlay_name = lname(s.overlay_index, "overlay name LNAMES");
  m_.segdefs.push_back(s);
  std::string fields;
  if (options_.spell_out) {
    fields = std::string(" (align=") + alignment_name(s.alignment_field()) + " combine=" +
             combination_name(s.combination()) + (s.acbp & 2 ? " big" : "") + (s.use32() ? " use32" : " use16") + ")";
  }
  line(std::to_string(m_.segdefs.size()) + " " + quote(s.name) + " class=" + quote(s.class_name) +
       " overlay=" + quote(s.overlay_name) + " acbp=" + hex(s.acbp) + fields + absolute + " length=" + hex(s.length));
}

void ModuleParser::decode_grpdef(Cursor &c) {
  OmfGrpdef g;
  g.name_index = c.index();
  std::string members;
  while (c.ok() && !c.at_end()) {
    std::uint8_t kind = c.u8();
    if (kind != 0xFF) {
      problem("group component type " + hex(kind) + " (only 0xFF segment indexes are supported)");
      // Skips the rest, as the size of an unknown component cannot be told and nothing after it
      // could be read in step.
      c.rest();
      break;
    }
    unsigned seg = c.index();
    if (!c.ok()) break;
    // An undefined member is reported but still stored, so users of `segments` must check the
    // range themselves.
    check_index(seg, m_.segdefs.size(), "group member SEGDEF");
    g.segments.push_back(seg);
    members += (members.empty() ? " segments=" : ",") + std::to_string(seg) + segment_named(seg);
  }
  finish_record(c);
  g.name = lname(g.name_index, "group name LNAMES");
  // Stored even after a problem, so that the groups that follow keep their index numbers.
  m_.grpdefs.push_back(g);
  line(std::to_string(m_.grpdefs.size()) + " " + quote(g.name) + members);
}

void ModuleParser::decode_extdef(Cursor &c) {
  while (c.ok() && !c.at_end()) {
    OmfExtern e;
    e.name = c.name();
    e.type_index = c.index();
    if (!c.ok()) break;
    // Shares one list with decode_comdef, because EXTDEF and COMDEF names are numbered together in
    // record order.
    m_.externs.push_back(e);
    line(std::to_string(m_.externs.size()) + " " + quote(e.name) + " type=" + std::to_string(e.type_index));
  }
  finish_record(c);
}

// The communal length: one byte up to 0x80, else 0x81/0x84/0x88 and 2/3/4 bytes.
std::uint64_t ModuleParser::communal_length(Cursor &c) {
  std::uint8_t first = c.u8();
  switch (first) {
    // The bytes 81 00 01 give a length of 0x100.
    case 0x81: return c.uint(2);
    case 0x84: return c.uint(3);
    case 0x88: return c.uint(4);
    default:
      // A prefix from 0x82 on that has no case above is reported, and its own value is returned as
      // the length. 0x80 is a plain length of 128.
      if (first > 0x80) problem("invalid communal length prefix " + hex(first));
      return first;
  }
}

void ModuleParser::decode_comdef(Cursor &c) {
  while (c.ok() && !c.at_end()) {
    OmfComdef d;
    d.name = c.name();
    d.type_index = c.index();
    d.data_type = c.u8();
    std::string size;
    if (d.data_type == 0x62) {
      d.length = communal_length(c);
      size = "near length=" + hex(d.length);
    } else if (d.data_type == 0x61) {
      std::uint64_t elements = communal_length(c);
      std::uint64_t element_size = communal_length(c);
      // Both factors have at most 32 bits, so the 64-bit product cannot overflow.
      d.length = elements * element_size;
      size = "far elements=" + hex(elements) + " size=" + hex(element_size);
    } else {
      problem("communal data type " + hex(d.data_type) + " (only 0x61 far and 0x62 near)");
      // The length of an unknown type cannot be decoded, so the entries after it are given up as
      // well.
      c.rest();
      break;
    }
    if (!c.ok()) break;
    m_.externs.push_back({d.name, d.type_index, true});
    // Read after the push, so it is the 1-based index of the external just added.
    d.extern_index = static_cast<unsigned>(m_.externs.size());
    m_.comdefs.push_back(d);
    line(std::to_string(d.extern_index) + " " + quote(d.name) + " type=" + std::to_string(d.type_index) + " " + size);
  }
  finish_record(c);
}

void ModuleParser::decode_pubdef(Cursor &c, bool is32) {
  unsigned group = c.index();
  unsigned segment = c.index();
  // The frame number is present just when no segment is given; reading it in the other case would
  // shift the names that follow.
  std::uint16_t frame = segment == 0 ? c.u16() : 0;
  if (!c.ok()) {
    finish_record(c);
    return;
  }
  if (group != 0) check_index(group, m_.grpdefs.size(), "base GRPDEF");
  // Kept for the loop, where it guards the access to the segment. An undefined segment is reported
  // once here and not again for each public.
  bool segment_ok = segment == 0 || check_index(segment, m_.segdefs.size(), "base SEGDEF");
  std::string base = "group=" + std::to_string(group) + (group != 0 ? group_named(group) : "") +
                     " segment=" + std::to_string(segment) + (segment != 0 ? segment_named(segment) : "");
  if (segment == 0) base += " frame=" + hex(frame);
  while (c.ok() && !c.at_end()) {
    OmfPublic p;
    p.name = c.name();
    p.offset = c.uint(is32 ? 4 : 2);
    p.type_index = c.index();
    if (!c.ok()) break;
    p.group = group;
    p.segment = segment;
    p.frame = frame;
    p.is32 = is32;
    // An offset equal to the length is accepted, as it marks the end of the segment.
    if (segment != 0 && segment_ok && p.offset > m_.segdefs[segment - 1].length) {
      problem("public " + quote(p.name) + " at " + hex(p.offset) + " lies beyond its segment's length " +
              hex(m_.segdefs[segment - 1].length));
    }
    m_.publics.push_back(p);
    line(base + " " + quote(p.name) + " offset=" + hex(p.offset) + " type=" + std::to_string(p.type_index));
  }
  finish_record(c);
}

void ModuleParser::decode_alias(Cursor &c) {
  while (c.ok() && !c.at_end()) {
    OmfAlias a;
    // The alias comes first, the name that replaces it second.
    a.alias = c.name();
    a.substitute = c.name();
    if (!c.ok()) break;
    m_.aliases.push_back(a);
    line(quote(a.alias) + " -> " + quote(a.substitute));
  }
  finish_record(c);
}

void ModuleParser::decode_coment(Cursor &c) {
  OmfComment com;
  com.attributes = c.u8();
  com.comment_class = c.u8();
  ByteView text = c.rest();
  com.text.assign(text.begin(), text.end());
  finish_record(c);
  if (!c.ok()) return;
  m_.comments.push_back(com);
  // Works on the stored copy, since decode_omf_extension takes the attributes from the last
  // comment in the list.
  decode_coment_text(m_.comments.back());
}

void ModuleParser::decode_coment_text(const OmfComment &com) {
  std::string head = "attr=" + hex2(com.attributes) + " class=" + hex2(com.comment_class) + " ";
  // A second cursor over the text, because decode_coment has already used up the record's own. The
  // problems found here still carry the offset of the same record.
  Cursor t(com.text);
  switch (com.comment_class) {
    case 0xAC: {  // TIS level: "TIS" and a 16-bit level
      bool tis = com.text.size() >= 3 && std::equal(com.text.begin(), com.text.begin() + 3, "TIS");
      // Skips the three letters without looking at them. A text too short for the level fails the
      // cursor and leaves the level at 0.
      t.uint(3);
      std::uint16_t level = t.u16();
      finish_record(t);
      if (!tis) problem("TIS comment does not start with \"TIS\"");
      m_.tis_level = level;
      line(head + "TIS level=" + hex(level));
      return;
    }
    case 0x9F: {  // default library: the bare characters
      // There is no length byte here: the whole text is the name.
      std::string lib(com.text.begin(), com.text.end());
      m_.default_libraries.push_back(lib);
      line(head + "default library " + quote(lib));
      return;
    }
    case 0xA1: {  // debug style: version byte, then the style letters
      OmfDebugStyle style;
      style.version = t.u8();
      ByteView letters = t.rest();
      style.style.assign(letters.begin(), letters.end());
      finish_record(t);
      m_.debug_style = style;
      line(head + "debug style version=" + std::to_string(style.version) + " " + quote(style.style));
      return;
    }
    case 0xAD: {  // dbgpack DLL name
      std::string name = t.name();
      finish_record(t);
      m_.dbgpack = name;
      line(head + "dbgpack " + quote(name));
      return;
    }
    case 0xAF: {  // identifier manipulation DLL: its name, then an empty name
      std::string name = t.name();
      std::string second = t.name();
      finish_record(t);
      if (!second.empty()) problem("identifier DLL comment's second name is not empty");
      m_.idmdll = name;
      line(head + "idmdll " + quote(name) + " " + quote(second));
      return;
    }
    case 0xA8:  // weak externals: pairs of external indexes
      while (t.ok() && !t.at_end()) {
        OmfWeakExtern w;
        w.weak = t.index();
        w.fallback = t.index();
        if (!t.ok()) break;
        // Both checks just report, and the pair is stored in any case.
        check_index(w.weak, m_.externs.size(), "weak external");
        check_index(w.fallback, m_.externs.size(), "weak default external");
        m_.weak_externs.push_back(w);
        line(head + "weak extern " + std::to_string(w.weak) + extern_named(w.weak) + " default " +
             std::to_string(w.fallback) + extern_named(w.fallback));
      }
      finish_record(t);
      return;
    case 0xA2: {  // link pass separator
      std::uint8_t pass = t.u8();
      finish_record(t);
      if (pass != 1) problem("link pass comment with " + hex(pass) + " instead of 0x01");
      // Counts the comment even when its value is not 1.
      ++m_.link_pass_separators;
      line(head + "link pass " + std::to_string(pass));
      return;
    }
    case 0xA0:
      decode_omf_extension(t);
      return;
    default:
      // An unknown comment class is listed as raw bytes and is not a problem.
      line(head + "text=" + hex_bytes(com.text));
      return;
  }
}

// COMENT class 0xA0: subtype 1 IMPDEF, 2 EXPDEF.
void ModuleParser::decode_omf_extension(Cursor &t) {
  std::string head = "attr=" + hex2(m_.comments.back().attributes) + " class=A0 ";
  std::uint8_t subtype = t.u8();
  if (subtype == 1) {
    OmfImpdef imp;
    imp.by_ordinal = t.u8() != 0;
    imp.internal_name = t.name();
    imp.module_name = t.name();
    // The flag decides how the record ends: a 16-bit ordinal or a counted entry name.
    if (imp.by_ordinal) {
      imp.ordinal = t.u16();
    } else {
      imp.entry_name = t.name();
    }
    finish_record(t);
    m_.impdefs.push_back(imp);
    line(head + "impdef " + quote(imp.internal_name) + " module=" + quote(imp.module_name) +
         (imp.by_ordinal ? " ordinal=" + std::to_string(imp.ordinal) : " entry=" + quote(imp.entry_name)));
  } else if (subtype == 2) {
    OmfExpdef exp;
    exp.flags = t.u8();
    exp.exported_name = t.name();
    exp.internal_name = t.name();
    // The ordinal is present just when bit 7 is set; otherwise the field keeps its default.
    if (exp.flags & 0x80) exp.ordinal = t.u16();
    finish_record(t);
    m_.expdefs.push_back(exp);
    line(head + "expdef flags=" + hex(exp.flags) + " " + quote(exp.exported_name) + " internal=" +
         quote(exp.internal_name) + " ordinal=" + std::to_string(exp.ordinal));
  } else {
    line(head + "subtype=" + hex(subtype) + " text=" + hex_bytes(t.rest()));
  }
}

void ModuleParser::decode_ledata(Cursor &c, bool is32) {
  OmfData d;
  d.is32 = is32;
  d.segment = c.index();
  // The offset is relative to the start of the segment.
  d.offset = c.uint(is32 ? 4 : 2);
  ByteView bytes = c.rest();
  d.bytes.assign(bytes.begin(), bytes.end());
  finish_record(c);
  if (!c.ok()) return;
  if (check_index(d.segment, m_.segdefs.size(), "LEDATA SEGDEF")) {
    // Added in 64 bits, so that an offset near 2^32 cannot wrap and pass the check.
    std::uint64_t end = std::uint64_t{d.offset} + d.bytes.size();
    if (end > m_.segdefs[d.segment - 1].length) {
      problem("data up to " + hex(end) + " lies beyond the segment's length " + hex(m_.segdefs[d.segment - 1].length));
    }
  }
  // Data beyond the segment is stored as well; segment_contents cuts it off.
  m_.data.push_back(d);
  // From here on a FIXUPP attaches to this data. A truncated record returned above, so fixups
  // after it are reported as having no data record.
  last_data_ = DataKind::Ledata;
  line("segment=" + std::to_string(d.segment) + segment_named(d.segment) + " offset=" + hex(d.offset) +
       " length=" + std::to_string(d.bytes.size()) + " data=" + hex_bytes(d.bytes));
}

void ModuleParser::decode_linnum(Cursor &c, bool is32) {
  OmfLinnum l;
  l.is32 = is32;
  l.group = c.index();
  l.segment = c.index();
  // The line entries stay raw bytes, since fixups address them by their offset in this data.
  ByteView bytes = c.rest();
  l.bytes.assign(bytes.begin(), bytes.end());
  finish_record(c);
  if (!c.ok()) return;
  if (l.group != 0) check_index(l.group, m_.grpdefs.size(), "LINNUM GRPDEF");
  if (l.segment != 0) check_index(l.segment, m_.segdefs.size(), "LINNUM SEGDEF");
  m_.linnums.push_back(l);
  last_data_ = DataKind::Linnum;
  line("group=" + std::to_string(l.group) + (l.group != 0 ? group_named(l.group) : "") +
       " segment=" + std::to_string(l.segment) + (l.segment != 0 ? segment_named(l.segment) : "") +
       " length=" + std::to_string(l.bytes.size()) + " data=" + hex_bytes(l.bytes));
}

void ModuleParser::decode_fixupp(Cursor &c, bool is32) {
  while (c.ok() && !c.at_end()) {
    std::uint8_t first = c.u8();
    // Bit 7 of the first byte tells a FIXUP from a THREAD. The two may be mixed in one record, and
    // a thread must come before the fixups that use it.
    if (first & 0x80) {
      decode_fixup(c, first, is32);
    } else {
      decode_thread(c, first);
    }
  }
  finish_record(c);
}

// Reads the datum of a frame/target kind: index for 0-2, frame number for 3.
std::uint32_t ModuleParser::read_datum(Cursor &c, std::uint8_t kind) {
  if (kind < 3) return c.index();
  if (kind == 3) return c.u16();
  // Kinds from 4 on, such as F4 and F5, take no bytes from the record.
  return 0;
}

// Checks that a frame or target datum names something defined so far.
bool ModuleParser::check_reference(bool frame, std::uint8_t method, std::uint32_t datum) {
  if (frame && method > 5) {
    problem("invalid frame method F" + std::to_string(method));
    return false;
  }
  // The same mask as in read_datum's callers, so that a target without displacement is checked
  // against the same list as one with it.
  std::uint8_t kind = frame ? method : method & 3;
  switch (kind) {
    case 0: return check_index(datum, m_.segdefs.size(), frame ? "frame SEGDEF" : "target SEGDEF");
    case 1: return check_index(datum, m_.grpdefs.size(), frame ? "frame GRPDEF" : "target GRPDEF");
    case 2: return check_index(datum, m_.externs.size(), frame ? "frame external" : "target external");
    case 3:
      // The number was read, so the cursor stays in step, but a fixup that states such a reference
      // itself is not stored.
      problem(std::string(frame ? "frame" : "target") + " method with a frame number is not supported");
      return false;
    default: return true;  // F4 and F5 carry no datum
  }
}

void ModuleParser::decode_thread(Cursor &c, std::uint8_t first) {
  bool is_frame = first & 0x40;
  // Bits 2 to 4 are the method and bits 0 and 1 the thread number: 0x45 is frame thread 1 with
  // method 1, followed by a group index.
  std::uint8_t method = (first >> 2) & 7;
  unsigned number = first & 3;
  if (first & 0x20) problem("THREAD subrecord with bit 5 set");
  Thread t{method, 0};
  // A target thread keeps only the low two method bits; the P bit comes from each FIXUP.
  t.datum = read_datum(c, is_frame ? method : method & 3);
  if (!c.ok()) return;
  // Reports an undefined datum once, where the thread is defined; fixups that use the thread do
  // not check it again.
  check_reference(is_frame, method, t.datum);
  (is_frame ? frame_threads_ : target_threads_)[number] = t;
  std::string m = (is_frame ? "F" : "T") + std::to_string(method);
  // F4 and F5 stand for the location and the target themselves and have no number to show.
  bool has_datum = is_frame ? method < 4 : true;
  line(std::string("THREAD ") + (is_frame ? "frame " : "target ") + std::to_string(number) + " " + m +
       (has_datum ? ":" + std::to_string(t.datum) : "") + reference_named(is_frame, method, t.datum));
}

unsigned fixup_field_size(unsigned loc_type) {
  switch (loc_type) {
    case 0: case 4: return 1;        // low / high byte
    case 1: case 2: case 5: return 2;  // 16-bit offset, base, loader-resolved offset
    case 3: case 9: case 13: return 4;  // 16:16 pointer, 32-bit offset, loader-resolved
    case 11: return 6;                 // 16:32 pointer
    // Zero marks an invalid location type, and decode_fixup relies on it.
    default: return 0;
  }
}

std::string ModuleParser::describe(const OmfReference &ref, bool frame_part) const {
  if (frame_part) {
    std::string s = "F" + std::to_string(ref.frame_method);
    if (ref.frame_method < 4) s += ":" + std::to_string(ref.frame_datum);
    return s + reference_named(true, ref.frame_method, ref.frame_datum);
  }
  return "T" + std::to_string(ref.target_method) + ":" + std::to_string(ref.target_datum) +
         reference_named(false, ref.target_method, ref.target_datum);
}

// Reads the parts in their fixed order: location, frame, target, displacement. A bad reference
// does not end the reading, since the next subrecord starts right after this one.
void ModuleParser::decode_fixup(Cursor &c, std::uint8_t first, bool is32) {
  OmfFixup f;
  f.segment_relative = first & 0x40;
  f.loc_type = (first >> 2) & 0xF;
  // Two high bits from the first byte and eight from the second, 0 to 1023. E5 10 gives a
  // segment-relative 32-bit offset (type 9) at 0x110.
  f.record_offset = (unsigned{first} & 3) << 8 | c.u8();
  std::uint8_t fix_data = c.u8();
  // Collects whether the fixup can be stored. Even when it becomes false the fixup is still
  // listed.
  bool ok = true;

  if (fix_data & 0x80) {
    f.frame_thread = (fix_data >> 4) & 3;
    if (fix_data & 0x40) problem("frame thread field with bit 6 set");
    if (const auto &t = frame_threads_[f.frame_thread]) {
      // Copied, so that a later redefinition of the thread does not change this fixup.
      f.frame_method = t->method;
      f.frame_datum = t->datum;
    } else {
      problem("fixup uses frame thread " + std::to_string(f.frame_thread) + " before it is defined");
      ok = false;
    }
  } else {
    // Traced for 0x16: frame method 1 with a group index, then target method 6, an external
    // without displacement.
    f.frame_method = (fix_data >> 4) & 7;
    f.frame_datum = read_datum(c, f.frame_method);
    if (c.ok()) ok = check_reference(true, f.frame_method, f.frame_datum) && ok;
  }

  bool no_displacement = fix_data & 4;
  if (fix_data & 8) {
    f.target_thread = fix_data & 3;
    if (const auto &t = target_threads_[f.target_thread]) {
      // The thread supplies the kind and the fixup the displacement bit: thread method 2 with that
      // bit set becomes T6.
      f.target_method = static_cast<std::uint8_t>((t->method & 3) | (no_displacement ? 4 : 0));
      f.target_datum = t->datum;
    } else {
      problem("fixup uses target thread " + std::to_string(f.target_thread) + " before it is defined");
      ok = false;
    }
  } else {
    f.target_method = fix_data & 7;
    f.target_datum = read_datum(c, f.target_method & 3);
    // The check stands left of && so that the target is still examined and reported after the
    // frame has failed.
    if (c.ok()) ok = check_reference(false, f.target_method, f.target_datum) && ok;
  }
  if (!no_displacement) f.displacement = c.uint(is32 ? 4 : 2);
  // Nothing is listed for a cut-off fixup; decode_fixupp reports it through finish_record.
  if (!c.ok()) return;

  unsigned size = fixup_field_size(f.loc_type);
  if (size == 0) {
    problem("invalid location type " + std::to_string(f.loc_type));
    ok = false;
  }

  std::string text = "FIXUP at=" + hex(f.record_offset) + " loc=" + std::to_string(f.loc_type) +
                     (options_.spell_out ? std::string(" (") + location_name(f.loc_type) + ")" : "") +
                     " M=" + std::to_string(f.segment_relative) +
                     (options_.spell_out ? (f.segment_relative ? " (segment-relative)" : " (self-relative)") : "") +
                     " frame=" + describe(f, true) +
                     " target=" + describe(f, false);
  if (!no_displacement) text += " disp=" + hex(f.displacement);
  if (f.frame_thread >= 0) text += " [frame thread " + std::to_string(f.frame_thread) + "]";
  if (f.target_thread >= 0) text += " [target thread " + std::to_string(f.target_thread) + "]";
  line(text);

  std::size_t data_size = 0;
  std::uint32_t base = 0;
  std::vector<OmfFixup> *list = nullptr;
  // The pointer into the last data record stays valid because nothing is added to these lists
  // before it is used.
  if (last_data_ == DataKind::Ledata) {
    data_size = m_.data.back().bytes.size();
    base = m_.data.back().offset;
    list = &m_.data.back().fixups;
  } else if (last_data_ == DataKind::Linnum) {
    // LINNUM data has no offset in a segment, so `base` stays 0 and the location counts from the
    // start of the data.
    data_size = m_.linnums.back().bytes.size();
    list = &m_.linnums.back().fixups;
  } else {
    problem("FIXUP subrecord not preceded by a data record");
    return;
  }
  // The whole field must fit: 4 bytes at offset 3 need 7 data bytes, so a record with 6 is
  // reported.
  if (size != 0 && f.record_offset + size > data_size) {
    problem("fixup at " + hex(f.record_offset) + " (" + std::to_string(size) + "-byte field) lies outside the " +
            std::to_string(data_size) + " data bytes of the record it follows");
    ok = false;
  }
  // Turns the offset in the record into one in the segment: data at 0x100 with a fixup at 1 gives
  // 0x101.
  f.location = base + f.record_offset;
  // Fixups with a problem found here appear in the listing but not in the list.
  if (ok) list->push_back(f);
}

void ModuleParser::decode_modend(Cursor &c, bool is32) {
  OmfModend &e = m_.modend;
  e.present = true;
  e.is32 = is32;
  e.module_type = c.u8();
  // Bit 6 says that there is a start address, and bit 0, tested below, that it is given by frame
  // and target like a fixup.
  e.has_start = e.module_type & 0x40;
  std::string text = "type=" + hex(e.module_type);
  if (e.has_start && (e.module_type & 1)) {
    std::uint8_t end_data = c.u8();
    // These are the two thread bits of the fixup format. After the report the byte is decoded as
    // if both references were written out.
    if (end_data & 0x88) problem("start address must not use threads");
    e.start.frame_method = (end_data >> 4) & 7;
    e.start.frame_datum = read_datum(c, e.start.frame_method);
    e.start.target_method = end_data & 7;
    e.start.target_datum = read_datum(c, e.start.target_method & 3);
    if (!(end_data & 4)) e.start.displacement = c.uint(is32 ? 4 : 2);
    // After a truncated read the data are zeros, and checking them would add misleading problems.
    if (c.ok()) {
      check_reference(true, e.start.frame_method, e.start.frame_datum);
      check_reference(false, e.start.target_method, e.start.target_datum);
    }
    text += " start frame=" + describe(e.start, true) + " target=" + describe(e.start, false);
    if (!(end_data & 4)) text += " disp=" + hex(e.start.displacement);
  } else if (e.has_start) {
    problem("physical start address is not supported");
    c.rest();
  }
  finish_record(c);
  line(text);
}

}  // namespace

std::uint32_t segment_alignment(unsigned alignment_field) {
  switch (alignment_field) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 16;
    case 4: return 256;
    case 5: return 4;
    case 6: return 4096;
    // Zero stands for fields without an alignment to apply: absolute segments (0) and the invalid
    // value 7.
    default: return 0;
  }
}

OmfModule parse_module(ByteView image, std::size_t offset, const ReadOptions &options) {
  OmfModule m;
  ModuleParser parser(image, m, options);
  // Handled before run, so that a wrong offset gets its own message instead of a missing MODEND.
  if (offset >= image.size()) {
    m.offset = offset;
    m.problems.push_back(hex(offset) + ": no module at the end of the image");
    return m;
  }
  parser.run(offset);
  return m;
}

OmfFile read_object(ByteView image, const ReadOptions &options) {
  OmfFile file;
  if (image.empty()) file.problems.push_back("empty object image");
  std::size_t pos = 0;
  while (pos < image.size()) {
    // Passes the whole image and an offset, so that the offsets in the problems fit the file and
    // not the single module.
    OmfModule m = parse_module(image, pos, options);
    file.problems.insert(file.problems.end(), m.problems.begin(), m.problems.end());
    // Taken before the module is moved into the list.
    std::size_t size = m.size;
    file.modules.push_back(std::move(m));
    if (size == 0) break;  // nothing could be framed: stop rather than loop
    pos += size;
  }
  return file;
}

// Lays the data records of one segment over zeros, in record order, so later data overwrites
// earlier data. Fixups are not applied, and an undefined index gives an empty result.
std::vector<std::uint8_t> segment_contents(const OmfModule &module, unsigned segdef_index) {
  if (segdef_index == 0 || segdef_index > module.segdefs.size()) return {};
  std::uint64_t length = module.segdefs[segdef_index - 1].length;
  // Capped at 256 MiB, because a header of a few bytes can declare a segment of 4 GiB.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 28)));
  for (const OmfData &d : module.data) {
    if (d.segment != segdef_index) continue;
    for (std::size_t i = 0; i < d.bytes.size() && d.offset + i < out.size(); ++i) out[d.offset + i] = d.bytes[i];
  }
  return out;
}

std::string listing_text(const OmfModule &module) {
  std::string out;
  for (const std::string &l : module.listing) out += l + "\n";
  return out;
}

std::string listing_text(const OmfFile &file) {
  std::string out;
  for (const OmfModule &m : file.modules) out += listing_text(m);
  return out;
}

// The counterpart of frame_next: adds the type, the length and the checksum around the data.
std::vector<std::uint8_t> frame_record(std::uint8_t type, const std::vector<std::uint8_t> &data) {
  std::vector<std::uint8_t> out;
  // Counts the checksum byte too, so one data byte gives a length of 2. The field has 16 bits,
  // which limits the data to 65534 bytes.
  std::size_t length = data.size() + 1;
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.insert(out.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (std::uint8_t b : out) sum += b;
  // The negated sum brings the total to a multiple of 256: 8B 02 00 00 adds up to 0x8D and gets
  // the checksum 0x73.
  out.push_back(static_cast<std::uint8_t>(-sum));
  return out;
}

std::vector<std::uint8_t> omf_name(std::string_view name) {
  std::vector<std::uint8_t> out(name.size() + 1);
  // One byte holds the length, so names may have at most 255 characters. An empty name becomes a
  // single zero byte.
  out[0] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), out.begin() + 1);
  return out;
}

// ---- Libraries ----

const OmfModule *OmfLibrary::module_at_page(std::uint16_t page) const {
  for (const OmfModule &m : modules) {
    // Matches just the exact start of a module, so a page in the middle of one gives null. The
    // pointer leads into `modules` and becomes invalid when that list changes.
    if (m.offset == std::size_t{page} * page_size) return &m;
  }
  return nullptr;
}

namespace {

// The shift is done in int, and the cast drops the bits above 16, which `v >> 14` has already
// brought back in at the bottom.
std::uint16_t rotl2(std::uint16_t v) { return static_cast<std::uint16_t>(v << 2 | v >> 14); }
std::uint16_t rotr2(std::uint16_t v) { return static_cast<std::uint16_t>(v >> 2 | v << 14); }

// Reads low byte first without a bounds check, so callers test the size beforehand.
std::uint32_t le(ByteView b, std::size_t pos, unsigned bytes) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= std::uint32_t{b[pos + i]} << (8 * i);
  return v;
}

bool same_name(std::string_view a, std::string_view b, bool with_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Folds ASCII letters alone; other bytes must be equal in both modes.
    if (!with_case && x >= 'A' && x <= 'Z') x += 32;
    if (!with_case && y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// The entry a bucket points at, if it lies inside the block.
std::optional<DictionaryEntry> bucket_entry(ByteView block, unsigned bucket) {
  std::size_t off = std::size_t{block[bucket]} * 2;
  // Empty and invalid buckets both give nullopt, so a caller that needs to tell them apart must
  // look at the byte itself, as check_dictionary does.
  if (off == 0) return std::nullopt;
  // An offset below 38 would point into the buckets or the free pointer.
  if (off < kFreePointer + 1 || off >= kDictBlockSize) return std::nullopt;
  std::size_t n = block[off];
  // The length byte, the name and two page bytes must end inside the block.
  if (off + 1 + n + 2 > kDictBlockSize) return std::nullopt;
  DictionaryEntry e;
  e.name.assign(block.begin() + off + 1, block.begin() + off + 1 + n);
  e.page = static_cast<std::uint16_t>(le(block, off + 1 + n, 2));
  e.bucket = bucket;
  return e;
}

bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Needs the full dictionary and the module list to be loaded, because it cuts out blocks unchecked
// and compares pages with module starts.
void check_dictionary(OmfLibrary &lib) {
  for (unsigned b = 0; b < lib.dictionary_blocks; ++b) {
    ByteView block = ByteView(lib.dictionary).subspan(b * kDictBlockSize, kDictBlockSize);
    for (unsigned k = 0; k < kBuckets; ++k) {
      if (block[k] != 0 && !bucket_entry(block, k)) {
        lib.problems.push_back("dictionary block " + std::to_string(b) + " bucket " + std::to_string(k) +
                               " points outside its block");
      }
    }
  }
  for (const DictionaryEntry &e : all_dictionary_names(lib)) {
    if (!lib.module_at_page(e.page)) {
      lib.problems.push_back("dictionary entry " + quote(e.name) + " names page " + std::to_string(e.page) +
                             ", where no module starts");
    }
    std::optional<std::uint16_t> found = lib_lookup(lib, e.name);
    // Looks each entry up again by its name. Besides misplaced entries this reports a second entry
    // of the same name with another page, as the lookup stops at the first match.
    if (found != e.page) {
      lib.problems.push_back("dictionary entry " + quote(e.name) + " in block " + std::to_string(e.block) +
                             " bucket " + std::to_string(e.bucket) + " is not found by its hash");
    }
  }
}

// Reads the modules from the first page up to LIBEND; returns LIBEND's offset.
std::optional<std::size_t> read_library_modules(ByteView image, OmfLibrary &lib, const ReadOptions &options) {
  // The header record fills the first page, so modules start at the second.
  std::size_t pos = lib.page_size;
  while (pos < image.size()) {
    if (image[pos] == omf::LIBEND) return pos;
    OmfModule m = parse_module(image, pos, options);
    for (const std::string &p : m.problems) {
      lib.problems.push_back("module at page " + std::to_string(pos / lib.page_size) + ": " + p);
    }
    std::size_t end = pos + m.size;
    lib.modules.push_back(std::move(m));
    // Without one framed record there is no way to find the next module. The problem is already
    // reported, so none about LIBEND is added.
    if (lib.modules.back().size == 0) return std::nullopt;
    // Rounds up to a page start: with 16-byte pages, a module ending at 116 is followed by one at
    // 128.
    std::size_t next = (end + lib.page_size - 1) / lib.page_size * lib.page_size;
    for (std::size_t i = end; i < next && i < image.size(); ++i) {
      if (image[i] != 0) {
        lib.problems.push_back("non-zero padding at " + hex(i) + " after a module");
        break;
      }
    }
    pos = next;
  }
  lib.problems.push_back("library has no LIBEND record");
  return std::nullopt;
}

void check_libend(ByteView image, std::size_t pos, OmfLibrary &lib) {
  if (image.size() - pos < 3) {
    lib.problems.push_back("truncated LIBEND record");
    return;
  }
  // The length of LIBEND covers its padding up to the dictionary, with no checksum involved: 208 +
  // 3 + 301 = 512.
  std::size_t end = pos + 3 + le(image, pos + 1, 2);
  if (end != lib.dictionary_offset) {
    lib.problems.push_back("LIBEND ends at " + hex(end) + ", not at the dictionary offset " + hex(lib.dictionary_offset));
  }
  if (end % kDictBlockSize != 0) lib.problems.push_back("LIBEND does not end at a multiple of 512");
  // The second bound is needed because the stored length may reach past the image.
  for (std::size_t i = pos + 3; i < end && i < image.size(); ++i) {
    if (image[i] != 0) {
      lib.problems.push_back("non-zero LIBEND padding at " + hex(i));
      break;
    }
  }
}

}  // namespace

DictionaryHash dictionary_hash(std::string_view name, unsigned blocks) {
  // s[0] is the length byte, s[1..L] the characters.
  std::string s(1, static_cast<char>(name.size()));
  s += name;
  std::size_t len = name.size();
  std::uint16_t block = 0, block_delta = 0, bucket = 0, bucket_delta = 0;
  // The front walks from the length byte to the last character but one, the back from the last
  // character to the first. For "_a" in 7 blocks: block 0xF7 % 7 = 2, its delta 0x1FB % 7 = 3,
  // bucket 0x4067 % 37 = 22, its delta 0x8077 % 37 = 31.
  for (std::size_t i = 0; i < len; ++i) {
    // Setting bit 5 gives both cases of a letter the same hash. Other characters that coincide
    // this way merely collide, since lookups compare the names.
    std::uint8_t front = static_cast<std::uint8_t>(s[i]) | 0x20;
    std::uint8_t back = static_cast<std::uint8_t>(s[len - i]) | 0x20;
    block = rotl2(block) ^ front;
    bucket_delta = rotr2(bucket_delta) ^ front;
    bucket = rotr2(bucket) ^ back;
    block_delta = rotl2(block_delta) ^ back;
  }
  DictionaryHash h;
  // Avoids a division by zero for a dictionary without blocks.
  if (blocks == 0) return h;
  h.block = static_cast<std::uint16_t>(block % blocks);
  h.block_delta = static_cast<std::uint16_t>(block_delta % blocks);
  // With a delta of 0 the search would not leave its first block.
  if (h.block_delta == 0) h.block_delta = 1;
  h.bucket = static_cast<std::uint16_t>(bucket % kBuckets);
  h.bucket_delta = static_cast<std::uint16_t>(bucket_delta % kBuckets);
  // With a delta of 0 the same bucket would be probed 37 times.
  if (h.bucket_delta == 0) h.bucket_delta = 1;
  return h;
}

std::optional<std::uint16_t> lib_lookup(const OmfLibrary &lib, std::string_view name) {
  unsigned blocks = lib.dictionary_blocks;
  // Guards the subspan below against a dictionary shorter than its block count. Longer names
  // cannot be stored, as their length has one byte.
  if (blocks == 0 || lib.dictionary.size() < blocks * kDictBlockSize || name.empty() || name.size() > 255) {
    return std::nullopt;
  }
  bool with_case = lib.flags & 1;
  DictionaryHash h = dictionary_hash(name, blocks);
  unsigned block = h.block, bucket = h.bucket;
  do {
    ByteView blk = ByteView(lib.dictionary).subspan(block * kDictBlockSize, kDictBlockSize);
    for (unsigned probe = 0; probe < kBuckets; ++probe) {
      if (blk[bucket] == 0) {
        // The name would have gone into this empty bucket unless the block was full.
        if (blk[kFreePointer] != 0xFF) return std::nullopt;
        break;
      }
      std::optional<DictionaryEntry> e = bucket_entry(blk, bucket);
      // An invalid entry is passed over like a different name, so one bad bucket does not hide the
      // names behind it.
      if (e && same_name(e->name, name, with_case)) return e->page;
      bucket = (bucket + h.bucket_delta) % kBuckets;
    }
    // The next block keeps the bucket where the probing stopped.
    block = (block + h.block_delta) % blocks;
  } while (block != h.block);
  return std::nullopt;
}

std::vector<DictionaryEntry> all_dictionary_names(const OmfLibrary &lib) {
  std::vector<DictionaryEntry> out;
  // Takes the smaller count, so that a dictionary shorter than declared is still listed as far as
  // its whole blocks go.
  std::size_t blocks = std::min<std::size_t>(lib.dictionary_blocks, lib.dictionary.size() / kDictBlockSize);
  for (std::size_t b = 0; b < blocks; ++b) {
    ByteView block = ByteView(lib.dictionary).subspan(b * kDictBlockSize, kDictBlockSize);
    for (unsigned k = 0; k < kBuckets; ++k) {
      if (std::optional<DictionaryEntry> e = bucket_entry(block, k)) {
        // bucket_entry sees a single block and cannot fill this in.
        e->block = static_cast<unsigned>(b);
        out.push_back(*e);
      }
    }
  }
  return out;
}

OmfLibrary read_library(ByteView image, const ReadOptions &options) {
  OmfLibrary lib;
  // The fields read below end with the flags in byte 9, so 10 bytes are enough.
  if (image.size() < 10 || image[0] != omf::LIBHDR) {
    lib.problems.push_back("no LIBHDR record at the start");
    return lib;
  }
  // The header record fills exactly one page, so its length plus type and length bytes is the page
  // size: 13 + 3 = 16.
  lib.page_size = le(image, 1, 2) + 3;
  lib.dictionary_offset = le(image, 3, 4);
  lib.dictionary_blocks = static_cast<std::uint16_t>(le(image, 7, 2));
  lib.flags = image[9];
  if (!is_power_of_two(lib.page_size) || lib.page_size < 16 || lib.page_size > 32768) {
    lib.problems.push_back("page size " + std::to_string(lib.page_size) + " is not a power of two from 16 to 32768");
    // Stops here, because the page size is the step and divisor for finding modules.
    return lib;
  }
  if (lib.dictionary_offset % kDictBlockSize != 0) {
    lib.problems.push_back("dictionary offset " + hex(lib.dictionary_offset) + " is not a multiple of 512");
  }
  // Comes before the dictionary, whose check needs the modules.
  std::optional<std::size_t> libend = read_library_modules(image, lib, options);
  if (libend) check_libend(image, *libend, lib);

  std::size_t dict_size = std::size_t{lib.dictionary_blocks} * kDictBlockSize;
  if (lib.dictionary_blocks == 0) lib.problems.push_back("dictionary has no blocks");
  // The first test keeps the subtraction in the second from wrapping.
  if (lib.dictionary_offset > image.size() || image.size() - lib.dictionary_offset < dict_size) {
    lib.problems.push_back("dictionary extends past the end of the file");
    return lib;
  }
  if (image.size() - lib.dictionary_offset > dict_size) lib.problems.push_back("bytes after the dictionary");
  // Copied, so later lookups do not depend on the image still being there.
  lib.dictionary.assign(image.begin() + lib.dictionary_offset, image.begin() + lib.dictionary_offset + dict_size);
  check_dictionary(lib);
  return lib;
}

}  // namespace tarvok::test
