// The DWARF reader on hand-made sections: every attribute form decoded,
// relocations applied to each kind of field, and hostile input (truncated
// units, bad forms and codes, references outside their unit, loops, huge
// counts and depths) ending in a message that names section and offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "dwarf/dwarf.h"
#include "dwarf/dwarfdefs.h"

namespace tarvok::test {
namespace {

// Builds DWARF sections byte by byte and checks what the reader makes of them, for well-formed and
// for malformed data. The chained calls on Bytes append little-endian numbers, LEB128 numbers and
// strings; unit(), abbrev() and line_table() wrap such bytes in their headers. A test puts the
// results into Sections, whose input() hands views of them to the Dwarf constructor, so the
// Sections object must be filled first and outlive the reader. Failures arrive as Exit exceptions,
// which error_of() turns into text to compare. Many expected offsets are counted by hand from
// these layouts, so changing a helper's output shifts them.
struct Bytes {
  std::vector<std::uint8_t> v;
  // Keeps the low 8 bits of x. The other appenders end up here, or insert into v directly, and
  // return *this so that calls can be chained.
  Bytes &u8(unsigned x) {
    v.push_back(static_cast<std::uint8_t>(x));
    return *this;
  }
  // Low byte first, as i386 objects store it; u32 and u64 are built from this, so the byte order
  // is decided here.
  Bytes &u16(unsigned x) { return u8(x & 0xFF).u8(x >> 8 & 0xFF); }
  Bytes &u32(std::uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
  Bytes &u64(std::uint64_t x) { return u32(static_cast<std::uint32_t>(x)).u32(static_cast<std::uint32_t>(x >> 32)); }
  // Seven bits per byte, lowest first, with 0x80 set while more follow. 300 gives 0xAC 0x02. The
  // loop tests at the end so that zero still produces one byte.
  Bytes &uleb(std::uint64_t x) {
    do {
      std::uint8_t b = x & 0x7F;
      x >>= 7;
      u8(x ? b | 0x80 : b);
    } while (x);
    return *this;
  }
  // Relies on the right shift of a negative number keeping its sign, so x settles at 0 or -1.
  Bytes &sleb(std::int64_t x) {
    for (;;) {
      std::uint8_t b = x & 0x7F;
      x >>= 7;
      // The number may end once the bits left over merely repeat bit 0x40 of this byte, which a
      // decoder extends as the sign. -7 ends at once as 0x79; 64 has that bit set though it is
      // positive, so it needs a second byte: 0xC0 0x00.
      bool done = (x == 0 && !(b & 0x40)) || (x == -1 && (b & 0x40));
      u8(done ? b : b | 0x80);
      if (done) return *this;
    }
  }
  // Appends the closing NUL as well; a test that wants an unterminated string uses raw() instead.
  Bytes &str(std::string_view s) {
    for (char c : s) u8(static_cast<unsigned char>(c));
    return u8(0);
  }
  Bytes &raw(std::initializer_list<unsigned> xs) {
    for (unsigned x : xs) u8(x);
    return *this;
  }
  // b must be a different object, since a vector's insert may not take its source range from
  // itself.
  Bytes &append(const Bytes &b) {
    v.insert(v.end(), b.v.begin(), b.v.end());
    return *this;
  }
  std::size_t size() const { return v.size(); }
};

// A unit: the header of the given version around the DIE bytes.
Bytes unit(const Bytes &dies, unsigned version = 5, std::uint32_t abbrev_offset = 0, unsigned address_size = 4) {
  // h collects what the unit's length field counts, which leaves out the four bytes of the field
  // itself.
  Bytes h;
  // Version 5 puts a unit type and the address size before the abbreviation offset; version 4 has
  // the offset first and no type. The first DIE is therefore at offset 12 in a version 5 unit and
  // at 11 in a version 4 one, which the offsets in the tests build on.
  h.u16(version);
  if (version >= 5)
    h.u8(DW_UT_compile).u8(address_size).u32(abbrev_offset);
  else
    h.u32(abbrev_offset).u8(address_size);
  h.append(dies);
  Bytes u;
  // A version 5 unit with one DIE byte has 2 + 1 + 1 + 4 + 1 = 9 bytes in h, so the length says 9
  // and the unit takes 13.
  u.u32(static_cast<std::uint32_t>(h.size())).append(h);
  return u;
}

// An abbreviation: code, tag, children, (attribute, form) pairs.
struct AttrForm {
  unsigned name, form;
  // Written by abbrev() for DW_FORM_implicit_const and ignored for other forms.
  std::int64_t implicit = 0;
};
// The result ends with the pair (0, 0) that closes this one abbreviation, not the table. Callers
// append further abbreviations and then one u8(0) to close the table.
Bytes abbrev(unsigned code, unsigned tag, bool children, std::initializer_list<AttrForm> forms) {
  Bytes b;
  b.uleb(code).uleb(tag).u8(children);
  for (const AttrForm &s : forms) {
    b.uleb(s.name).uleb(s.form);
    // This form keeps its value in the abbreviation, right after the form code, and the DIE holds
    // no bytes for it.
    if (s.form == DW_FORM_implicit_const) b.sleb(s.implicit);
  }
  return b.u8(0).u8(0);
}

// Sections kept alive with the input made from them.
struct Sections {
  // Indexed by DwarfSect, as relocs is; a section left empty reaches the reader as an empty view.
  std::array<Bytes, DWARF_SECT_COUNT> bytes;
  std::array<std::vector<DwarfReloc>, DWARF_SECT_COUNT> relocs;
  // Mutable because input() is const and yet hands out a pointer to the budget that is not const.
  mutable std::optional<DebugBudget> budget;  // none: no budget
  Bytes &operator[](DwarfSect s) { return bytes[static_cast<std::size_t>(s)]; }
  std::vector<DwarfReloc> &rel(DwarfSect s) { return relocs[static_cast<std::size_t>(s)]; }
  // The views and the budget pointer refer to this object's own storage. Appending to a section or
  // destroying the object while a reader still uses the input would leave them dangling.
  DwarfInput input() const {
    DwarfInput in;
    for (std::size_t i = 0; i < DWARF_SECT_COUNT; i++) {
      in.sections[i].bytes = View(std::span<const std::uint8_t>(bytes[i].v), "Truncated");
      // Gives each debug section an index that a relocation can name as its target: 20 plus its
      // DwarfSect number. Tests pick targets such as 1, 3 or 5 to stand for code.
      in.sections[i].index = static_cast<std::int32_t>(20 + i);  // code sections are below 20
      in.sections[i].relocs = relocs[i];
    }
    if (budget) in.budget = &*budget;
    return in;
  }
};

// Runs fn and returns the message of the Exit it throws, or "(no error)" when it returns normally.
// An exception of another type passes through and fails the test.
std::string error_of(const std::function<void()> &fn) {
  try {
    fn();
  } catch (const Exit &e) {
    // A nonfatal check, so that the message is still returned; the ASSERT macros cannot be used in
    // a function that returns a value.
    EXPECT_EQ(e.status, 2);
    return e.message;
  }
  return "(no error)";
}

// ---- Every form ----

struct FormCase {
  const char *name;
  unsigned form;
  Bytes value;
  DwarfValue kind;
  // The expected number, with signed values sign-extended to 64 bits. Blocks and expressions carry
  // 0 here, which is not compared.
  std::uint64_t u;
  std::int64_t implicit = 0;
};

// Wraps each value in a unit with one DIE and one attribute, then checks the decoded kind, the
// field's offset and the number or byte range.
TEST(DwarfForms, EachFormDecodes) {
  // The udata bytes E5 8E 26 decode as 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. The flag case
  // stores 3 and expects 1, so any nonzero byte has to come out normalized.
  const FormCase cases[] = {
      {"data1", DW_FORM_data1, Bytes().u8(0xFE), DwarfValue::unsigned_constant, 0xFE},
      {"data2", DW_FORM_data2, Bytes().u16(0xBEEF), DwarfValue::unsigned_constant, 0xBEEF},
      {"data4", DW_FORM_data4, Bytes().u32(0xDEADBEEF), DwarfValue::unsigned_constant, 0xDEADBEEF},
      {"data8", DW_FORM_data8, Bytes().u64(0x0123456789ABCDEFull), DwarfValue::unsigned_constant, 0x0123456789ABCDEFull},
      {"udata", DW_FORM_udata, Bytes().raw({0xE5, 0x8E, 0x26}), DwarfValue::unsigned_constant, 624485},
      {"sdata", DW_FORM_sdata, Bytes().raw({0xC0, 0xBB, 0x78}), DwarfValue::signed_constant,
       static_cast<std::uint64_t>(-123456)},
      {"implicit_const", DW_FORM_implicit_const, Bytes(), DwarfValue::signed_constant, static_cast<std::uint64_t>(-7), -7},
      {"flag", DW_FORM_flag, Bytes().u8(3), DwarfValue::flag, 1},
      {"flag_present", DW_FORM_flag_present, Bytes(), DwarfValue::flag, 1},
      {"sec_offset", DW_FORM_sec_offset, Bytes().u32(0x44), DwarfValue::section_offset, 0x44},
      {"ref_sig8", DW_FORM_ref_sig8, Bytes().u64(0x1122334455667788ull), DwarfValue::signature, 0x1122334455667788ull},
      {"ref_sup4", DW_FORM_ref_sup4, Bytes().u32(9), DwarfValue::supplementary, 9},
      {"loclistx", DW_FORM_loclistx, Bytes().uleb(300), DwarfValue::loclist_index, 300},
      {"rnglistx", DW_FORM_rnglistx, Bytes().uleb(2), DwarfValue::rnglist_index, 2},
      {"indirect data2", DW_FORM_indirect, Bytes().uleb(DW_FORM_data2).u16(0x1234), DwarfValue::unsigned_constant, 0x1234},
      {"block1", DW_FORM_block1, Bytes().u8(2).raw({0xAA, 0xBB}), DwarfValue::block, 0},
      {"block2", DW_FORM_block2, Bytes().u16(1).raw({0xAA}), DwarfValue::block, 0},
      {"block4", DW_FORM_block4, Bytes().u32(1).raw({0xAA}), DwarfValue::block, 0},
      {"block", DW_FORM_block, Bytes().uleb(3).raw({1, 2, 3}), DwarfValue::block, 0},
      {"data16", DW_FORM_data16, Bytes().u64(1).u64(2), DwarfValue::block, 0},
      {"exprloc", DW_FORM_exprloc, Bytes().uleb(2).raw({DW_OP_fbreg, 0x6C}), DwarfValue::exprloc, 0},
  };
  for (const FormCase &c : cases) {
    SCOPED_TRACE(c.name);
    Sections s;
    // The attribute name stays the same in all cases, so the differing kinds must come from the
    // form alone.
    s[DwarfSect::abbrev] = abbrev(1, DW_TAG_compile_unit, false, {{DW_AT_byte_size, c.form, c.implicit}}).u8(0);
    Bytes die = Bytes().uleb(1).append(c.value);
    s[DwarfSect::info] = unit(die);
    Dwarf dw(s.input());
    ASSERT_EQ(dw.dies().size(), 1u);
    auto attrs = dw.attrs(dw.die(0));
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].kind, c.kind);
    // The unit header takes 12 bytes and the abbreviation code one. The offset holds also for the
    // indirect case, where the field starts with the form code, and for forms that take no bytes
    // at all.
    EXPECT_EQ(attrs[0].offset, 13u);  // just after the code
    if (c.kind == DwarfValue::block || c.kind == DwarfValue::exprloc) {
      std::size_t len = c.form == DW_FORM_data16 ? 16 : c.value.size() - (c.value.size() - dw.bytes(attrs[0].bytes()).size());
      EXPECT_EQ(dw.bytes(attrs[0].bytes()).size(), len);
      // The data is the last thing in the unit, so its range must end where the unit does. For
      // block1 the DIE is a code, a length byte and two data bytes, 4 in all, and the range has to
      // end at 16. A reader that counted the length prefix into the size would miss this.
      EXPECT_EQ(attrs[0].bytes().offset + attrs[0].bytes().size, die.size() + 12);
    } else {
      EXPECT_EQ(attrs[0].u, c.u);
    }
  }
}

// The descriptive attributes (source coordinates, DW_AT_sibling,
// DW_AT_external) are read past and left out on request (with an indirect
// form among them); the attributes around them, references included, come
// through whole.
TEST(DwarfForms, DescriptiveAttributesLeftOutOnRequest) {
  // Reads the same bytes twice, with everything kept and with the descriptive attributes dropped,
  // and compares names, references and DIE offsets.
  Sections s;
  s[DwarfSect::abbrev] = abbrev(1, DW_TAG_compile_unit, true, {{DW_AT_name, DW_FORM_string}})
                             .append(abbrev(2, DW_TAG_variable, false,
                                            {{0x3a /* decl_file */, DW_FORM_data1},
                                             {DW_AT_name, DW_FORM_string},
                                             {0x3b /* decl_line */, DW_FORM_indirect},
                                             {DW_AT_sibling, DW_FORM_ref4},
                                             {0x39 /* decl_column */, DW_FORM_udata},
                                             {DW_AT_type, DW_FORM_ref4},
                                             {DW_AT_external, DW_FORM_flag_present}}))
                             // gcc's run of fixed-size ones, passed over in one step.
                             .append(abbrev(3, DW_TAG_variable, false,
                                            {{0x3a, DW_FORM_data1},
                                             {0x3b, DW_FORM_data2},
                                             {0x39, DW_FORM_data1},
                                             {DW_AT_sibling, DW_FORM_ref4},
                                             {DW_AT_external, DW_FORM_flag_present},
                                             {0x27 /* prototyped */, DW_FORM_flag_present},
                                             {DW_AT_name, DW_FORM_string},
                                             {DW_AT_type, DW_FORM_ref4}}))
                             .u8(0);
  // The unit DIE at 12, the variables at 15 and 32; their sibling and type
  // references name the first.
  Bytes dies = Bytes().uleb(1).str("u").uleb(2).u8(1).str("v").uleb(DW_FORM_data2).u16(7).u32(15).uleb(300).u32(15);
  // The leading run takes 1 + 2 + 1 + 4 = 8 bytes, the two flags none, so the name "w" starts at
  // 32 + 1 + 8 = 41. A wrong skip length would spoil both the name and the type reference after
  // it.
  dies.uleb(3).u8(2).u16(0x1234).u8(9).u32(15).str("w").u32(15).u8(0);
  s[DwarfSect::info] = unit(dies);
  for (bool drop : {false, true}) {
    DwarfInput in = s.input();
    // Set before the reader is built, because the constructor takes the input with its options.
    in.drop_descriptive = drop;
    Dwarf dw(in);
    ASSERT_EQ(dw.dies().size(), 3u);
    const DwarfDie &v = dw.die(1), &w = dw.die(2);
    std::vector<unsigned> names, w_names;
    for (const DwarfAttr &a : dw.attrs(v)) names.push_back(a.name);
    for (const DwarfAttr &a : dw.attrs(w)) w_names.push_back(a.name);
    // The expected names stand in abbreviation order. Both variables keep the same two, although
    // they place them differently among the dropped ones.
    const std::vector<unsigned> kept = {DW_AT_name, DW_AT_type},
                                all = {0x3a, DW_AT_name, 0x3b, DW_AT_sibling, 0x39, DW_AT_type, DW_AT_external},
                                w_all = {0x3a, 0x3b, 0x39, DW_AT_sibling, DW_AT_external, 0x27,
                                         DW_AT_name, DW_AT_type};
    EXPECT_EQ(names, drop ? kept : all);
    EXPECT_EQ(w_names, drop ? kept : w_all);
    EXPECT_EQ(dw.name(v), "v");
    EXPECT_EQ(dw.ref(v, DW_AT_type), 1u);
    // A dropped attribute must also be absent from lookups by name, not just from the list.
    EXPECT_EQ(dw.attr(v, 0x3b) == nullptr, drop);
    // The second variable is found at 32 only if all 17 bytes of the first were consumed,
    // including the indirect line number and the two-byte column 300.
    EXPECT_EQ(w.offset, 32u);
    EXPECT_EQ(dw.name(w), "w");
    EXPECT_EQ(dw.ref(w, DW_AT_type), 1u);
    // With dropping on there is no such attribute, and the lookup would give a null pointer to
    // dereference.
    if (!drop) {
      EXPECT_EQ(dw.attr(w, 0x3b)->u, 0x1234u);
    }
  }
}

// Strings and addresses through every route: inline, .debug_str,
// .debug_line_str, the string offsets table (strx, strx1-4) and the address
// table (addrx, addrx1-4), with the bases from the unit DIE.
TEST(DwarfForms, IndexedStringsAndAddresses) {
  Sections s;
  // "zero" starts at offset 0 and "one" at 5, past the NUL; the offsets table below refers to
  // these two positions.
  s[DwarfSect::str] = Bytes().str("zero").str("one");
  s[DwarfSect::line_str] = Bytes().str("").str("line");
  // The length 12 counts version, padding and two entries of 4 bytes. Entries begin after the
  // 8-byte header, which is why the unit DIE gives 8 as the base.
  s[DwarfSect::str_offsets] = Bytes().u32(12).u16(5).u16(0).u32(0).u32(5);  // header, then entries 0 and 1
  // Same shape as the string offsets: an 8-byte header, then entries at 8 and 12. Only the entry
  // at 12 is relocated below, so entry 0 stays absolute.
  s[DwarfSect::addr] = Bytes().u32(12).u16(5).u8(4).u8(0).u32(0x100).u32(0x200);
  s.rel(DwarfSect::addr).push_back({12, 3, 0x10});  // entry 1 in section 3: 0x10 + 0x200
  // The producer uses a string index before the DIE has named the string offsets base. The reader
  // has to know the base before it resolves that index, whatever the order of attributes.
  s[DwarfSect::abbrev] = abbrev(1, DW_TAG_compile_unit, true,
                                {{DW_AT_producer, DW_FORM_strx1},
                                 {DW_AT_str_offsets_base, DW_FORM_sec_offset},
                                 {DW_AT_addr_base, DW_FORM_sec_offset},
                                 {DW_AT_low_pc, DW_FORM_addrx}})
                             .append(abbrev(2, DW_TAG_variable, false,
                                            {{DW_AT_name, DW_FORM_strx},
                                             {0x2001, DW_FORM_strx2},
                                             {0x2002, DW_FORM_strx3},
                                             {0x2003, DW_FORM_strx4},
                                             {0x2004, DW_FORM_strp},
                                             {0x2005, DW_FORM_line_strp},
                                             {0x2006, DW_FORM_string},
                                             {0x2007, DW_FORM_addrx1},
                                             {0x2008, DW_FORM_addrx2},
                                             {0x2009, DW_FORM_addrx3},
                                             {0x200a, DW_FORM_addrx4},
                                             {0x200b, DW_FORM_addr}}))
                             .u8(0);
  Bytes dies;
  // Producer is string index 1, both bases are 8, and low_pc is address index 0.
  dies.uleb(1).u8(1).u32(8).u32(8).uleb(0);
  // String indices 0, 1, 1, 0 in growing widths, the three-byte one spelled out low byte first;
  // then direct offsets 5 into .debug_str and 1 into .debug_line_str, and an inline string.
  dies.uleb(2).uleb(0).u16(1).raw({1, 0, 0}).u32(0).u32(5).u32(1).str("inline");
  // Address indices 1, 0, 1, 0 in widths of 1 to 4 bytes, then an address stored in place, whose
  // 0xCAFE becomes the addend of its relocation.
  dies.u8(1).u16(0).raw({1, 0, 0}).u32(0).u32(0xCAFE);
  dies.u8(0);
  s[DwarfSect::info] = unit(dies);
  // The DW_FORM_addr field (the last 4 bytes before the closing 0) relocated against section 2.
  s.rel(DwarfSect::info).push_back({static_cast<std::uint32_t>(s[DwarfSect::info].size() - 5), 2, 0x1000});
  Dwarf dw(s.input());
  ASSERT_EQ(dw.dies().size(), 2u);
  EXPECT_EQ(dw.attrs(dw.die(0))[0].str(), "one");
  // Entry 0 has no relocation, so the address belongs to no section and comes out as DWARF_ABS.
  EXPECT_EQ(dw.unit_of(dw.die(0)).low_pc, (DwarfAddr{DWARF_ABS, 0x100}));
  auto a = dw.attrs(dw.die(1));
  std::vector<std::string_view> strs;
  // The first seven attributes are strings; those from index 7 on are addresses and are checked
  // one by one.
  for (int i = 0; i < 7; i++) strs.push_back(a[i].str());
  EXPECT_EQ(strs, (std::vector<std::string_view>{"zero", "one", "one", "zero", "one", "line", "inline"}));
  EXPECT_EQ(dw.name(dw.die(1)), "zero");
  EXPECT_EQ(a[7].addr(), (DwarfAddr{3, 0x210}));
  EXPECT_EQ(a[8].addr(), (DwarfAddr{DWARF_ABS, 0x100}));
  EXPECT_EQ(a[9].addr(), (DwarfAddr{3, 0x210}));
  EXPECT_EQ(a[10].addr(), (DwarfAddr{DWARF_ABS, 0x100}));
  // The symbol's value 0x1000 and the stored 0xCAFE are added, in the relocation's section 2.
  EXPECT_EQ(a[11].addr(), (DwarfAddr{2, 0x1000 + 0xCAFE}));
}

// Relocations in each kind of field: addresses come out as (section,
// offset) with the stored addend added; offsets into debug sections (unit
// header, strp, sec_offset, ref_addr) relocated against those sections'
// own symbols come out as plain offsets; a data4 relocated against code is
// an address.
TEST(DwarfRelocations, AppliedToEachKindOfField) {
  Sections s;
  // "pad" and its NUL take four bytes, so "name" is at offset 4 and a strp whose relocation was
  // ignored would read "pad".
  s[DwarfSect::str] = Bytes().str("pad").str("name");
  // Four zero bytes push the table to offset 4. The unit header stores 0, so the table is found
  // only when the header's relocation is applied.
  s[DwarfSect::abbrev] = Bytes().raw({0, 0, 0, 0}).append(abbrev(1, DW_TAG_compile_unit, true,
                                                                 {{DW_AT_name, DW_FORM_strp},
                                                                  {DW_AT_low_pc, DW_FORM_addr},
                                                                  {DW_AT_high_pc, DW_FORM_data4},
                                                                  {DW_AT_stmt_list, DW_FORM_sec_offset},
                                                                  {DW_AT_sibling, DW_FORM_ref_addr}}))
                             .append(abbrev(2, DW_TAG_base_type, false, {}))
                             .u8(0);
  Bytes dies;
  // These are the stored addends. In a version 4 unit the code is at 11 and the five fields at 12,
  // 16, 20, 24 and 28, which puts the base type DIE at 32.
  dies.uleb(1).u32(0).u32(0).u32(0x20).u32(0x30).u32(0).uleb(2).u8(0);
  s[DwarfSect::info] = unit(dies, 4, 0);
  // Must agree with the index that Sections::input() assigns, 20 plus the section's number.
  const std::int32_t STR = 20 + static_cast<int>(DwarfSect::str), ABBREV = 20 + static_cast<int>(DwarfSect::abbrev),
                     LINE = 20 + static_cast<int>(DwarfSect::line), INFO = 20 + static_cast<int>(DwarfSect::info);
  auto &r = s.rel(DwarfSect::info);
  r.push_back({6, ABBREV, 4});        // abbreviation offset: section symbol + 4
  r.push_back({12, STR, 4});          // strp: the second string
  r.push_back({16, 5, 0x40});         // low_pc: section 5, symbol at 0x40
  r.push_back({20, 5, 0x40});         // high_pc as data4 relocated against code
  r.push_back({24, LINE, 0x10});      // stmt_list: 0x10 + 0x30
  r.push_back({28, INFO, 32});        // ref_addr: the base type DIE
  // A first construction inside error_of() reports a failure with the reader's message, before the
  // construction below could throw out of the test.
  std::string msg = error_of([&] { Dwarf probe(s.input()); });
  ASSERT_EQ(msg, "(no error)");
  Dwarf dw(s.input());
  const DwarfUnit &u = dw.units()[0];
  EXPECT_EQ(u.abbrev_offset, 4u);
  auto a = dw.attrs(dw.die(0));
  EXPECT_EQ(a[0].str(), "name");
  EXPECT_EQ(a[1].addr(), (DwarfAddr{5, 0x40}));
  // DW_FORM_data4 alone would give a constant; the relocation against a code section makes it an
  // address.
  EXPECT_EQ(a[2].kind, DwarfValue::address);
  // The symbol at 0x40 plus the stored 0x20.
  EXPECT_EQ(a[2].addr(), (DwarfAddr{5, 0x60}));
  EXPECT_EQ(a[3].kind, DwarfValue::section_offset);
  // The symbol value 0x10 plus the stored 0x30, a plain offset since the target is a debug
  // section.
  EXPECT_EQ(a[3].u, 0x40u);
  EXPECT_EQ(a[4].kind, DwarfValue::reference);
  // The reference resolves to offset 32, the second DIE, and comes out as that DIE's index.
  EXPECT_EQ(a[4].die(), 1u);
  EXPECT_EQ(u.low_pc, (DwarfAddr{5, 0x40}));
}

// ---- Hostile input ----

struct HostileCase {
  const char *name;
  // Fills a fresh Sections; it runs once for each pass of the test, so it must not depend on state
  // left by an earlier run.
  std::function<void(Sections &)> make;
  const char *message;  // the whole message; "..." for an offset left open
  std::function<void(const Dwarf &)> then = nullptr;  // what is read after the constructor
};

// A unit DIE of code 1 with the given attributes, and children when asked.
Bytes cu_abbrev(std::initializer_list<AttrForm> forms, bool children = false) {
  return abbrev(1, DW_TAG_compile_unit, children, forms);
}

// Requests every line table, then the range and location lists in DIE order, decoding each
// location's expression. The results are dropped, since what counts is the error raised on the
// way.
void read_all_lists(const Dwarf &dw) {
  for (const DwarfUnit &u : dw.units()) dw.line_table(u);
  for (const DwarfDie &d : dw.dies())
    for (const DwarfAttr &a : dw.attrs(d)) {
      if (a.name == DW_AT_ranges) dw.ranges(dw.unit_of(d), a);
      if (a.name == DW_AT_location)
        for (const DwarfLocation &l : dw.locations(dw.unit_of(d), a)) dw.decode(dw.unit_of(d), l.expr);
    }
}

// A v5 line table with the given header fields after header_length, and program.
Bytes line_table(const Bytes &fields, const Bytes &program, unsigned version = 5) {
  // body is what the table's length field counts, again without the four bytes of the field.
  Bytes body;
  body.u16(version);
  // Version 5 adds the address size and the segment selector size here. This puts header_length at
  // offset 8 instead of 6, and the fields after it at 12 instead of 10.
  if (version >= 5) body.u8(4).u8(0);
  // header_length counts the bytes up to the program, which is exactly the size of fields.
  body.u32(static_cast<std::uint32_t>(fields.size())).append(fields).append(program);
  return Bytes().u32(static_cast<std::uint32_t>(body.size())).append(body);
}
// min_inst 1, max_ops 1, default_is_stmt 1, line_base -5, line_range, opcode_base 13 and the standard lengths.
Bytes line_params(unsigned line_range = 14) {
  // 0xFB is -5 as a signed byte, and an opcode_base of 13 calls for 12 operand counts. The whole
  // takes 18 bytes, so in a version 5 table the directory format begins at 12 + 18 = 30.
  return Bytes().u8(1).u8(1).u8(1).u8(0xFB).u8(line_range).u8(13).raw({0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1});
}

// The unit's one attribute points at offset 0 of .debug_line, where the table is placed.
void with_stmt_list(Sections &s, const Bytes &table) {
  s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_stmt_list, DW_FORM_sec_offset}}).u8(0);
  s[DwarfSect::info] = unit(Bytes().uleb(1).u32(0));
  s[DwarfSect::line] = table;
}

