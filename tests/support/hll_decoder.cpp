/*
 * Decodes the $$TYPES and $$SYMBOLS debug tables and the LINNUM32 line tables of an OMF module
 * into readable listings, structured records and a list of format problems. A Decoder first splits
 * $$TYPES into numbered records and then walks $$SYMBOLS, whose type indexes are looked up in
 * those records, so the types must be decoded first. Line tables need neither of the two and are
 * read from the module's own records. Malformed input adds a message to the problems, and what was
 * decoded before it stays in the result.
 */
#include "support/hll_decoder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace tarvok::test {

namespace {

// place_of() searches for the lower-case 0x prefix and parses the digits back, so the two must
// change together. The buffer holds the longest result: 2 + 16 characters and the terminator.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// A little-endian reader with a sticky failure: the first read past the end clears ok, and from
// then on reads return 0 or an empty string and leave p where it is. Callers can therefore read a
// whole record and test ok once at its end.
struct Cursor {
  std::span<const std::uint8_t> b;
  std::size_t p = 0;
  bool ok = true;
  // p must not exceed b.size(), or the subtraction would wrap. The reads keep to this, and code
  // that skips the rest of a record sets p to exactly b.size(). Comparing the remainder with n
  // also avoids an overflow of p + n.
  bool need(std::size_t n) {
    if (!ok || b.size() - p < n) ok = false;
    return ok;
  }
  std::uint32_t u8() { return need(1) ? b[p++] : 0; }
  std::uint32_t u16() {
    if (!need(2)) return 0;
    std::uint32_t v = b[p] | b[p + 1] << 8;
    p += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    // Bytes are promoted to signed int, so the top one is made unsigned before its shift to keep
    // values from 0x80 up out of the sign bit.
    std::uint32_t v = b[p] | b[p + 1] << 8 | b[p + 2] << 16 | static_cast<std::uint32_t>(b[p + 3]) << 24;
    p += 4;
    return v;
  }
  std::string str(std::size_t n) {
    if (!need(n)) return std::string();
    std::string s(reinterpret_cast<const char *>(b.data() + p), n);
    p += n;
    return s;
  }
  std::string nstr() { return str(u8()); }
  // The length is one byte below 0x80, or two bytes with the high bit set in the first. The high
  // part comes first, unlike in u16(): 0x81 0x05 means 1 * 256 + 5 = 261 characters.
  std::string enc() {
    std::uint32_t n = u8();
    if (n & 0x80) n = (n & 0x7F) << 8 | u8();
    return str(n);
  }
  bool at_end() const { return p >= b.size(); }
};

// One $$TYPES record, its fields by kind.
struct TRec {
  // Numbered from 0x200 in table order; smaller numbers are left to the primitive types.
  unsigned index = 0;
  std::uint8_t type = 0, qual = 0;
  // sname is read for data members only, ahead of name, and is printed as what a static member
  // equals.
  std::string name, sname;
  std::uint32_t size = 0;
  unsigned count = 0;
  // list, target and target2 are type indexes. -1 stands for none, while 0 is a separate value
  // with which class and function records say that they have no list.
  int list = -1;
  int target = -1, target2 = -1;
  // value depends on the record type: the offset of a member or base class, the number of a
  // virtual method, or the width of a bit field. first and last are the bounds of an enum.
  std::int64_t value = 0, first = 0, last = 0;
  unsigned prot = 0, ctor = 0, start = 0, argc = 0, argc2 = 0;
  // A list record fills items when it holds type indexes and pairs when it holds names with
  // numbers; its qual decides which.
  std::vector<int> items;
  std::vector<std::pair<std::string, std::int64_t>> pairs;
};

// Indexes 0xA0 to 0xBF are pointers to the primitive 0x20 below, so 0xA2 is a pointer to 0x82,
// "int *". The recursion goes one level deep, and a gap such as 0x83 makes 0xA3 invalid too.
bool is_primitive(int i) {
  return (i >= 0x80 && i <= 0x8A && i != 0x83 && i != 0x87) || (i >= 0x8C && i <= 0x90) || i == 0x97 ||
         (i >= 0xA0 && i <= 0xBF && is_primitive(i - 0x20));
}

std::string primitive_name(int i) {
  switch (i) {
    case 0x80: return "signed char";
    case 0x81: return "short";
    case 0x82: return "int";
    case 0x84: return "unsigned char";
    case 0x85: return "unsigned short";
    case 0x86: return "unsigned int";
    case 0x88: return "float";
    case 0x89: return "double";
    case 0x8A: return "long double";
    case 0x8C: return "complex float";
    case 0x8D: return "complex double";
    case 0x8E: return "complex long double(20)";
    case 0x8F: return "complex long double";
    case 0x90: return "bool";
    case 0x97: return "void";
    default: break;
  }
  if (i >= 0xA0 && i <= 0xBF) return primitive_name(i - 0x20) + " *";
  return "<primitive " + hex(static_cast<unsigned>(i)) + ">";
}

// The default serves the pointer range 0xA0 to 0xBF. Callers test is_primitive() first, since an
// unknown index would also get 4 here.
std::uint32_t primitive_size(int i) {
  switch (i) {
    case 0x80: case 0x84: case 0x90: return 1;
    case 0x81: case 0x85: return 2;
    case 0x82: case 0x86: case 0x88: return 4;
    case 0x89: case 0x8C: return 8;
    case 0x8A: return 12;
    case 0x8D: return 16;
    case 0x8E: return 24;
    case 0x8F: return 32;
    case 0x97: return 0;
    default: return 4;  // pointers
  }
}

// The two ranges map by subtraction: 0x13 is gp[3], "ebx", and 0x82 is "st(2)". Other codes are
// printed as numbers.
std::string register_name(unsigned code) {
  static const char *const gp[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  if (code >= 0x10 && code <= 0x17) return gp[code - 0x10];
  if (code >= 0x80 && code <= 0x87) return "st(" + std::to_string(code - 0x80) + ")";
  return "register " + hex(code);
}

// The sign is always written, so 0 gives "+0" and -8 gives "-8". The value is widened before it is
// negated because -2147483648 has no positive counterpart in 32 bits.
std::string signed_offset(std::int32_t off) {
  return (off < 0 ? "-" : "+") + std::to_string(off < 0 ? -static_cast<std::int64_t>(off) : off);
}

std::string protection(unsigned p) {
  switch (p) {
    case 0: return "private";
    case 1: return "protected";
    case 2: return "public";
    default: return "protection " + std::to_string(p);
  }
}

// Where an address field points: the fixup's target (or "unfixed") and
// the offset.
struct Place {
  // The segment is compared as text. Fields without a fixup share the name "unfixed", so range
  // checks among them still work on the raw values.
  std::string seg;
  std::uint64_t off = 0;
  bool ok = false;
};

// Parses the text that address() builds in decode_symbols(): "CODE32+0x1F" gives segment CODE32
// and offset 31. The search runs from the right because the offset comes last, whatever the target
// name contains. A text without an offset, as for a 2-byte field, leaves ok false.
Place place_of(const std::string &a) {
  std::size_t p = a.rfind("+0x");
  if (p != std::string::npos) return {a.substr(0, p), std::stoull(a.substr(p + 3), nullptr, 16), true};
  if (a.rfind("unfixed 0x", 0) == 0) return {"unfixed", std::stoull(a.substr(10), nullptr, 16), true};
  return {};
}

// An open procedure or block, with the ranges of the blocks closed in it.
struct Scope {
  char kind = 'b';  // 'p' procedure, 'b' block
  Place at;
  // The first offset after the range: a procedure at 0x10 with length 0x20 ends at 0x30.
  std::uint64_t end = 0;
  // Holds the direct child blocks only; a block enters the list of its parent when its end record
  // is met, so open blocks are not in it.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> inner;
};

// Holds the state shared by the passes. decode_types() fills types_, which decode_symbols() and
// type_name() look into; each pass appends to out. One object serves one module: nothing is reset
// between calls.
class Decoder {
 public:
  HllDecoded out;

  void decode_types(std::span<const std::uint8_t> tt);
  void decode_symbols(std::span<const std::uint8_t> sst, const std::vector<HllFixup> &fixups, bool check_fixups);
  void decode_lines(const OmfModule &m, int hll_version);

  std::string type_name(int index, int depth = 0) const;

 private:
  std::vector<TRec> types_;

  void problem(const std::string &s) { out.problems.push_back(s); }
  // Index 0x205 is types_[5]. Both -1 and 0 fall below 0x200 and yield nullptr, so callers may
  // pass them unchecked. The pointer is good only while types_ does not grow, that is, after the
  // parsing loop of decode_types().
  const TRec *rec(int index) const {
    if (index < 0x200 || static_cast<std::size_t>(index - 0x200) >= types_.size()) return nullptr;
    return &types_[static_cast<std::size_t>(index - 0x200)];
  }
  bool valid_type(int index) const { return is_primitive(index) || rec(index); }
  // An index of -1 is reported like any other unknown one unless none_ok is set.
  void check_type(int index, const std::string &where, bool none_ok = false) {
    if (index == -1 && none_ok) return;
    if (!valid_type(index)) problem(where + ": type index " + hex(static_cast<unsigned>(index)) + " names no type");
  }
  int index_leaf(Cursor &c, const std::string &where);
  std::int64_t span(Cursor &c, const std::string &where);
  std::string name_leaf(Cursor &c, const std::string &where);
  void parse_type_body(TRec &r, Cursor &c);
  void check_type_record(const TRec &r);
  // Either a count or a list is enough, so a function whose two fields disagree is still checked
  // for its this pointer.
  bool has_arguments(int f) const {
    const TRec *fn = rec(f);
    return fn && fn->type == 0x54 && (fn->argc != 0 || fn->target2 != 0);
  }
  // The class that the first argument of function type `f` points to, or -1.
  int this_class(int f) const {
    // Follows function, argument list, first item and pointer in turn; a link that is absent or of
    // another record type ends the walk with -1. That equals no record index, so callers can
    // compare the result directly with a class index.
    const TRec *fn = rec(f);
    const TRec *args = fn && fn->type == 0x54 ? rec(fn->target2) : nullptr;
    const TRec *first = args && args->type == 0x7F && !args->items.empty() ? rec(args->items[0]) : nullptr;
    return first && first->type == 0x7A ? first->target : -1;
  }
  std::uint32_t type_size(int index, int depth = 0) const;
  std::string describe_type(const TRec &r) const;
  std::string member_text(int index) const;
};

// Leaf 0x80 carries no index and gives -1, 0x81 stands for void (0x97), and 0x83 is followed by a
// 16-bit index, which may itself be 0. A bad leaf clears ok, since the length of what follows is
// unknown; a leaf lost to the end of the record is left for the caller to report.
int Decoder::index_leaf(Cursor &c, const std::string &where) {
  std::uint32_t leaf = c.u8();
  switch (leaf) {
    case 0x80: return -1;
    case 0x81: return 0x97;
    case 0x83: return static_cast<int>(c.u16());
    default:
      if (c.ok) problem(where + ": bad index leaf " + hex(leaf));
      c.ok = false;
      return -1;
  }
}

// The leaf gives both width and signedness: 0x8B 0xFF is 255, but 0x88 0xFF is -1. The narrowing
// casts do the sign extension, and 64 bits hold the full range of the unsigned 32-bit form as
// well.
std::int64_t Decoder::span(Cursor &c, const std::string &where) {
  std::uint32_t leaf = c.u8();
  switch (leaf) {
    case 0x8B: return c.u8();
    case 0x85: return c.u16();
    case 0x86: return c.u32();
    case 0x88: return static_cast<std::int8_t>(c.u8());
    case 0x89: return static_cast<std::int16_t>(c.u16());
    case 0x8A: return static_cast<std::int32_t>(c.u32());
    default:
      if (c.ok) problem(where + ": bad number leaf " + hex(leaf));
      c.ok = false;
      return 0;
  }
}

// Used where a name is marked by a leaf byte; the other records store it bare and are read with
// enc().
std::string Decoder::name_leaf(Cursor &c, const std::string &where) {
  std::uint32_t leaf = c.u8();
  if (leaf != 0x82) {
    if (c.ok) problem(where + ": bad name leaf " + hex(leaf));
    c.ok = false;
    return std::string();
  }
  return c.nstr();
}

// Reads the fields in their stored order and stores them without looking up other records, because
// an index may refer to a record further on. check_type_record() does the lookups later.
void Decoder::parse_type_body(TRec &r, Cursor &c) {
  std::string where = "$$TYPES " + hex(r.index);
  switch (r.type) {
    case 0x7A: r.target = index_leaf(c, where); break;
    case 0x48: r.target = static_cast<int>(c.u16()); break;
    case 0x40:
      r.size = c.u32();
      r.count = c.u16();
      r.list = static_cast<int>(c.u16());
      r.name = c.enc();
      break;
    case 0x46:
      r.prot = c.u8();
      r.target = static_cast<int>(c.u16());
      r.value = span(c, where);
      r.sname = c.enc();
      r.name = c.enc();
      break;
    case 0x45:
      r.prot = c.u8();
      r.ctor = c.u8();
      r.target = static_cast<int>(c.u16());
      // The number is present only for virtual methods; reading it regardless would take the
      // name's bytes for a leaf.
      if (r.qual & 0x10) r.value = span(c, where);
      r.name = c.enc();
      break;
    case 0x41:
      r.prot = c.u8();
      r.target = static_cast<int>(c.u16());
      r.value = span(c, where);
      break;
    case 0x7B:
      r.target = index_leaf(c, where);
      r.target2 = index_leaf(c, where);
      r.first = span(c, where);
      r.last = span(c, where);
      r.name = name_leaf(c, where);
      break;
    case 0x7F:
      // The list stores no item count, so it is read until the record ends. A failed read also
      // ends the loop, since at_end() alone might then never become true.
      while (c.ok && !c.at_end()) {
        switch (r.qual) {
          case 1: r.items.push_back(index_leaf(c, where)); break;
          case 2:
          case 3: {
            // The name is read into a variable first because the order in which function arguments
            // are evaluated is not fixed, and the name precedes its number in the record.
            std::string n = name_leaf(c, where);
            r.pairs.emplace_back(n, span(c, where));
            break;
          }
          case 4:
            // Each argument is a flag byte and then an index leaf; a wrong flag is reported but
            // the index is still read, as the layout does not change.
            if (c.u8() != 1) problem(where + ": argument without its flag byte 1");
            r.items.push_back(index_leaf(c, where));
            break;
          default:
            problem(where + ": unknown list kind " + std::to_string(r.qual));
            // Moving to the end stops the loop and keeps the unknown kind from also being reported
            // as left-over bytes.
            c.p = c.b.size();
        }
      }
      break;
    case 0x78:
      r.size = c.u32();
      // The index type comes before the element type, hence target2 before target.
      r.target2 = index_leaf(c, where);
      r.target = index_leaf(c, where);
      r.name = name_leaf(c, where);
      break;
    case 0x5C:
      r.start = c.u8();
      r.value = span(c, where);
      break;
    case 0x54:
      // The count is stored twice; check_type_record() compares the two.
      r.argc = c.u16();
      r.argc2 = c.u16();
      r.target = index_leaf(c, where);
      r.target2 = index_leaf(c, where);
      break;
    default: problem(where + ": unknown record type " + hex(r.type)); c.p = c.b.size();
  }
  // A record must be consumed exactly. Bytes left over usually mean that a field was read with the
  // wrong width, so they are reported just like an overrun.
  if (!c.ok)
    problem(where + ": record runs past its end");
  else if (!c.at_end())
    problem(where + ": " + std::to_string(c.b.size() - c.p) + " bytes left over");
}

// Checks the references of one record against the whole table. It must run after the last record
// is parsed, or forward references would be reported as missing.
void Decoder::check_type_record(const TRec &r) {
  std::string where = "$$TYPES " + hex(r.index);
  // With the default qual of -1 any qualifier matches; an absent record gives false, so a true
  // result also means that rec(i) may be dereferenced.
  auto is = [&](int i, std::uint8_t type, int qual = -1) {
    const TRec *t = rec(i);
    return t && t->type == type && (qual < 0 || t->qual == qual);
  };
  switch (r.type) {
    case 0x7A:
    case 0x48:
    case 0x46: check_type(r.target, where); break;
    case 0x40:
      // A class with neither members nor a list is accepted; once either is given, the list must
      // exist and match the count.
      if (r.count == 0 && r.list == 0) break;
      if (!is(r.list, 0x7F, 1)) {
        problem(where + ": member list " + hex(static_cast<unsigned>(r.list)) + " is no type list");
        break;
      }
      if (rec(r.list)->items.size() != r.count)
        problem(where + ": " + std::to_string(r.count) + " members, list holds " +
                std::to_string(rec(r.list)->items.size()));
      for (int m : rec(r.list)->items) {
        const TRec *t = rec(m);
        // Data members are allowed in both forms. Methods and base classes are accepted only where
        // qual is 0, so a struct (qual 1) that lists a method is reported.
        bool ok = t && (t->type == 0x46 || (r.qual == 0 && (t->type == 0x45 || t->type == 0x41)));
        if (!ok) problem(where + ": list item " + hex(static_cast<unsigned>(m)) + " is no member");
        // An ordinary method's first argument is the this pointer (a
        // method type of the old form "##" has no arguments at all).
        if (ok && t->type == 0x45 && !(t->qual & 0x01) && has_arguments(t->target) &&
            this_class(t->target) != static_cast<int>(r.index))
          problem(where + ": method " + t->name + " without the this pointer of its class");
      }
      break;
    case 0x45:
      if (!is(r.target, 0x54)) problem(where + ": method type is no function");
      break;
    case 0x41:
      if (!is(r.target, 0x40)) problem(where + ": base class is no class");
      break;
    case 0x7B:
      check_type(r.target, where);
      // An enum without values has -1 here, from leaf 0x80. A function without arguments has 0
      // instead, which is why the two cases test for different values.
      if (r.target2 != -1 && !is(r.target2, 0x7F, 3)) problem(where + ": value list is no value list");
      break;
    case 0x7F:
      for (int i : r.items) check_type(i, where);
      break;
    case 0x78:
      check_type(r.target, where);
      check_type(r.target2, where);
      break;
    case 0x54:
      check_type(r.target, where);
      if (r.argc != r.argc2) problem(where + ": argument counts differ");
      if (r.target2 != 0 && !is(r.target2, 0x7F, 4)) problem(where + ": argument list is no argument list");
      if (r.target2 == 0 && r.argc != 0) problem(where + ": " + std::to_string(r.argc) + " arguments without a list");
      // The rec() test is needed because a missing list was reported above without leaving the
      // case.
      if (r.target2 != 0 && rec(r.target2) && rec(r.target2)->items.size() != r.argc)
        problem(where + ": " + std::to_string(r.argc) + " arguments, list holds " +
                std::to_string(rec(r.target2)->items.size()));
      break;
    default: break;
  }
}

// Splits the table into records, then checks and lists them in separate passes, since both follow
// indexes that may point forward. A bad length ends the splitting, because the start of the next
// record is then unknown; the records before it are kept.
void Decoder::decode_types(std::span<const std::uint8_t> tt) {
  std::size_t pos = 0;
  unsigned index = 0x200;
  while (pos < tt.size()) {
    if (tt.size() - pos < 4) {
      problem("$$TYPES: truncated record at " + hex(pos));
      break;
    }
    // The length counts the type and qual bytes but not itself. With len = 5 the body has 3 bytes
    // and the next record starts 7 bytes on. Requiring at least 2 keeps len - 2 below from
    // wrapping.
    std::size_t len = tt[pos] | tt[pos + 1] << 8;
    if (len < 2 || tt.size() - pos - 2 < len) {
      problem("$$TYPES: record at " + hex(pos) + " claims " + std::to_string(len) + " bytes");
      break;
    }
    TRec r;
    r.index = index++;
    r.type = tt[pos + 2];
    r.qual = tt[pos + 3];
    Cursor c{tt.subspan(pos + 4, len - 2)};
    parse_type_body(r, c);
    types_.push_back(std::move(r));
    pos += 2 + len;
  }
  out.type_count = static_cast<unsigned>(types_.size());
  for (const TRec &r : types_) check_type_record(r);
  for (const TRec &r : types_) out.types_listing.push_back(hex(r.index) + " " + describe_type(r));
}

// Gives 0 for unknown indexes and for records without a size of their own, which callers must
// treat as "not known". The depth limit stops enums that name each other as base type.
std::uint32_t Decoder::type_size(int index, int depth) const {
  if (depth > 16) return 0;
  if (is_primitive(index)) return primitive_size(index);
  const TRec *r = rec(index);
  if (!r) return 0;
  switch (r->type) {
    case 0x7A:
    case 0x48: return 4;
    case 0x40:
    case 0x78: return r->size;
    case 0x7B: return type_size(r->target, depth + 1);
    default: return 0;
  }
}

// The depth limit ends types that refer to themselves, for example a function that takes a pointer
// to its own type, with "...". Classes are printed by name alone, so their members are not
// followed.
std::string Decoder::type_name(int index, int depth) const {
  if (depth > 12) return "...";
  if (index == -1) return "none";
  if (index == 0) return "<0>";
  if (is_primitive(index)) return primitive_name(index);
  const TRec *r = rec(index);
  if (!r) return "<bad " + hex(static_cast<unsigned>(index)) + ">";
  switch (r->type) {
    case 0x7A: return type_name(r->target, depth + 1) + " *";
    case 0x48: return type_name(r->target, depth + 1) + " &";
    case 0x40: return (r->qual == 1 ? "struct " : "class ") + r->name;
    case 0x7B: return "enum " + r->name;
    case 0x78: {
      // The element count is derived: 40 bytes of int give 40 / 4, "int[10]". An element of size 0
      // or unknown size prints "[?]" and avoids a division by zero.
      std::uint32_t es = type_size(r->target);
      return type_name(r->target, depth + 1) + "[" + (es ? std::to_string(r->size / es) : "?") + "]";
    }
    case 0x54: {
      std::string s = type_name(r->target, depth + 1) + " (";
      const TRec *args = rec(r->target2);
      // Without a list record the bare count is printed; with neither, the parentheses stay empty.
      if (args) {
        for (std::size_t i = 0; i < args->items.size(); i++)
          s += (i ? ", " : "") + type_name(args->items[i], depth + 1);
      } else if (r->argc) {
        s += std::to_string(r->argc) + " arguments";
      }
      return s + ")";
    }
    case 0x5C: return "bits " + std::to_string(r->start) + ":" + std::to_string(r->value);
    // Member records stand for the type they carry, so a method symbol, whose index names a method
    // record, shows the function type.
    case 0x45:
    case 0x46:
    case 0x41: return type_name(r->target, depth + 1);
    default: return "<list " + hex(static_cast<unsigned>(index)) + ">";
  }
}

// Gives "?" for a record that is no member, so describe_type() can pass any list item. The type
// calls start at depth 0 again.
std::string Decoder::member_text(int index) const {
  const TRec *m = rec(index);
  if (!m) return "?";
  switch (m->type) {
    case 0x46:
      if (m->qual & 1) return "static " + type_name(m->target) + " " + m->name + " = " + m->sname;
      // Public access is left unsaid for data members; a public member at offset 4 reads "int x
      // @4", a private one "int x @4 private".
      return type_name(m->target) + " " + m->name + " @" + std::to_string(m->value) +
             (m->prot != 2 ? " " + protection(m->prot) : "");
    case 0x45: {
      std::string s = protection(m->prot);
      if (m->qual & 0x10) s += " virtual#" + std::to_string(m->value);
      if (m->qual & 0x01) s += " static";
      if (m->qual & 0x04) s += " const";
      if (m->qual & 0x08) s += " volatile";
      if (m->ctor == 1) s += " constructor";
      if (m->ctor == 2) s += " destructor";
      return s + " method " + m->name + ": " + type_name(m->target);
    }
    case 0x41:
      return std::string(m->qual & 1 ? "virtual " : "") + "base " + protection(m->prot) + " " +
             type_name(m->target) + " @" + std::to_string(m->value);
    default: return "?";
  }
}

// Member, array and function records pass their own index back to member_text() or type_name(),
// which looks the same record up again, so r must be an element of types_.
std::string Decoder::describe_type(const TRec &r) const {
  switch (r.type) {
    case 0x7A: return "pointer to " + type_name(r.target);
    case 0x48: return "reference to " + type_name(r.target);
    case 0x40: {
      std::string s = std::string(r.qual == 1 ? "struct " : "class ") + r.name + ", " + std::to_string(r.size) +
                      " bytes, " + std::to_string(r.count) + " members";
      const TRec *l = rec(r.list);
      if (l) {
        s += ":";
        for (std::size_t i = 0; i < l->items.size(); i++) s += (i ? "; " : " ") + member_text(l->items[i]);
      }
      return s;
    }
    case 0x46: return "member " + member_text(static_cast<int>(r.index));
    case 0x45: return "method " + member_text(static_cast<int>(r.index));
    case 0x41: return "base class " + member_text(static_cast<int>(r.index));
    case 0x7B: {
      std::string s = "enum " + r.name + " of " + type_name(r.target) + ", " + std::to_string(r.first) + ".." +
                      std::to_string(r.last);
      if (const TRec *v = rec(r.target2))
        for (std::size_t i = 0; i < v->pairs.size(); i++)
          s += std::string(i ? ", " : ": ") + v->pairs[i].first + "=" + std::to_string(v->pairs[i].second);
      return s;
    }
    case 0x7F: {
      static const char *const kinds[] = {"?", "type list", "field list", "value list", "argument list"};
      // The bound protects the five-entry table, as qual comes straight from the input.
      std::string s = r.qual <= 4 ? kinds[r.qual] : "list";
      if (r.qual == 1 || r.qual == 4) {
        s += ":";
        for (int i : r.items) s += " " + hex(static_cast<unsigned>(i));
      } else {
        for (std::size_t i = 0; i < r.pairs.size(); i++)
          s += std::string(i ? ", " : ": ") + r.pairs[i].first + "=" + std::to_string(r.pairs[i].second);
      }
      return s;
    }
    case 0x78: return "array " + type_name(static_cast<int>(r.index)) + ", " + std::to_string(r.size) + " bytes, index " + type_name(r.target2);
    case 0x5C: return "bit field at bit " + std::to_string(r.start) + ", " + std::to_string(r.value) + " bits";
    case 0x54: return "function " + type_name(static_cast<int>(r.index));
    default: return "record type " + hex(r.type);
  }
}

// Walks the symbol records once, keeping the open procedure and blocks on a stack. Address fields
// are matched with fixups by their offset in $$SYMBOLS, which works in both directions: a field
// without a fixup is reported when check_fixups is set, and a fixup that no field used is reported
// at the end.
void Decoder::decode_symbols(std::span<const std::uint8_t> sst, const std::vector<HllFixup> &fixups,
                             bool check_fixups) {
  std::map<std::uint32_t, const HllFixup *> at;
  for (const HllFixup &f : fixups) {
    if (at.count(f.location)) problem("$$SYMBOLS: two fixups at " + hex(f.location));
    at[f.location] = &f;
    if (f.frame != "FLAT") problem("$$SYMBOLS: fixup at " + hex(f.location) + " has frame " + f.frame);
  }
  std::set<std::uint32_t> used;
  // The text of an address field: its fixup target and the field's value.
  auto address = [&](std::size_t pos, unsigned size) -> std::string {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size && pos + i < sst.size(); i++) v |= static_cast<std::uint32_t>(sst[pos + i]) << (8 * i);
    auto it = at.find(static_cast<std::uint32_t>(pos));
    if (it == at.end()) {
      if (check_fixups) problem("$$SYMBOLS: address field at " + hex(pos) + " has no fixup");
      return "unfixed " + hex(v);
    }
    used.insert(static_cast<std::uint32_t>(pos));
    const HllFixup &f = *it->second;
    // A 4-byte field needs location type 9 and a 2-byte field type 2, with type 1 accepted for the
    // latter as well.
    unsigned want = size == 4 ? 9 : 2;
    if (f.loc_type != want && !(size == 2 && f.loc_type == 1))
      problem("$$SYMBOLS: fixup at " + hex(pos) + " has location type " + std::to_string(f.loc_type) + " for a " +
              std::to_string(size) + "-byte field");
    // A 2-byte field yields the target name alone, which lets the static variable case compare it
    // with the front of the 4-byte text.
    return size == 4 ? f.target + "+" + hex(v) : f.target;
  };

  std::vector<Scope> scopes;
  struct ProcRange {
    Place at;
    std::uint64_t end;
    std::string name;
  };
  std::vector<ProcRange> proc_ranges;
  std::map<std::size_t, std::string> pointer_records;  // $$SYMBOLS offset -> where the pointer is
  // Points into out.procedures. That vector grows only where a procedure starts, and there the
  // pointer is set again at once, so growth does not leave it dangling.
  HllProcedure *proc = nullptr;
  int blocks = 0;
  std::size_t pos = 0;
  auto indent = [&]() { return std::string(2 * scopes.size(), ' '); };
  while (pos < sst.size()) {
    std::size_t start = pos, len, hdr;
    // Lengths from 0x80 up take two bytes, high part first: 0x81 0x20 is 0x120 = 288. The length
    // counts the type byte but not the length bytes themselves.
    if (sst[pos] & 0x80) {
      if (sst.size() - pos < 2) {
        problem("$$SYMBOLS: truncated length at " + hex(pos));
        break;
      }
      len = (sst[pos] & 0x7F) << 8 | sst[pos + 1];
      hdr = 2;
    } else {
      len = sst[pos];
      hdr = 1;
    }
    // At least the type byte must be there, or len - 1 would wrap. The next record cannot be found
    // after a bad length, so the walk stops.
    if (len < 1 || sst.size() - pos - hdr < len) {
      problem("$$SYMBOLS: record at " + hex(pos) + " claims " + std::to_string(len) + " bytes");
      break;
    }
    std::uint8_t type = sst[pos + hdr];
    std::size_t body = pos + hdr + 1;
    Cursor c{sst.subspan(body, len - 1)};
    std::string where = "$$SYMBOLS " + hex(start);
    std::string line;
    // Variables go to the open procedure, or to file scope if there is none. The key for pointers
    // is start, the offset of the record's length byte, because based variables refer to records
    // by that offset.
    auto var = [&](HllVariable v) {
      line = v.kind + " " + v.name + " " + v.where + ": " + v.type;
      v.depth = blocks;
      // A frame, register or register-relative variable of pointer type
      // may be the base of a based variable after it.
      if (v.kind != "static" && v.kind != "based" && v.type.ends_with("*")) pointer_records[start] = v.where;
      if (proc)
        proc->vars.push_back(v);
      else
        out.file_scope.push_back(v);
    };
    switch (type) {
      case 0x40: {
        std::uint32_t lang = c.u8();
        std::string a = c.nstr(), b = c.nstr();
        // Declarators in one statement are initialised from left to right, so the bytes are taken
        // in the order written; the same calls as arguments of one function would have no fixed
        // order.
        std::uint32_t h = c.u8(), m = c.u8(), s = c.u8(), hs = c.u8(), d = c.u8(), mo = c.u8(), y = c.u16();
        char ts[48];
        std::snprintf(ts, sizeof ts, "%04u-%02u-%02u %02u:%02u:%02u.%02u", y, mo, d, h, m, s, hs);
        line = "compile-unit language " + std::to_string(lang) + " " + quoted(a) + " " + quoted(b) + " " + ts;
        break;
      }
      case 0x11: {
        std::string seg = address(body, 2);
        c.u16();
        std::uint32_t zero = c.u16();
        if (zero != 0) problem(where + ": change-segment with " + hex(zero));
        line = "change-segment " + seg;
        break;
      }
      case 0x1D:
      case 0x1A: {
        HllProcedure p;
        p.address = address(body, 4);
        // Skips the address that address() has already read.
        c.u32();
        int ti = static_cast<int>(c.u16());
        p.length = c.u32();
        p.prologue = c.u16();
        p.body_end = c.u32();
        int ci = static_cast<int>(c.u16());
        std::uint32_t flags = c.u8();
        p.name = c.enc();
        p.method = type == 0x1A;
        check_type(ti, where);
        p.type = type_name(ti);
        if (p.method) {
          // Class index 0 means that no class is given; any other value must name a type.
          if (ci != 0) check_type(ci, where);
          p.class_type = ci ? type_name(ci) : "none";
          const TRec *m = rec(ti);
          if (!m || m->type != 0x45)
            problem(where + ": method " + p.name + " whose type is no method");
          else if (ci != 0 && !(m->qual & 0x01) && has_arguments(m->target) && this_class(m->target) != ci)
            problem(where + ": method " + p.name + " whose this pointer is not of its class");
        } else if (ci != 0) {
          problem(where + ": procedure with class index " + hex(static_cast<unsigned>(ci)));
        }
        if (flags != 8) problem(where + ": procedure flags " + hex(flags));
        if (proc) problem(where + ": procedure " + p.name + " inside procedure " + proc->name);
        line = std::string(p.method ? "method " : "procedure ") + p.name + " at " + p.address + " length " +
               hex(p.length) + " prologue " + std::to_string(p.prologue) + " body-end " + hex(p.body_end) + ": " +
               p.type + (p.method ? " of " + p.class_type : "");
        out.procedures.push_back(p);
        // Must follow the push_back, which may move the elements. The block depth restarts at 0
        // for each procedure.
        proc = &out.procedures.back();
        blocks = 0;
        // Listed before the scope is pushed, so that the line has the indent of its surroundings
        // and its contents are one step deeper. Clearing line afterwards keeps the common code
        // below from listing it twice.
        out.symbols_listing.push_back(indent() + line);
        Scope sc;
        sc.kind = 'p';
        sc.at = place_of(p.address);
        sc.end = sc.at.off + p.length;
        if (sc.at.ok) proc_ranges.push_back({sc.at, sc.end, p.name});
        scopes.push_back(sc);
        line.clear();
        break;
      }
      case 0x00: {
        std::string a = address(body, 4);
        c.u32();
        std::uint32_t length = c.u32();
        std::string name = c.nstr();
        line = "block at " + a + " length " + hex(length) + (name.empty() ? "" : " " + quoted(name));
        if (!proc) problem(where + ": block outside a procedure");
        out.symbols_listing.push_back(indent() + line);
        Scope sc;
        sc.at = place_of(a);
        sc.end = sc.at.off + length;
        // A block lies inside its procedure and clear of the blocks
        // before it in the same scope.
        for (const Scope &o : scopes)
          if (o.kind == 'p' && sc.at.ok && o.at.ok &&
              (sc.at.seg != o.at.seg || sc.at.off < o.at.off || sc.end > o.end))
            problem(where + ": block at " + a + " length " + hex(length) + " lies outside its procedure");
        // Ranges include their start but not their end, so blocks 0x10..0x18 and 0x18..0x20 touch
        // without overlapping. Blocks nested in each other are not compared, as an open block is
        // not in any inner list yet.
        if (!scopes.empty() && sc.at.ok)
          for (const auto &[b, e] : scopes.back().inner)
            if (sc.at.off < e && b < sc.end)
              problem(where + ": block at " + a + " length " + hex(length) + " overlaps the block before it at " +
                      hex(b));
        scopes.push_back(sc);
        blocks++;
        if (proc) proc->blocks++;
        line.clear();
        break;
      }
      case 0x02:
        if (scopes.empty()) {
          problem(where + ": end without an open scope");
        } else {
          // Copied because the stack entry is gone after pop_back(), while its range is still to
          // be handed to the parent scope.
          Scope sc = scopes.back();
          if (sc.kind == 'p') proc = nullptr;
          if (sc.kind == 'b') blocks--;
          scopes.pop_back();
          if (sc.kind == 'b' && !scopes.empty() && sc.at.ok) scopes.back().inner.emplace_back(sc.at.off, sc.end);
        }
        // The scope is already popped here, so "end" lines up with the line that opened it.
        out.symbols_listing.push_back(indent() + "end");
        break;
      case 0x04: {
        // The stored value is unsigned; the cast turns 0xFFFFFFF8 into -8, shown as "[frame-8]".
        auto off = static_cast<std::int32_t>(c.u32());
        int ti = static_cast<int>(c.u16());
        std::string name = c.nstr();
        check_type(ti, where);
        if (!proc) problem(where + ": frame-relative variable " + name + " outside a procedure");
        var({"auto", name, type_name(ti),
             "[frame" + std::string(off < 0 ? "-" : "+") + std::to_string(off < 0 ? -static_cast<std::int64_t>(off) : off) + "]", 0});
        break;
      }
      case 0x05:
      case 0x1E: {
        std::string a = address(body, 4);
        // The segment field directly follows the 4-byte offset and may have a fixup of its own.
        std::string seg = address(body + 4, 2);
        c.u32();
        c.u16();
        int ti = static_cast<int>(c.u16());
        std::string name = type == 0x05 ? c.nstr() : c.enc();
        check_type(ti, where);
        // Both fixups must name the same target: "DATA32+0x8" goes with "DATA32". The added "+"
        // keeps "DATA" from matching as a mere prefix. The test is skipped when either field has
        // no fixup.
        if (a.rfind("unfixed", 0) != 0 && seg.rfind("unfixed", 0) != 0 && a.rfind(seg + "+", 0) != 0)
          problem(where + ": offset and segment fixups name " + a + " and " + seg);
        var({"static", name, type_name(ti), a, 0});
        break;
      }
      case 0x0D: {
        int ti = static_cast<int>(c.u16());
        std::uint32_t reg = c.u8();
        std::string name = c.nstr();
        check_type(ti, where);
        if (!proc) problem(where + ": register variable " + name + " outside a procedure");
        var({"register", name, type_name(ti), register_name(reg), 0});
        break;
      }
      case 0x20: {
        std::uint32_t reg = c.u8();
        auto off = static_cast<std::int32_t>(c.u32());
        int ti = static_cast<int>(c.u16());
        std::string name = c.nstr();
        check_type(ti, where);
        if (!proc) problem(where + ": register-relative variable " + name + " outside a procedure");
        // Only the eight general registers can serve as a base here; the variable is kept in the
        // result all the same.
        if (reg < 0x10 || reg > 0x17) problem(where + ": register-relative variable " + name + " on " + register_name(reg));
        var({"regrel", name, type_name(ti), "[" + register_name(reg) + signed_offset(off) + "]", 0});
        break;
      }
      case 0x15:
      case 0x21: {
        // Based: the variable lies where the pointer of the record at
        // `base` (an offset in $$SYMBOLS, of a record before it) points,
        // plus the offset of the long form.
        std::uint32_t base = c.u32();
        int ti = static_cast<int>(c.u16());
        // The long form has its offset between the type index and the name, so it must be read at
        // this point; the short form counts as offset 0.
        auto off = type == 0x21 ? static_cast<std::int32_t>(c.u32()) : 0;
        std::string name = c.nstr();
        check_type(ti, where);
        if (!proc) problem(where + ": based variable " + name + " outside a procedure");
        std::string at = "?";
        // Only records already passed are in the map, so a forward reference is reported too. A
        // pointer at "[frame-8]" with offset 4 gives "*[frame-8]+4".
        if (auto b = pointer_records.find(base); b == pointer_records.end())
          problem(where + ": based variable " + name + " names no pointer variable at " + hex(base));
        else
          at = "*" + b->second + (type == 0x21 ? signed_offset(off) : "");
        var({"based", name, type_name(ti), at, 0});
        break;
      }
      case 0x12: {
        int ti = static_cast<int>(c.u16());
        std::string name = c.nstr();
        check_type(ti, where);
        line = "typedef " + name + ": " + type_name(ti);
        out.typedefs.push_back(name + ": " + type_name(ti));
        break;
      }
      case 0x16:
      case 0x19: {
        int ti = static_cast<int>(c.u16());
        std::string name = type == 0x16 ? c.nstr() : c.enc();
        check_type(ti, where);
        line = "tag " + hex(static_cast<unsigned>(ti)) + " " + name;
        out.tags.push_back(hex(static_cast<unsigned>(ti)) + " " + name);
        break;
      }
      default:
        problem(where + ": unknown record type " + hex(type));
        // Treats the body as read, so that an unknown type gives one message and not a second one
        // about left-over bytes.
        c.p = c.b.size();
    }
    if (!c.ok)
      problem(where + ": record runs past its end");
    else if (!c.at_end())
      problem(where + ": " + std::to_string(c.b.size() - c.p) + " bytes left over");
    // Cases that have listed their own line leave this one empty.
    if (!line.empty()) out.symbols_listing.push_back(indent() + line);
    // The step uses the stored length and not the cursor, so a misread record does not shift the
    // ones after it.
    pos += hdr + len;
  }
  if (!scopes.empty()) problem("$$SYMBOLS: " + std::to_string(scopes.size()) + " scopes not closed");
  // Procedures of one segment do not overlap.
  std::sort(proc_ranges.begin(), proc_ranges.end(), [](const ProcRange &a, const ProcRange &b) {
    // Sorting by segment and then offset puts possible overlaps next to each other, so comparing
    // neighbours is enough to notice that a segment has one.
    return a.at.seg != b.at.seg ? a.at.seg < b.at.seg : a.at.off < b.at.off;
  });
  for (std::size_t i = 1; i < proc_ranges.size(); i++) {
    const ProcRange &a = proc_ranges[i - 1], &b = proc_ranges[i];
    // A procedure that starts where the one before it ends is fine, and an empty one does not
    // count as overlapping.
    if (a.at.seg == b.at.seg && b.at.off < a.end && b.end > b.at.off)
      problem("$$SYMBOLS: procedure " + b.name + " overlaps procedure " + a.name);
  }
  for (const HllFixup &f : fixups)
    if (!used.count(f.location)) problem("$$SYMBOLS: fixup at " + hex(f.location) + " lands on no address field");
}

// Reads all tables through one cursor over the joined bytes, so that a table may go on in the next
// record. Two layouts are handled: from version 4 on, the file names have a table of type 3, while
// before that they follow line entries without a header.
void Decoder::decode_lines(const OmfModule &m, int hll_version) {
  // The tables run on across the LINNUM32 records; each byte remembers its record.
  std::vector<std::uint8_t> bytes;
  // Both are indexed by position in bytes and lead from a cursor position back to its record,
  // whose segment and fixups are needed below.
  std::vector<std::size_t> rec_of, offset_in_rec;
  for (std::size_t i = 0; i < m.linnums.size(); i++)
    for (std::size_t k = 0; k < m.linnums[i].bytes.size(); k++) {
      bytes.push_back(m.linnums[i].bytes[k]);
      rec_of.push_back(i);
      offset_in_rec.push_back(k);
    }
  // Segment numbers count from 1; 0 or a number past the last segment is printed as a number.
  auto segname = [&](unsigned s) { return s >= 1 && s <= m.segdefs.size() ? m.segdefs[s - 1].name : "segment " + std::to_string(s); };
  Cursor c{bytes};
  std::uint32_t table_size = 0;
  bool names_read = false;
  auto read_names = [&](unsigned n) {
    // Counts the 12 bytes of the table head and, for each name, its characters and length byte.
    // One name "a.c" gives 12 + 4 = 16, which must equal the size announced earlier in table_size.
    std::uint32_t size = 12;
    // n comes from the input and may be huge; the loop ends with the first name that cannot be
    // read.
    for (unsigned i = 0; i < n && c.ok; i++) {
      std::string name = c.nstr();
      size += static_cast<std::uint32_t>(name.size()) + 1;
      out.files.push_back(name);
      out.lines_listing.push_back("file " + std::to_string(out.files.size()) + " " + name);
    }
    if (table_size != size) problem("lines: file table size " + std::to_string(table_size) + ", names take " + std::to_string(size));
    names_read = true;
  };
  auto read_head = [&]() {
    std::uint32_t a = c.u32(), b = c.u32(), n = c.u32();
    if (a != 0 || b != 0) problem("lines: file table head " + hex(a) + " " + hex(b));
    return n;
  };
  while (c.ok && !c.at_end()) {
    std::size_t hp = c.p;
    // A header has to start a record, because the fixup offsets compared below count from the
    // start of the record.
    if (offset_in_rec[hp] != 0) problem("lines: table header inside a record");
    const OmfLinnum &hr = m.linnums[rec_of[hp]];
    std::uint32_t line = c.u16(), type = c.u8(), reserved = c.u8(), count = c.u16(), segnum = c.u16(), dword = c.u32();
    if (!c.ok) break;
    if (line != 0 || reserved != 0 || segnum != 0) problem("lines: bad table header at " + hex(hp));
    // The last header field depends on the table: for file names it is the size checked by
    // read_names(), for lines it is an offset or, before version 4, that same size.
    if (type == 3) {
      table_size = dword;
      if (hr.segment != 0) problem("lines: file table in a record of segment " + std::to_string(hr.segment));
      unsigned n = read_head();
      if (n != count) problem("lines: file table of " + std::to_string(count) + " names holds " + std::to_string(n));
      read_names(n);
      continue;
    }
    if (type != 0) {
      problem("lines: unknown table type " + std::to_string(type));
      break;
    }
    std::string seg = segname(hr.segment);
    if (hll_version >= 4) {
      bool f6 = false, f8 = false;
      // The header's segment field is at offset 6 and its offset field at 8 (2 + 1 + 1 + 2 + 2
      // bytes). From version 4 on both must have a fixup to the record's own segment, and the
      // offset itself must be 0.
      for (const OmfFixup &f : hr.fixups) {
        // The low two bits of the method give the kind of target, and 0 is a segment.
        bool to_seg = (f.target_method & 3) == 0 && f.target_datum == hr.segment;
        if (f.record_offset == 6 && f.loc_type == 2 && to_seg) f6 = true;
        if (f.record_offset == 8 && f.loc_type == 9 && to_seg) f8 = true;
      }
      if (!f6 || !f8) problem("lines: table of " + seg + " lacks its segment fixups");
      if (dword != 0) problem("lines: table of " + seg + " with offset " + hex(dword));
    } else {
      table_size = dword;
    }
    out.lines_listing.push_back("lines " + seg + ": " + std::to_string(count) + " entries");
    std::uint32_t last = 0;
    for (unsigned i = 0; i < count && c.ok; i++) {
      std::size_t ep = c.p;
      HllLine l;
      l.line = static_cast<int>(c.u16());
      l.file = c.u16();
      l.offset = c.u32();
      l.segment = seg;
      if (!c.ok) break;
      // An entry may lie in a later record than its header, but that record must belong to the
      // same segment.
      if (m.linnums[rec_of[ep]].segment != hr.segment) problem("lines: entry of " + seg + " in a record of another segment");
      // Equal offsets are accepted, so several lines may start at one address. The first entry has
      // nothing to be compared with.
      if (i && l.offset < last) problem("lines: " + seg + " offsets out of order at " + hex(l.offset));
      last = l.offset;
      out.lines.push_back(l);
      char buf[64];
      std::snprintf(buf, sizeof buf, "  %s+0x%04X line %d file %u", seg.c_str(), l.offset, l.line, l.file);
      out.lines_listing.push_back(buf);
    }
    // The names follow the first line table that announces a size. names_read keeps entries after
    // later tables from being taken for names again.
    if (hll_version < 4 && !names_read && table_size != 0 && c.ok && !c.at_end()) read_names(read_head());
  }
  if (!c.ok) problem("lines: tables run past the last LINNUM32 record");
  // Done last because, in the older layout, the names come after entries that refer to them. File
  // numbers start at 1, so 0 names no file.
  for (const HllLine &l : out.lines)
    if (l.file == 0 || l.file > out.files.size()) problem("lines: file number " + std::to_string(l.file) + " names no file");
}

// Reduces the fixups of one segment, given by its number counting from 1, to the form that
// decode_symbols() takes, with targets and frames as names.
std::vector<HllFixup> symbols_fixups(const OmfModule &m, unsigned segdef) {
  std::vector<HllFixup> out;
  for (const OmfData &d : m.data) {
    if (d.segment != segdef) continue;
    for (const OmfFixup &f : d.fixups) {
      HllFixup h;
      // The offset within the segment, which decode_symbols() matches with positions in $$SYMBOLS.
      h.location = f.location;
      h.loc_type = f.loc_type;
      // The low two bits tell the kind: 0 is a segment and 2 an external. Methods 4 and 6 differ
      // from 0 and 2 only in having no displacement, so they are treated alike.
      unsigned kind = f.target_method & 3;
      if (kind == 0 && f.target_datum >= 1 && f.target_datum <= m.segdefs.size())
        h.target = m.segdefs[f.target_datum - 1].name;
      else if (kind == 2 && f.target_datum >= 1 && f.target_datum <= m.externs.size())
        h.target = "ext:" + m.externs[f.target_datum - 1].name;
      else
        h.target = "?";
      // Method 1 is a group. Any other frame becomes "?", which decode_symbols() then reports as
      // not being FLAT.
      if (f.frame_method == 1 && f.frame_datum >= 1 && f.frame_datum <= m.grpdefs.size())
        h.frame = m.grpdefs[f.frame_datum - 1].name;
      else
        h.frame = "?";
      out.push_back(h);
    }
  }
  return out;
}

}  // namespace

