// Tests of the test OMF reader on hand-written records.
#include "support/omf_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace tarvok::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins byte runs in order, so that record data can mix raw bytes with encoded names:
// cat({omf_name("_ext"), {0}}) is the name followed by one type byte.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// data holds the contents alone; image() adds the framing. Tests edit data by position, so data[0]
// is the first byte after the record's header.
struct Rec {
  std::uint8_t type;
  Bytes data;
};

// Frames each record from its current type and data, in list order. Tests therefore change records
// first and call this last; damage to the framing itself has to be done on the returned bytes.
Bytes image(const std::vector<Rec> &recs) {
  Bytes out;
  for (const Rec &r : recs) {
    Bytes framed = frame_record(r.type, r.data);
    out.insert(out.end(), framed.begin(), framed.end());
  }
  return out;
}

// Ends each line with a newline, so that a search text without a newline can match only inside one
// problem, not across two neighbours.
std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

// A module calling an external and storing into a communal, with a frame
// thread for FLAT. Records: 0 THEADR, 1 LNAMES, 2 SEGDEF, 3 GRPDEF, 4 EXTDEF,
// 5 COMDEF, 6 PUBDEF, 7 LEDATA, 8 FIXUPP32, 9 MODEND32.
std::vector<Rec> valid_module() {
  // The records agree with each other. SEGDEF gives the length 0x000C = 12, and LEDATA carries
  // exactly 12 bytes after its segment index and two-byte offset. E8 stands at 0 with its operand
  // at 1 to 4, and A1 at 5 with its operand at 6 to 9, hence the fixup locations 1 and 6. Other
  // tests address these records and bytes by position, so inserting or reordering anything here
  // shifts what they edit.
  return {
      {omf::THEADR, omf_name("m.c")},
      {omf::LNAMES, cat({omf_name(""), omf_name("TEXT32"), omf_name("CODE"), omf_name("FLAT")})},
      {omf::SEGDEF, {0xA9, 0x0C, 0x00, 2, 3, 1}},
      {omf::GRPDEF, {4}},
      {omf::EXTDEF, cat({omf_name("_ext"), {0}})},
      {omf::COMDEF, cat({omf_name("_com"), {0, 0x62, 0x81, 0xC8, 0x00}})},
      {omf::PUBDEF, cat({{1, 1}, omf_name("_main"), {0, 0, 0}})},
      // call _ext; mov eax, [_com]; ret; nop
      {omf::LEDATA, {1, 0, 0, 0xE8, 0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0xC3, 0x90}},
      // THREAD frame 0 = F1 FLAT; self-relative at 1 to ext 1; segment-relative at 6 to ext 2.
      {omf::FIXUPP32, {0x44, 1, 0xA4, 0x01, 0x86, 1, 0xE4, 0x06, 0x86, 2}},
      {omf::MODEND32, {0}},
  };
}