// Each entry breaks one thing and states the exact message, offset included. With unit() at
// version 5 and a one-byte code, the first DIE is at 0xc and its first attribute at 0xd, which
// explains most offsets below. Adding a byte to a case means recounting its offset.
const HostileCase HOSTILE[] = {
    {"truncated unit header", [](Sections &s) { s[DwarfSect::info] = Bytes().u32(0x10).u16(5); },
     "DWARF .debug_info offset 0x4: length 0x10 runs past the end of the section"},
    {"unit header cut inside the unit", [](Sections &s) { s[DwarfSect::info] = Bytes().u32(3).u16(5).u8(1); },
     "DWARF .debug_info offset 0x7: address size runs past the end (0 bytes left)"},
    {"64-bit DWARF", [](Sections &s) { s[DwarfSect::info] = Bytes().u32(0xFFFFFFFF).u64(20); },
     "DWARF .debug_info offset 0x0: 64-bit DWARF is not supported"},
    {"version 6", [](Sections &s) { s[DwarfSect::info] = unit(Bytes().u8(0), 6); },
     "DWARF .debug_info offset 0x4: DWARF version 6 is not supported"},
    {"8-byte addresses",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({}).u8(0);
       // The message names the start of the unit rather than the size byte at offset 7.
       s[DwarfSect::info] = unit(Bytes().u8(1), 5, 0, 8);
     },
     "DWARF .debug_info offset 0x0: address size 8, not 4"},
    {"unknown unit type",
     [](Sections &s) { s[DwarfSect::info] = Bytes().u32(8).u16(5).u8(9).u8(4).u32(0); },
     "DWARF .debug_info offset 0x6: unknown unit type 0x9"},
    {"abbreviation offset outside .debug_abbrev",
     [](Sections &s) {
       // An abbreviation without attributes takes five bytes and the closing zero a sixth, hence
       // the size 0x6 in the message.
       s[DwarfSect::abbrev] = cu_abbrev({}).u8(0);
       s[DwarfSect::info] = unit(Bytes().u8(1), 4, 0x100);
     },
     "DWARF .debug_abbrev offset 0x100: abbreviation table outside the section (size 0x6)"},
    {"unknown abbreviation code",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(7));
     },
     "DWARF .debug_info offset 0xc: unknown abbreviation code 7 (table at .debug_abbrev offset 0x0)"},
    {"abbreviation code defined twice",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({}).append(cu_abbrev({})).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1));
     },
     "DWARF .debug_abbrev offset 0x0: abbreviation code 1 defined twice"},
    {"sparse abbreviation code defined twice",
     [](Sections &s) {
       // The repeated code is 2^30, too large to serve as an index into a plain array, and another
       // code stands between its two definitions, so comparing neighbours would not reveal the
       // repeat.
       s[DwarfSect::abbrev] = cu_abbrev({})
                                  .append(abbrev(1u << 30, DW_TAG_variable, false, {}))
                                  .append(abbrev(7, DW_TAG_variable, false, {}))
                                  .append(abbrev(1u << 30, DW_TAG_variable, false, {}))
                                  .u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1));
     },
     "DWARF .debug_abbrev offset 0x0: abbreviation code 1073741824 defined twice"},
    {"tables past the budget",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({}, true).append(abbrev(2, DW_TAG_base_type, false, {})).u8(0);
       Bytes dies = Bytes().uleb(1);
       // A thousand DIEs of one byte each: small in the file, but less than ten bytes of budget
       // for each of them once tabulated.
       for (int k = 0; k < 1000; k++) dies.uleb(2);
       s[DwarfSect::info] = unit(dies.u8(0));
       s.budget = DebugBudget(10000);
     },
     "DWARF .debug_info offset 0x...: its tables would take more than the 10000 bytes that the debugging "
     "information of this object may take"},
    {"abbreviation table without its end",
     [](Sections &s) {
       // Code, tag, children flag and attribute name fill offsets 0 to 3, so the missing form is
       // reported at 4.
       s[DwarfSect::abbrev] = Bytes().uleb(1).uleb(DW_TAG_compile_unit).u8(0).uleb(DW_AT_name);
       s[DwarfSect::info] = unit(Bytes().uleb(1));
     },
     "DWARF .debug_abbrev offset 0x4: attribute form runs past the end (0 bytes left)"},
    {"unknown form",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_name, 0x55}}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1).u8(0));
     },
     "DWARF .debug_info offset 0xd: unknown attribute form 0x55"},
    {"indirect naming indirect",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_name, DW_FORM_indirect}}).u8(0);
       // Reported at 0xd, where the field starts; the next case is reported at 0xe, after the
       // one-byte form code has been read.
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(DW_FORM_indirect).uleb(DW_FORM_data1).u8(0));
     },
     "DWARF .debug_info offset 0xd: DW_FORM_indirect names DW_FORM_indirect"},
    {"indirect naming implicit_const",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_name, DW_FORM_indirect}}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(DW_FORM_implicit_const));
     },
     "DWARF .debug_info offset 0xe: DW_FORM_indirect names DW_FORM_implicit_const"},
    {"LEB128 without end",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_byte_size, DW_FORM_udata}}).u8(0);
       Bytes d = Bytes().uleb(1);
       // Twenty continuation bytes exceed the limit of 16. The zero added afterwards ends the
       // number within the unit, so it is its length that is refused and not a missing end.
       for (int i = 0; i < 20; i++) d.u8(0x80);
       s[DwarfSect::info] = unit(d.u8(0));
     },
     "DWARF .debug_info offset 0xd: constant: LEB128 number longer than 16 bytes"},
    {"block longer than the unit",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_location, DW_FORM_exprloc}}).u8(0);
       // The length needs four LEB128 bytes, at 13 to 16, so the data starts at 0x11 with a single
       // byte left.
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(0xFFFFFFF).u8(DW_OP_lit0));
     },
     "DWARF .debug_info offset 0x11: block runs past the end (1 bytes left)"},
    {"string without its NUL in the unit",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_name, DW_FORM_string}}).u8(0);
       // The following unit contains zero bytes. A search for the NUL that ran on past its own
       // unit would find one there and take the string as valid.
       s[DwarfSect::info] = unit(Bytes().uleb(1).raw({'a', 'b'})).append(unit(Bytes().u8(0)));
     },
     "DWARF .debug_info offset 0xd: string without its NUL"},
    {"strp outside .debug_str",
     [](Sections &s) {
       s[DwarfSect::str] = Bytes().str("x");
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_name, DW_FORM_strp}}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1).u32(0x99));
     },
     "DWARF .debug_info offset 0xd: string offset 0x99 outside .debug_str (size 0x2)"},
    {"string without its NUL in .debug_str",
     [](Sections &s) {
       s[DwarfSect::str] = Bytes().raw({'a', 'b'});
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_name, DW_FORM_strp}}).u8(0);
       // Offset 1 lies inside the section, so the bounds check passes and the missing NUL is what
       // gets reported.
       s[DwarfSect::info] = unit(Bytes().uleb(1).u32(1));
     },
     "DWARF .debug_str offset 0x1: string without its NUL"},
    {"strx without a string offsets table",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_name, DW_FORM_strx}}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(0));
     },
     "DWARF .debug_info offset 0xd: string index 0 outside .debug_str_offsets"},
    {"addrx past the address table",
     [](Sections &s) {
       s[DwarfSect::addr] = Bytes().u32(8).u16(5).u8(4).u8(0).u32(0);
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_low_pc, DW_FORM_addrx}}).u8(0);
       // The index times 4 is 2^32, which wraps to 0 in 32 bits; a bounds check computed in that
       // width would accept it and read entry 0.
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(0x40000000));
     },
     "DWARF .debug_info offset 0xd: address index 1073741824 outside .debug_addr"},
    {"reference outside its unit",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_type, DW_FORM_ref4}}).u8(0);
       // The unit ends at 12 + 1 + 4 = 0x11, the upper limit quoted in the message.
       s[DwarfSect::info] = unit(Bytes().uleb(1).u32(0x50));
     },
     "DWARF .debug_info offset 0xd: reference 0x50 outside its unit (0x0-0x11)"},
    {"reference into the middle of a DIE",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_type, DW_FORM_ref1}}).u8(0);
       // Offset 13 is within the unit but is the reference's own byte; the only DIE starts at 12.
       s[DwarfSect::info] = unit(Bytes().uleb(1).u8(13));
     },
     "DWARF .debug_info offset 0xd: reference to 0xd, where no DIE of the unit starts"},
    {"ref_addr naming no DIE",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_type, DW_FORM_ref_addr}}).u8(0);
       // Offset 7 falls in the unit header, before the first DIE.
       s[DwarfSect::info] = unit(Bytes().uleb(1).u32(0x7));
     },
     "DWARF .debug_info offset 0xd: DW_FORM_ref_addr 0x7 names no DIE"},
    {"a second DIE at the top level",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({}).u8(0);
       // The first DIE has no children, so the second code can only be a sibling of the unit DIE.
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(1));
     },
     "DWARF .debug_info offset 0xd: a second DIE at the top level of the unit"},
    {"unit without DIEs", [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({}).u8(0);
       s[DwarfSect::info] = unit(Bytes().u8(0));
     },
     "DWARF .debug_info offset 0x0: unit without DIEs"},
    {"DIEs nested 1000 deep",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({}, true).u8(0);
       Bytes d;
       // One byte per DIE, so 0x3f3 is 12 + 999, the thousandth one. It too is marked as having
       // children.
       for (int i = 0; i < 1000; i++) d.uleb(1);
       s[DwarfSect::info] = unit(d);
     },
     "DWARF .debug_info offset 0x3f3: DIEs nested deeper than 1000"},
    {"attributes without data by the thousand",
     [](Sections &s) {
       Bytes a = abbrev(3, DW_TAG_compile_unit, true, {});
       a.uleb(2).uleb(DW_TAG_variable).u8(0);
       // Each DIE of this abbreviation takes one byte in .debug_info and yet has 3000 attributes,
       // so the section's size puts no useful bound on the work. The first such DIE, at 0xd, is
       // accepted and the second is refused.
       for (int i = 0; i < 3000; i++) a.uleb(DW_AT_external).uleb(DW_FORM_flag_present);
       s[DwarfSect::abbrev] = a.u8(0).u8(0).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(3).uleb(2).uleb(2).uleb(2).u8(0));
     },
     "DWARF .debug_info offset 0xe: too many attributes without data"},
    {"overlapping abbreviation tables",
     [](Sections &s) {
       // 2000 abbreviations; each unit starts its table one abbreviation further on.
       Bytes a;
       std::vector<std::uint32_t> starts;
       for (unsigned i = 1; i <= 2000; i++) {
         starts.push_back(static_cast<std::uint32_t>(a.size()));
         a.append(abbrev(i, DW_TAG_base_type, false, {}));
       }
       s[DwarfSect::abbrev] = a.u8(0);
       Bytes info;
       // Code 2000 is the last in every one of these tables, so table j holds 2000 - j
       // abbreviations. Reading all 200 would mean 380100 abbreviations out of a section that has
       // 2000.
       for (unsigned j = 0; j < 200; j++) info.append(unit(Bytes().uleb(2000), 4, starts[j]));
       s[DwarfSect::info] = info;
     },
     "DWARF .debug_abbrev offset 0x...: abbreviation tables overlap too much"},
    {"relocation outside its section",
     [](Sections &s) { s.rel(DwarfSect::str).push_back({2, 1, 0}); },
     "DWARF .debug_str offset 0x2: relocation outside the section (size 0x0)"},
    {"relocations that overlap",
     [](Sections &s) {
       s[DwarfSect::str] = Bytes().u64(0);
       s.rel(DwarfSect::str).push_back({0, 1, 0});
       // The first relocation covers bytes 0 to 3, so one at 2 would patch half of the same field.
       s.rel(DwarfSect::str).push_back({2, 1, 0});
     },
     "DWARF .debug_str offset 0x2: relocation overlaps the one at 0x0"},
    {"string offset relocated against code",
     [](Sections &s) {
       s[DwarfSect::str] = Bytes().str("x");
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_name, DW_FORM_strp}}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1).u32(0));
       // Offset 13 is the strp field, and section 1 is below 20, so it is none of the debug
       // sections.
       s.rel(DwarfSect::info).push_back({13, 1, 0});
     },
     "DWARF .debug_info offset 0xd: an offset into a debug section is relocated against section 1"},
    // Line tables.
    {"line table outside .debug_line", [](Sections &s) { with_stmt_list(s, Bytes()); },
     "DWARF .debug_line offset 0x0: line table outside the section (size 0x0)", read_all_lists},
    {"line_range 0",
     [](Sections &s) { with_stmt_list(s, line_table(line_params(0), Bytes())); },
     "DWARF .debug_line offset 0x10: line_range is 0", read_all_lists},
    {"header length past the table",
     [](Sections &s) {
       Bytes t = line_table(line_params(), Bytes());
       // Byte 8 is the low byte of header_length in a version 5 table.
       t.v[8] = 0xFF;
       with_stmt_list(s, t);
     },
     "DWARF .debug_line offset 0x8: header length 0xff runs past the table", read_all_lists},
    {"file count larger than the table",
     [](Sections &s) {
       Bytes f = line_params().u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_string).uleb(1).str("/d");
       // The count needs 40 bits, so cutting it to 32 before the check would change the number
       // reported. It stands at 0x28: 30 for the directory format, 7 bytes of directories and 3 of
       // file format.
       f.u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_string).uleb(0xFFFFFFFFFFull).str("a.c");
       with_stmt_list(s, line_table(f, Bytes()));
     },
     "DWARF .debug_line offset 0x28: file names: count 1099511627775 larger than the table", read_all_lists},
    {"file entries without fields",
     [](Sections &s) {
       Bytes f = line_params().u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_string).uleb(1).str("/d");
       // Entries without fields take no bytes, so comparing the count with the table's size cannot
       // limit it, and it needs a check of its own.
       f.u8(0).uleb(1000000);
       with_stmt_list(s, line_table(f, Bytes()));
     },
     "DWARF .debug_line offset 0x26: file names: 1000000 entries without fields", read_all_lists},
    {"set_address of 8 bytes",
     [](Sections &s) {
       Bytes f = line_params().u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_string).uleb(1).str("/d");
       f.u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_string).uleb(1).str("a.c");
       // The length 9 covers the opcode and its 8 operand bytes, where a 4-byte address is
       // expected. The message names the start of the extended opcode, at 0x2d.
       with_stmt_list(s, line_table(f, Bytes().u8(0).uleb(9).u8(DW_LNE_set_address).u64(0)));
     },
     "DWARF .debug_line offset 0x2d: DW_LNE_set_address with 8 bytes", read_all_lists},
    {"extended opcode longer than the table",
     [](Sections &s) {
       // In version 4 the two zeros are an empty directory list and an empty file list. The
       // program then starts at 10 + 18 + 2 = 30, and the opcode whose length claims 50 bytes is
       // at 0x20.
       Bytes f = line_params().raw({0, 0});
       with_stmt_list(s, line_table(f, Bytes().u8(0).uleb(50).u8(DW_LNE_end_sequence), 4));
     },
     "DWARF .debug_line offset 0x20: extended opcode runs past the end (1 bytes left)", read_all_lists},
    {"file path longer than 4096 bytes",
     [](Sections &s) {
       Bytes f = line_params().u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_string).uleb(1).str(std::string(4000, 'd'));
       f.u8(2).uleb(DW_LNCT_path).uleb(DW_FORM_string).uleb(DW_LNCT_directory_index).uleb(DW_FORM_udata);
       // Both files are in directory 0. The first path has 4000 + 1 + 7 = 4008 characters and
       // fits; the second has 4000 + 1 + 97 = 4098 and goes over the limit by two.
       f.uleb(2).str("short.c").uleb(0).str(std::string(97, 'f')).uleb(0);
       with_stmt_list(s, line_table(f, Bytes()));
     },
     "DWARF .debug_line offset 0x0: path of file 1 longer than 4096 bytes",
     [](const Dwarf &dw) {
       const DwarfLineTable *t = dw.line_table(dw.units()[0]);
       // The path under the limit must come back whole; the call after it raises the expected
       // error.
       EXPECT_EQ(t->path(0), std::string(4000, 'd') + "/short.c");
       t->path(1);
     }},
    // Range and location lists.
    {"range list without its end",
     [](Sections &s) {
       // One full pair, then half of another: the entry at offset 8 has 4 of its 8 bytes.
       s[DwarfSect::ranges] = Bytes().u32(1).u32(2).u32(3);
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_ranges, DW_FORM_sec_offset}}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1).u32(0), 4);
     },
     "DWARF .debug_ranges offset 0x8: range list entry runs past the end (4 bytes left)", read_all_lists},
    {"unknown range list entry",
     [](Sections &s) {
       // The header takes 12 bytes, so the entry code 0x20 is at 0xc, the offset that the unit's
       // DW_AT_ranges gives.
       s[DwarfSect::rnglists] = Bytes().u32(8).u16(5).u8(4).u8(0).u32(0).u8(0x20);
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_ranges, DW_FORM_sec_offset}}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1).u32(12));
     },
     "DWARF .debug_rnglists offset 0xc: unknown range list entry 0x20", read_all_lists},
    {"loclistx past the offsets table",
     [](Sections &s) {
       // The last header field, the number of offsets, is 0, so no list index can be valid.
       s[DwarfSect::loclists] = Bytes().u32(8).u16(5).u8(4).u8(0).u32(0);
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_location, DW_FORM_loclistx}}).u8(0);
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(5));
     },
     "DWARF .debug_info offset 0xd: list index 5 outside .debug_loclists", read_all_lists},
    {"location expression cut in its operand",
     [](Sections &s) {
       s[DwarfSect::abbrev] = cu_abbrev({{DW_AT_location, DW_FORM_exprloc}}).u8(0);
       // The length is at 13, the operation at 14 and its operand at 15, where two bytes remain of
       // the four that an address needs.
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(3).raw({DW_OP_addr, 0, 0}));
     },
     "DWARF .debug_info offset 0xf: address runs past the end (2 bytes left)", read_all_lists},
    {"one long range list named by many DIEs",
     [](Sections &s) {
       Bytes r;
       // The pairs run from (0, 1) upward, so none is the (0, 0) that ends a list, and all 1000
       // are read each time.
       for (int i = 0; i < 1000; i++) r.u32(i).u32(i + 1);
       s[DwarfSect::ranges] = r.u32(0).u32(0);
       s[DwarfSect::abbrev] =
           cu_abbrev({}, true).append(abbrev(2, DW_TAG_lexical_block, false, {{DW_AT_ranges, DW_FORM_sec_offset}})).u8(0);
       Bytes d = Bytes().uleb(1);
       // A hundred DIEs name the same list of 8008 bytes, about 800000 bytes of reading in all.
       // The limit on rereading cuts this off, at an offset that the expected message leaves open.
       for (int i = 0; i < 100; i++) d.uleb(2).u32(0);
       s[DwarfSect::info] = unit(d.u8(0), 4);
     },
     "DWARF .debug_ranges offset 0x...: read more than 8 times over (lists or tables that overlap?)", read_all_lists},
    // Reference chains.
    {"DW_AT_type chain that loops",
     [](Sections &s) {
       s[DwarfSect::abbrev] =
           cu_abbrev({}, true).append(abbrev(2, DW_TAG_typedef, false, {{DW_AT_type, DW_FORM_ref4}})).u8(0);
       // The typedef at 13 names the one at 18, and that one names 13 again. Following the type
       // from DIE 1 goes round until the limit of 256, and the error names the DIE it started
       // from.
       s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(2).u32(18).uleb(2).u32(13).u8(0));
     },
     "DWARF .debug_info offset 0xd: chain of attribute 0x49 longer than 256 DIEs (a loop?)",
     [](const Dwarf &dw) { dw.follow(1, DW_AT_type); }},
};