// Returns the first procedure of that name, or nullptr. The pointer leads into the procedures
// vector and is valid only as long as that is neither changed nor destroyed.
const HllProcedure *HllDecoded::procedure(const std::string &name) const {
  for (const HllProcedure &p : procedures)
    if (p.name == name) return &p;
  return nullptr;
}

std::string HllDecoded::listing() const {
  std::string s;
  for (const auto *part : {&types_listing, &symbols_listing, &lines_listing})
    for (const std::string &l : *part) s += l + "\n";
  return s;
}

// For tables without a module around them: line tables are not decoded, and the caller decides
// whether a missing fixup is a problem.
HllDecoded decode_hll_tables(std::span<const std::uint8_t> types, std::span<const std::uint8_t> symbols,
                             const std::vector<HllFixup> &fixups, bool check_fixups) {
  Decoder d;
  d.decode_types(types);
  d.decode_symbols(symbols, fixups, check_fixups);
  // out is a member of a local object, so without std::move it would be copied on return.
  return std::move(d.out);
}

HllDecoded decode_hll(const OmfModule &m) {
  Decoder d;
  unsigned tt = 0, sst = 0;
  // Segment numbers start at 1, which leaves 0 for "not found". If a name occurs twice, the later
  // segment is used.
  for (std::size_t i = 0; i < m.segdefs.size(); i++) {
    if (m.segdefs[i].name == "$$TYPES") tt = static_cast<unsigned>(i + 1);
    if (m.segdefs[i].name == "$$SYMBOLS") sst = static_cast<unsigned>(i + 1);
  }
  // Not fatal: an absent table is decoded as an empty one, and the line tables are still read.
  if (!tt || !sst) d.out.problems.push_back("no $$TYPES and $$SYMBOLS segments");
  std::vector<std::uint8_t> types = tt ? segment_contents(m, tt) : std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> symbols = sst ? segment_contents(m, sst) : std::vector<std::uint8_t>{};
  if (tt && m.segdefs[tt - 1].class_name != "DEBTYP") d.out.problems.push_back("$$TYPES is not of class DEBTYP");
  if (sst && m.segdefs[sst - 1].class_name != "DEBSYM") d.out.problems.push_back("$$SYMBOLS is not of class DEBSYM");
  std::vector<HllFixup> fixups = sst ? symbols_fixups(m, sst) : std::vector<HllFixup>{};
  d.decode_types(types);
  // Address fields without a fixup are reported only if the segment has fixups at all; with none,
  // the raw values are simply shown as "unfixed".
  d.decode_symbols(symbols, fixups, !fixups.empty());
  // A module without a debug style record is read as version 4.
  d.decode_lines(m, m.debug_style ? m.debug_style->version : 4);
  return std::move(d.out);
}

// Decodes the whole table for one name, because the type may refer to records anywhere in it.
// Problems found on the way are dropped.
std::string hll_type_name(std::span<const std::uint8_t> types, unsigned index) {
  Decoder d;
  d.decode_types(types);
  return d.type_name(static_cast<int>(index));
}

}  // namespace tarvok::test