TEST(OmfReader, DecodesAValidModule) {
  Bytes bytes = image(valid_module());
  OmfFile file = read_object(bytes);
  // Comparing with an empty list, rather than asking for empty(), makes a failure print the
  // problems found.
  ASSERT_EQ(file.problems, std::vector<std::string>{});
  ASSERT_EQ(file.modules.size(), 1u);
  const OmfModule &m = file.modules[0];
  EXPECT_EQ(m.size, bytes.size());
  EXPECT_EQ(m.name, "m.c");
  EXPECT_EQ(m.lnames, (std::vector<std::string>{"", "TEXT32", "CODE", "FLAT"}));
  ASSERT_EQ(m.segdefs.size(), 1u);
  EXPECT_EQ(m.segdefs[0].name, "TEXT32");
  EXPECT_EQ(m.segdefs[0].class_name, "CODE");
  EXPECT_EQ(m.segdefs[0].length, 12u);
  // 0xA9 is 101 010 0 1 in binary: the top three bits give the alignment field 5, which stands for
  // a 4-byte boundary.
  EXPECT_EQ(segment_alignment(m.segdefs[0].alignment_field()), 4u);
  ASSERT_EQ(m.externs.size(), 2u);
  EXPECT_FALSE(m.externs[0].communal);
  // EXTDEF and COMDEF share one numbering: _ext is 1, and _com, though declared by another record
  // type, is 2. Fixups reach both through the same external index.
  EXPECT_TRUE(m.externs[1].communal);
  ASSERT_EQ(m.comdefs.size(), 1u);
  EXPECT_EQ(m.comdefs[0].extern_index, 2u);
  // In the length field 0x81 0xC8 0x00, the first byte says that a two-byte value follows, low
  // byte first: 0x00C8 = 200.
  EXPECT_EQ(m.comdefs[0].length, 200u);
  ASSERT_EQ(m.data.size(), 1u);
  ASSERT_EQ(m.data[0].fixups.size(), 2u);
  // The bytes 0xA4 0x01 split into M = 0, location bits 1001 = 9 and the ten-bit offset 1. In 0x86
  // the F bit selects frame thread 0, and the set P bit with target bits 10 gives T6, so one datum
  // byte follows and no displacement.
  const OmfFixup &call = m.data[0].fixups[0];
  EXPECT_FALSE(call.segment_relative);
  EXPECT_EQ(call.loc_type, 9);
  EXPECT_EQ(call.location, 1u);
  // The fixup itself names only thread 0; method 1 and datum 1 come from the THREAD bytes 0x44 1.
  // The reader resolves the thread and still keeps its number.
  EXPECT_EQ(call.frame_method, 1);
  EXPECT_EQ(call.frame_datum, 1u);
  EXPECT_EQ(call.frame_thread, 0);
  EXPECT_EQ(call.target_method, 6);
  EXPECT_EQ(call.target_datum, 1u);
  EXPECT_EQ(m.data[0].fixups[1].target_datum, 2u);
  EXPECT_TRUE(m.data[0].fixups[1].segment_relative);

  // The exact text pins down the notation: indices count from 1, a THREAD has a line of its own,
  // and a fixup shows its resolved frame with the thread it came from in brackets.
  EXPECT_EQ(listing_text(m),
            "THEADR \"m.c\"\n"
            "LNAMES 1 \"\"\n"
            "LNAMES 2 \"TEXT32\"\n"
            "LNAMES 3 \"CODE\"\n"
            "LNAMES 4 \"FLAT\"\n"
            "SEGDEF 1 \"TEXT32\" class=\"CODE\" overlay=\"\" acbp=0xA9 length=0xC\n"
            "GRPDEF 1 \"FLAT\"\n"
            "EXTDEF 1 \"_ext\" type=0\n"
            "COMDEF 2 \"_com\" type=0 near length=0xC8\n"
            "PUBDEF group=1 segment=1 \"_main\" offset=0x0 type=0\n"
            "LEDATA segment=1 offset=0x0 length=12 data=E800000000A100000000C390\n"
            "FIXUPP32 THREAD frame 0 F1:1\n"
            "FIXUPP32 FIXUP at=0x1 loc=9 M=0 frame=F1:1 target=T6:1 [frame thread 0]\n"
            "FIXUPP32 FIXUP at=0x6 loc=9 M=1 frame=F1:1 target=T6:2 [frame thread 0]\n"
            "MODEND32 type=0x0\n");
}

// One fault made in an otherwise valid module. edit_records runs before framing and edit_bytes
// after it; either may be empty, and the test then skips it.
struct BrokenCase {
  const char *what;
  std::function<void(std::vector<Rec> &)> edit_records;
  std::function<void(Bytes &)> edit_bytes;
  const char *problem;  // expected in one of the problems
};