TEST(DwarfHostile, EndsInAClearError) {
  // Also as the converter reads: with the descriptive attributes left out,
  // runs of them passed over undecoded.
  for (bool drop : {false, true}) {
    for (const HostileCase &c : HOSTILE) {
      SCOPED_TRACE(std::string(c.name) + (drop ? " (descriptive attributes left out)" : ""));
      Sections s;
      c.make(s);
      // Construction and later reading share one error_of(), since a case may fail in either; a
      // case without a then step has to fail in the constructor.
      std::string msg = error_of([&] {
        DwarfInput in = s.input();
        in.drop_descriptive = drop;
        Dwarf dw(in);
        if (c.then) c.then(dw);
      });
      // "..." stands for an offset that depends on how far the reader got.
      std::string want = c.message;
      std::size_t dots = want.find("...");
      if (dots == std::string::npos) {
        EXPECT_EQ(msg, want);
      } else {
        std::string head = want.substr(0, dots), tail = want.substr(dots + 3);
        // The length check comes first so that head and tail cannot match the same characters, and
        // so that the subtraction below cannot wrap around.
        EXPECT_TRUE(msg.size() >= head.size() + tail.size() && msg.compare(0, head.size(), head) == 0 &&
                    msg.compare(msg.size() - tail.size(), tail.size(), tail) == 0)
            << msg;
      }
    }
  }
}