// Some edits depend on how the data is laid out. In PUBDEF, data[8] is the low offset byte, behind
// two indices, a length byte and the five letters of _main. The 1030 bytes of the oversized LEDATA
// include its index and offset, since resize works on the whole record data. Dropping the last
// byte of the image leaves MODEND32 shorter than its declared length.
TEST(OmfReader, ReportsEachKindOfFault) {
  // In the FIXUPP32 record, data[7] = 9 moves the second fixup to 9, and 9 + 4 = 13 exceeds the 12
  // data bytes. data[4] = 0x96 selects frame thread 1 where just thread 0 is defined, while 0x66
  // clears the F bit and gives frame method 6. data[2] = 0x98 has the location bits 0110 = 6.
  const std::vector<BrokenCase> cases = {
      {"bad checksum", nullptr, [](Bytes &b) { b.back() ^= 1; }, "bad checksum"},
      {"record past the end", nullptr, [](Bytes &b) { b.pop_back(); }, "extends past the end"},
      {"first record not THEADR", [](auto &r) { r.erase(r.begin()); }, nullptr, "does not start with THEADR"},
      {"no MODEND", [](auto &r) { r.pop_back(); }, nullptr, "without MODEND"},
      {"extra bytes in THEADR", [](auto &r) { r[0].data.push_back(0); }, nullptr, "unexpected bytes"},
      {"unsupported record", [](auto &r) { r.insert(r.begin() + 1, {0xB4, {1}}); }, nullptr, "unsupported record type"},
      {"SEGDEF before its LNAMES", [](auto &r) { std::swap(r[1], r[2]); }, nullptr,
       "segment name LNAMES index 2 is not defined (0 so far)"},
      {"undefined class name", [](auto &r) { r[2].data[4] = 9; }, nullptr, "class name LNAMES index 9 is not defined"},
      {"undefined group member", [](auto &r) { r[3].data = {4, 0xFF, 3}; }, nullptr,
       "group member SEGDEF index 3 is not defined"},
      {"non-minimal index", [](auto &r) { r[7].data.insert(r[7].data.begin(), 0x80); }, nullptr,
       "index below 0x80 encoded in two bytes"},
      {"LEDATA of an undefined segment", [](auto &r) { r[7].data[0] = 2; }, nullptr,
       "LEDATA SEGDEF index 2 is not defined"},
      {"data beyond the segment", [](auto &r) { r[2].data[1] = 8; }, nullptr, "beyond the segment's length 0x8"},
      {"public beyond the segment", [](auto &r) { r[6].data[8] = 0x20; }, nullptr, "lies beyond its segment's length"},
      {"record over 1024 bytes", [](auto &r) { r[7].data.resize(1030); }, nullptr, "1030 data bytes, more than 1024"},
      {"fixup field reaching past the data", [](auto &r) { r[8].data[7] = 9; }, nullptr,
       "fixup at 0x9 (4-byte field) lies outside the 12 data bytes"},
      {"fixup without data record", [](auto &r) { std::swap(r[7], r[8]); }, nullptr, "not preceded by a data record"},
      {"undefined external", [](auto &r) { r[8].data[9] = 3; }, nullptr, "target external index 3 is not defined"},
      {"undefined frame thread", [](auto &r) { r[8].data[4] = 0x96; }, nullptr,
       "frame thread 1 before it is defined"},
      {"invalid location type", [](auto &r) { r[8].data[2] = 0x98; }, nullptr, "invalid location type 6"},
      {"invalid frame method", [](auto &r) { r[8].data[4] = 0x66; }, nullptr, "invalid frame method F6"},
      {"weak default undefined", [](auto &r) { r.insert(r.end() - 1, {omf::COMENT, {0x80, 0xA8, 1, 5}}); }, nullptr,
       "weak default external index 5 is not defined"},
      {"truncated COMDEF", [](auto &r) { r[5].data.pop_back(); }, nullptr, "record data ends inside a field"},
  };
  for (const BrokenCase &c : cases) {
    // Each case starts from a fresh copy, so the faults do not add up.
    std::vector<Rec> recs = valid_module();
    if (c.edit_records) c.edit_records(recs);
    Bytes bytes = image(recs);
    if (c.edit_bytes) c.edit_bytes(bytes);
    OmfFile file = read_object(bytes);
    // One fault may lead to several problems, so the text is looked for in all of them instead of
    // comparing the whole list.
    EXPECT_NE(joined(file.problems).find(c.problem), std::string::npos)
        << c.what << ": expected \"" << c.problem << "\" in:\n"
        << joined(file.problems);
  }
}

// Threads set in one FIXUPP record stay in force for the next one, across the data record between
// them and from the 32-bit to the 16-bit form.
TEST(OmfReader, ThreadsPersistAcrossFixuppRecords) {
  std::vector<Rec> recs = valid_module();
  // The range is half open: records 7 and 8 go, and MODEND32 moves to index 7, where the new
  // records are inserted in front of it.
  recs.erase(recs.begin() + 7, recs.begin() + 9);
  // 0x44 has bit 6 set for a frame thread, method bits 001 and number 0; 0x11 is a target thread
  // with method bits 100 and number 1. In 0x8D the F and T bits take both parts from threads, and
  // P is set, so nothing follows. 0x89 is the same byte with P clear.
  const std::vector<Rec> data = {
      {omf::LEDATA, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // frame thread 0 = F1:1, target thread 1 = T4:1, then a fixup using both.
      {omf::FIXUPP32, {0x44, 1, 0x11, 1, 0xE4, 0x00, 0x8D}},
      {omf::LEDATA, {1, 8, 0, 0, 0, 0, 0}},
      // 16-bit FIXUPP: the same threads, P clear: a 2-byte displacement follows.
      {omf::FIXUPP, {0xE4, 0x00, 0x89, 0x10, 0x00}},
  };
  recs.insert(recs.begin() + 7, data.begin(), data.end());
  OmfFile file = read_object(image(recs));
  ASSERT_EQ(file.problems, std::vector<std::string>{});
  const OmfModule &m = file.modules[0];
  ASSERT_EQ(m.data.size(), 2u);
  ASSERT_EQ(m.data[1].fixups.size(), 1u);
  const OmfFixup &f = m.data[1].fixups[0];
  // The fixup's own offset is 0. The data record starts at 8, and location counts from the start
  // of the segment: 8 + 0 = 8.
  EXPECT_EQ(f.location, 8u);
  EXPECT_EQ(f.frame_method, 1);
  EXPECT_EQ(f.frame_datum, 1u);
  EXPECT_EQ(f.target_method, 0);  // T4 from the thread, with the displacement: T0
  EXPECT_EQ(f.target_datum, 1u);
  EXPECT_EQ(f.displacement, 0x10u);
  EXPECT_EQ(f.target_thread, 1);
  // The same thread used with P set stays T4, so the displacement form changes the single fixup
  // and not the thread.
  EXPECT_EQ(m.data[0].fixups.at(0).target_method, 4);
  // MODEND32 gives the last line, so the second last belongs to the 16-bit fixup.
  EXPECT_EQ(m.listing[m.listing.size() - 2],
            "FIXUPP FIXUP at=0x0 loc=9 M=1 frame=F1:1 target=T0:1 disp=0x10 [frame thread 0] [target thread 1]");
}

// data begins with the attribute and class bytes. line is the complete listing line, not a part of
// it, and check may be empty when that line says enough.
struct CommentCase {
  Bytes data;
  const char *line;
  std::function<void(const OmfModule &)> check;
};

TEST(OmfReader, DecodesComments) {
  // Flags decide the layout of the A0 cases. For impdef, a fourth byte of 1 means that a two-byte
  // ordinal ends the record, and 0 that a name does. For expdef, 0x80 announces an ordinal; with
  // 0x40 none follows and the listing shows 0.
  const std::vector<CommentCase> cases = {
      {{0x00, 0xAC, 'T', 'I', 'S', 0x01, 0x01}, "COMENT attr=00 class=AC TIS level=0x101",
       [](const OmfModule &m) { EXPECT_EQ(m.tis_level, 0x0101); }},
      {cat({{0x40, 0x9F}, {'c', '_', 'a'}}), "COMENT attr=40 class=9F default library \"c_a\"",
       [](const OmfModule &m) { EXPECT_EQ(m.default_libraries, std::vector<std::string>{"c_a"}); }},
      {{0x80, 0xA1, 4, 'H', 'L'}, "COMENT attr=80 class=A1 debug style version=4 \"HL\"",
       [](const OmfModule &m) {
         // ASSERT_TRUE returns from this lambda alone, which is enough to keep the next line from
         // reading an unset debug_style.
         ASSERT_TRUE(m.debug_style);
         EXPECT_EQ(m.debug_style->version, 4);
       }},
      {cat({{0x80, 0xAD}, omf_name("LNKOH410")}), "COMENT attr=80 class=AD dbgpack \"LNKOH410\"",
       [](const OmfModule &m) { EXPECT_EQ(m.dbgpack, "LNKOH410"); }},
      {cat({{0x00, 0xAF}, omf_name("ZEPHAX"), {0}}), "COMENT attr=00 class=AF idmdll \"ZEPHAX\" \"\"",
       [](const OmfModule &m) { EXPECT_EQ(m.idmdll, "ZEPHAX"); }},
      {{0x80, 0xA8, 2, 1}, "COMENT attr=80 class=A8 weak extern 2 default 1",
       [](const OmfModule &m) {
         // Indices 2 and 1 are _w and WEAK$ZERO from the EXTDEF record that the loop below puts in
         // front of each comment.
         ASSERT_EQ(m.weak_externs.size(), 1u);
         EXPECT_EQ(m.weak_externs[0].weak, 2u);
         EXPECT_EQ(m.weak_externs[0].fallback, 1u);
       }},
      {{0x40, 0xA2, 0x01}, "COMENT attr=40 class=A2 link pass 1",
       [](const OmfModule &m) { EXPECT_EQ(m.link_pass_separators, 1); }},
      {cat({{0x00, 0xA0, 0x01, 0x01}, omf_name("func"), omf_name("SOMEDLL"), {42, 0}}),
       "COMENT attr=00 class=A0 impdef \"func\" module=\"SOMEDLL\" ordinal=42",
       [](const OmfModule &m) {
         ASSERT_EQ(m.impdefs.size(), 1u);
         EXPECT_TRUE(m.impdefs[0].by_ordinal);
         EXPECT_EQ(m.impdefs[0].ordinal, 42);
       }},
      {cat({{0x00, 0xA0, 0x01, 0x00}, omf_name("func"), omf_name("SOMEDLL"), omf_name("other")}),
       "COMENT attr=00 class=A0 impdef \"func\" module=\"SOMEDLL\" entry=\"other\"",
       [](const OmfModule &m) { EXPECT_EQ(m.impdefs.at(0).entry_name, "other"); }},
      {cat({{0x00, 0xA0, 0x02, 0x80}, omf_name(""), omf_name("_foo"), {5, 0}}),
       "COMENT attr=00 class=A0 expdef flags=0x80 \"\" internal=\"_foo\" ordinal=5",
       [](const OmfModule &m) { EXPECT_EQ(m.expdefs.at(0).ordinal, 5); }},
      {cat({{0x00, 0xA0, 0x02, 0x40}, omf_name("FOO"), omf_name("_foo")}),
       "COMENT attr=00 class=A0 expdef flags=0x40 \"FOO\" internal=\"_foo\" ordinal=0",
       [](const OmfModule &m) { EXPECT_EQ(m.expdefs.at(0).exported_name, "FOO"); }},
      {{0x00, 0x00, 'n', 'a'}, "COMENT attr=00 class=00 text=6E61", nullptr},
  };
  for (const CommentCase &c : cases) {
    // EXTDEF has to precede COMENT, because the weak extern case refers to externals 1 and 2 and
    // an index must be defined before its use.
    Bytes bytes = image({{omf::THEADR, omf_name("c")},
                         {omf::EXTDEF, cat({omf_name("WEAK$ZERO"), {0}, omf_name("_w"), {0}})},
                         {omf::COMENT, c.data},
                         {omf::MODEND32, {0}}});
    OmfFile file = read_object(bytes);
    ASSERT_EQ(file.problems, std::vector<std::string>{}) << c.line;
    const OmfModule &m = file.modules[0];
    EXPECT_EQ(m.listing.at(3), c.line);
    if (c.check) c.check(m);
  }
}

// A small length is its own byte; otherwise a prefix tells the width: 0x81 two bytes, 0x84 three,
// 0x88 four, low byte first. So 0x84 0x45 0x23 0x01 is 0x012345 = 74565.
TEST(OmfReader, DecodesCommunalLengths) {
  struct Case {
    Bytes size;  // data type and length fields
    std::uint64_t length;
    const char *text;
  };
  // Type 0x62 has one length, while 0x61 has an element count and an element size, whose product
  // is the length: 4 * 0x100 = 1024.
  const std::vector<Case> cases = {
      {{0x62, 0x04}, 4, "near length=0x4"},
      {{0x62, 0x81, 0xC8, 0x00}, 200, "near length=0xC8"},
      {{0x62, 0x84, 0x45, 0x23, 0x01}, 74565, "near length=0x12345"},
      {{0x62, 0x88, 0x00, 0x00, 0x00, 0x01}, 0x1000000, "near length=0x1000000"},
      {{0x61, 0x04, 0x81, 0x00, 0x01}, 1024, "far elements=0x4 size=0x100"},
  };
  for (const Case &c : cases) {
    OmfFile file = read_object(image({{omf::THEADR, omf_name("c")},
                                      {omf::COMDEF, cat({omf_name("_v"), {0}, c.size})},
                                      {omf::MODEND32, {0}}}));
    ASSERT_EQ(file.problems, std::vector<std::string>{}) << c.text;
    EXPECT_EQ(file.modules[0].comdefs.at(0).length, c.length);
    EXPECT_EQ(file.modules[0].listing.at(1), std::string("COMDEF 1 \"_v\" type=0 ") + c.text);
  }
}

// The values need more than 16 bits, so reading just two bytes of a four-byte field would show:
// 0x00010010 would become 0x10.
TEST(OmfReader, DecodesThirtyTwoBitForms) {
  Bytes bytes = image({
      {omf::THEADR, omf_name("big")},
      {omf::LNAMES, cat({omf_name(""), omf_name("TEXT32"), omf_name("CODE")})},
      {omf::SEGDEF32, {0xA9, 0x10, 0x00, 0x01, 0x00, 2, 3, 1}},
      {omf::SEGDEF, {0xAB, 0x00, 0x00, 2, 3, 1}},  // B bit: 64 KiB
      {omf::PUBDEF32, cat({{0, 1}, omf_name("_far"), {0x04, 0x00, 0x01, 0x00}, {0}})},
      {omf::LEDATA32, {1, 0x00, 0x00, 0x01, 0x00, 1, 2, 3, 4}},
      {omf::FIXUPP32, {0xE4, 0x00, 0x00, 1, 1, 0x08, 0x00, 0x00, 0x00}},  // F0 T0, 32-bit displacement
      {omf::MODEND32, {0xC1, 0x50, 1, 0x10, 0x00, 0x00, 0x00}},
  });
  OmfFile file = read_object(bytes);
  ASSERT_EQ(file.problems, std::vector<std::string>{});
  const OmfModule &m = file.modules[0];
  EXPECT_EQ(m.segdefs.at(0).length, 0x10010u);
  // A 16-bit length field cannot hold 0x10000. The B bit (0x02 in 0xAB) together with a zero
  // length stands for it.
  EXPECT_EQ(m.segdefs.at(1).length, 0x10000u);
  EXPECT_EQ(m.publics.at(0).offset, 0x10004u);
  EXPECT_EQ(m.data.at(0).offset, 0x10000u);
  EXPECT_EQ(m.data[0].fixups.at(0).location, 0x10000u);
  EXPECT_EQ(m.data[0].fixups[0].displacement, 8u);
  ASSERT_TRUE(m.modend.has_start);
  // Type 0xC1 announces a start address. Its next byte 0x50 has frame bits 101 = F5, which takes
  // no datum byte, so the 1 after it is already the target segment, followed by the four-byte
  // displacement 0x10.
  EXPECT_EQ(m.modend.start.frame_method, 5);
  EXPECT_EQ(m.modend.start.target_method, 0);
  EXPECT_EQ(m.modend.start.target_datum, 1u);
  EXPECT_EQ(m.modend.start.displacement, 0x10u);
  EXPECT_EQ(m.listing.back(), "MODEND32 type=0xC1 start frame=F5 target=T0:1 disp=0x10");
}

// The same two fixups meet a table of 12 and one of 10 bytes. The 2-byte field at 6 ends at 8 and
// fits both; the 4-byte field at 8 ends at 12 and fits only the first.
TEST(OmfReader, ChecksLineNumberFixupsAgainstTheLineTable) {
  // The header entry of an HLL line table: the segment field at 6, the offset at 8.
  for (std::size_t table_size : {12u, 10u}) {
    std::vector<Rec> recs = valid_module();
    // Group 0 and segment 1. The table follows as zero bytes, and fixup locations count from its
    // start, not from these two index bytes.
    Bytes linnum = {0, 1};
    linnum.resize(2 + table_size);
    recs.insert(recs.end() - 1, {{omf::LINNUM32, linnum},
                                 {omf::FIXUPP32, {0xC8, 0x06, 0x14, 1, 1, 0xE4, 0x08, 0x14, 1, 1}}});
    OmfFile file = read_object(image(recs));
    const OmfModule &m = file.modules[0];
    if (table_size == 12) {
      EXPECT_EQ(file.problems, std::vector<std::string>{});
      ASSERT_EQ(m.linnums.size(), 1u);
      ASSERT_EQ(m.linnums[0].fixups.size(), 2u);
      // In 0xC8 the location bits are 0010 = 2, the 16-bit segment part of an address.
      EXPECT_EQ(m.linnums[0].fixups[0].loc_type, 2);
      EXPECT_EQ(m.linnums[0].fixups[1].location, 8u);
    } else {
      EXPECT_NE(joined(file.problems).find("outside the 10 data bytes"), std::string::npos) << joined(file.problems);
    }
  }
}

TEST(OmfReader, ReassemblesSegmentContents) {
  std::vector<Rec> recs = valid_module();
  recs[7] = {omf::LEDATA, {1, 0, 0, 0xAA, 0xBB}};
  // This also removes the FIXUPP32 record, whose 4-byte fields would not fit in the shortened
  // data.
  recs[8] = {omf::LEDATA, {1, 8, 0, 0xCC}};
  OmfFile file = read_object(image(recs));
  ASSERT_EQ(file.problems, std::vector<std::string>{});
  // The records supply bytes 0, 1 and 8. The gap and the tail are zero, and the size 12 comes from
  // SEGDEF, not from the last data byte.
  EXPECT_EQ(segment_contents(file.modules[0], 1), (Bytes{0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0xCC, 0, 0, 0}));
  // Segment 2 is not defined, which gives an empty result and no failure.
  EXPECT_EQ(segment_contents(file.modules[0], 2), Bytes{});
}

TEST(OmfReader, ReadsConsecutiveModulesAndRejectsTrailingBytes) {
  Bytes one = image(valid_module());
  Bytes two = cat({one, one});
  OmfFile file = read_object(two);
  EXPECT_EQ(file.problems, std::vector<std::string>{});
  ASSERT_EQ(file.modules.size(), 2u);
  // The offset is the module's position in the file, so the second starts where the first one's
  // bytes end.
  EXPECT_EQ(file.modules[1].offset, one.size());

  Bytes trailing = cat({one, {0, 0}});
  // Asks only that some problem is reported, without fixing its wording.
  EXPECT_FALSE(read_object(trailing).problems.empty());
}

}  // namespace
}  // namespace tarvok::test