// A chain that does end is followed to its end, and a stop condition ends it
// early; an unknown operation ends the decoding without an error.
TEST(DwarfHostile, ChainsAndUnknownOperations) {
  Sections s;
  s[DwarfSect::abbrev] = cu_abbrev({}, true)
                             .append(abbrev(2, DW_TAG_typedef, false, {{DW_AT_type, DW_FORM_ref4}}))
                             .append(abbrev(3, DW_TAG_base_type, false, {{DW_AT_location, DW_FORM_exprloc}}))
                             .u8(0);
  // 12: typedef -> 17: typedef -> 22: base type with an expression "fbreg -8; 0xee; lit0"
  s[DwarfSect::info] = unit(Bytes().uleb(1).uleb(2).u32(18).uleb(2).u32(23).uleb(3).uleb(4).raw({DW_OP_fbreg, 0x78, 0xEE, DW_OP_lit0}).u8(0));
  Dwarf dw(s.input());
  ASSERT_EQ(dw.dies().size(), 4u);
  // DIE 1 at offset 13 names 18, DIE 2 names 23, and DIE 3 has no type, so its index is the
  // result.
  EXPECT_EQ(dw.follow(1, DW_AT_type), 3u);
  // The DIE that meets the condition is itself the result, not the one before it.
  EXPECT_EQ(dw.follow(1, DW_AT_type, [](const DwarfDie &d) { return d.offset == 18; }), 2u);
  const DwarfAttr *loc = dw.attr(dw.die(3), DW_AT_location);
  // Fatal, because loc is dereferenced in the next lines.
  ASSERT_TRUE(loc);
  DwarfExpr e = dw.decode(dw.units()[0], loc->bytes());
  // The operand size of an unknown operation is not known either, so the decoder cannot find the
  // next one. It stops, keeps what it has and marks the expression incomplete.
  EXPECT_FALSE(e.complete);
  EXPECT_EQ(e.unknown_code, 0xEE);
  // DW_OP_fbreg and its one-byte operand come first, so the unknown code is two bytes into the
  // expression.
  EXPECT_EQ(e.unknown_offset, loc->bytes().offset + 2);
  // The lit0 behind the unknown code must not show up.
  ASSERT_EQ(e.ops.size(), 1u);
  EXPECT_EQ(e.ops[0].code, DW_OP_fbreg);
  // 0x78 has bit 0x40 set, so as a signed LEB128 it is 0x78 - 0x80 = -8; the operand field is cast
  // back to signed to compare it.
  EXPECT_EQ(static_cast<std::int64_t>(e.ops[0].a), -8);
}

// A DIE answers for exactly the attributes it has, also when another name
// shares the quick test's bit with one of them (DW_AT_sibling and
// DW_AT_frame_base do); references reach DIEs all over a unit.
TEST(DwarfLookups, AttributesAndReferences) {
  struct Case {
    const char *name;
    std::vector<unsigned> has;
  };
  const Case cases[] = {
      {"sibling only", {DW_AT_sibling}},
      {"frame_base only", {DW_AT_frame_base}},
      {"both of one bit", {DW_AT_frame_base, DW_AT_sibling}},
      {"none", {}},
      {"several", {DW_AT_name, DW_AT_type, DW_AT_location, DW_AT_external, DW_AT_declaration}},
      // More than 16: looked up in their abbreviation's sorted names; of
      // two of one name the first counts.
      {"many",
       {0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x200b, 0x200c, 0x200d,
        0x200e, 0x200f, 0x2010, 0x2011, DW_AT_type, DW_AT_name, DW_AT_sibling, DW_AT_name}},
  };
  // Mixes names that some cases have with names that none has, such as 0x2012, one past the last
  // of the long list.
  const unsigned asked[] = {DW_AT_sibling, DW_AT_frame_base, DW_AT_name,     DW_AT_type,   DW_AT_location,
                            DW_AT_external, DW_AT_declaration, DW_AT_byte_size, 0x2001, 0x2011, 0x2012};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Sections s;
    Bytes ab;
    // Written out by hand because abbrev() takes an initializer list, while the names here come
    // from a vector.
    ab.uleb(1).uleb(DW_TAG_compile_unit).u8(0);
    Bytes die = Bytes().uleb(1);
    for (std::size_t i = 0; i < c.has.size(); i++) {
      ab.uleb(c.has[i]).uleb(DW_FORM_data1);
      // Each value is the attribute's position plus one, so a lookup that returns the wrong
      // attribute, even one of the same name, shows in the number.
      die.u8(static_cast<unsigned>(i + 1));
    }
    s[DwarfSect::abbrev] = ab.u8(0).u8(0).u8(0);
    s[DwarfSect::info] = unit(die);
    Dwarf dw(s.input());
    for (unsigned name : asked) {
      SCOPED_TRACE(name);
      // Finds the first occurrence, the one that counts. In the long list DW_AT_name is at
      // positions 18 and 20, so the lookup must give 19 and not 21.
      auto it = std::find(c.has.begin(), c.has.end(), name);
      const DwarfAttr *a = dw.attr(dw.die(0), static_cast<std::uint16_t>(name));
      if (it == c.has.end()) {
        EXPECT_EQ(a, nullptr);
      } else {
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->u, static_cast<std::uint64_t>(it - c.has.begin() + 1));
      }
    }
  }

  // 40 typedefs after the unit DIE (at 12), each 5 bytes from 13 on, each
  // naming the DIE before it.
  Sections s;
  s[DwarfSect::abbrev] = cu_abbrev({}, true).append(abbrev(2, DW_TAG_typedef, false, {{DW_AT_type, DW_FORM_ref4}})).u8(0);
  Bytes dies = Bytes().uleb(1);
  // Typedef k starts at 13 + 5 * k, so the one before it is at 13 + 5 * (k - 1); the first has no
  // typedef before it and names the unit DIE.
  for (unsigned k = 0; k < 40; k++) dies.uleb(2).u32(k == 0 ? 12 : 13 + 5 * (k - 1));
  s[DwarfSect::info] = unit(dies.u8(0));
  Dwarf dw(s.input());
  ASSERT_EQ(dw.dies().size(), 41u);
  // DIE indices follow file order, so naming the DIE before it means index k - 1, down to 0 for
  // the unit DIE.
  for (std::uint32_t k = 1; k <= 40; k++) EXPECT_EQ(dw.ref(dw.die(k), DW_AT_type), k - 1) << k;
}

}  // namespace
}  // namespace tarvok::test
