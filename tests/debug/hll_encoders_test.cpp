// The HLL table encoders: leaves, record framing, static-variable records
// with their relocations, and the parse warning.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/inproc.h"
#include "debug/stab_table.h"
#include "debug/hll.h"
#include "debug/hlltypes.h"
#include "debug/stabdefs.h"
#include "support/buffer.h"

namespace tarvok::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture for the encoder tests. Encoders append to the shared tables instead of returning bytes,
// so a test calls one and then inspects tables.
class HllEncoders : public ::testing::Test, public ConverterHarness {
 protected:
  // Replacing the whole struct empties the byte buffers, the record starts and the relocations
  // together. The offsets expected below count from zero, so anything left from an earlier case
  // would shift them.
  void reset_tables() { tables = HllTables{}; }
};

Bytes text(std::size_t n, char c = 'a') { return Bytes(n, static_cast<std::uint8_t>(c)); }
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One encoder call, or a short sequence of them, with the exact bytes it must leave in an empty
// type table.
struct TtCase {
  const char *name;
  std::function<void()> write;
  Bytes bytes;
};

TEST_F(HllEncoders, TypeLeaves) {
  // Multi-byte values are stored low byte first, but the two-byte length of an encoded string is
  // high byte first with the top bit set: 300 is 0x12C and gives 0x81 0x2C. Lengths up to 127 take
  // one byte. The signed spans change width one step early on the negative side: -128 would fit a
  // byte, yet is written as 16 bits. In the record case the length 5 counts the two start bytes
  // and the three data bytes, not itself.
  const TtCase cases[] = {
      {"signed span 127", [this] { tt_signed_span(127); }, {0x88, 0x7F}},
      {"signed span -127", [this] { tt_signed_span(-127); }, {0x88, 0x81}},
      {"signed span -128 takes 16 bits", [this] { tt_signed_span(-128); }, {0x89, 0x80, 0xFF}},
      {"signed span 32767", [this] { tt_signed_span(32767); }, {0x89, 0xFF, 0x7F}},
      {"signed span -32768 takes 32 bits", [this] { tt_signed_span(-32768); }, {0x8A, 0x00, 0x80, 0xFF, 0xFF}},
      {"unsigned span 255", [this] { tt_unsigned_span(255); }, {0x8B, 0xFF}},
      {"unsigned span 256", [this] { tt_unsigned_span(256); }, {0x85, 0x00, 0x01}},
      {"unsigned span 65536", [this] { tt_unsigned_span(65536); }, {0x86, 0x00, 0x00, 0x01, 0x00}},
      {"unsigned span of -1", [this] { tt_unsigned_span(static_cast<std::uint32_t>(-1)); }, {0x86, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"index none", [this] { tt_index(-1); }, {0x80}},
      {"index void", [this] { tt_index(0x97); }, {0x81}},
      {"index primitive", [this] { tt_index(0x82); }, {0x83, 0x82, 0x00}},
      {"index record", [this] { tt_index(0x200); }, {0x83, 0x00, 0x02}},
      {"name empty", [this] { tt_name(""); }, {0x82, 0x00}},
      {"name", [this] { tt_name("ab"); }, {0x82, 0x02, 'a', 'b'}},
      {"name cut at 255", [this] { tt_name(std::string(300, 'a')); }, cat({0x82, 0xFF}, text(255))},
      {"encoded 127", [this] { tt_enc(std::string(127, 'a')); }, cat({0x7F}, text(127))},
      {"encoded 128", [this] { tt_enc(std::string(128, 'a')); }, cat({0x80, 0x80}, text(128))},
      {"encoded 300", [this] { tt_enc(std::string(300, 'a')); }, cat({0x81, 0x2C}, text(300))},
      {"encoded cut at 32767", [this] { tt_enc(std::string(33000, 'a')); }, cat({0xFF, 0xFF}, text(32767))},
      {"bare values", [this] { tt_byte(0x1FF); tt_word(0x1234); tt_dword(0x01020304); },
       {0xFF, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01}},
      {"record", [this] { tt_start(0x7A, 1); tt_byte(1); tt_byte(2); tt_byte(3); tt_end(); },
       {0x05, 0x00, 0x7A, 0x01, 1, 2, 3}},
  };
  for (const TtCase &c : cases) {
    reset_tables();
    c.write();
    EXPECT_EQ(tables.tt, c.bytes) << c.name;
  }
}

TEST_F(HllEncoders, ShortStringsAndBufferPatches) {
  Bytes b;
  buffer_nstr(b, "");
  buffer_nstr(b, std::string(300, 'x'));
  // The length is a single byte, so 300 characters are cut to 255; the empty string leaves just
  // its zero length.
  EXPECT_EQ(b, cat({0x00, 0xFF}, text(255, 'x')));
  b = {1, 2, 3, 4};
  buffer_patch_word(b, 1, 0xABCD);
  EXPECT_EQ(b, (Bytes{1, 0xCD, 0xAB, 4}));
  // A word at offset 3 needs bytes 3 and 4, and the buffer ends after byte 3.
  EXPECT_THROW(buffer_patch_word(b, 3, 0), std::out_of_range);
}

TEST_F(HllEncoders, SymbolRecordLengthsAndBoundaries) {
  reset_tables();
  sst_start(0x04);
  buffer_mem(tables.sst, "abc", 3);
  sst_end();
  // Taken between the two records, this is the offset at which the next one starts: two length
  // bytes, the type and "abc" make 6.
  std::size_t second = tables.sst.size();
  sst_start(0x04);
  buffer_mem(tables.sst, std::string(299, 'b').data(), 299);
  sst_end();
  // Symbol records use the two-byte length even when it is small: type plus three bytes is 4,
  // written 0x80 0x04.
  EXPECT_EQ((Bytes{tables.sst[0], tables.sst[1], tables.sst[2]}), (Bytes{0x80, 0x04, 0x04}));
  // The type and 299 bytes make 300, or 0x12C.
  EXPECT_EQ((Bytes{tables.sst[second], tables.sst[second + 1]}), (Bytes{0x81, 0x2C}));
  EXPECT_EQ(tables.sst_boundary, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(second)}));

  // Each table keeps its own record starts.
  tt_start(0x7F, 1);
  // A type record without data is four bytes, the length word and the two start bytes, so the next
  // one starts at 4.
  tt_end();
  tt_start(0x7F, 2);
  tt_end();
  EXPECT_EQ(tables.tt_boundary, (std::vector<std::uint32_t>{0, 4}));
}

TEST_F(HllEncoders, LongNamesKeepSymbolRecordsWithinTheirLength) {
  reset_tables();
  sst_start(0x1D);
  buffer_mem(tables.sst, std::string(19, '\0').data(), 19);
  // The name alone would be cut at 32767, but the 20 bytes before it and its own two length bytes
  // must fit in the record's 0x7FFF too, which leaves 32745.
  sst_enc_name(std::string(40000, 'n'));
  sst_end();
  // 0x7FFF bytes after the length: type, 19 bytes, two length bytes, the name.
  EXPECT_EQ(tables.sst.size(), 2u + 0x7FFF);
  EXPECT_EQ(tables.sst[0], 0xFF);
  EXPECT_EQ(tables.sst[1], 0xFF);
  // Offset 22 follows two length bytes, the type and the 19 filler bytes. The name length 32745 is
  // 0x7FE9, stored as 0xFF 0xE9.
  EXPECT_EQ(tables.sst[22], 0x80 | ((0x7FFF - 22) >> 8));
  EXPECT_EQ(tables.sst[23], (0x7FFF - 22) & 0xFF);
}

TEST_F(HllEncoders, TagRecords) {
  tg.str_pool = strpool{};
  reset_tables();
  type_tag(0x16, 0x205, tg.str_pool.addn("point"));
  // The length 9 is one type byte, two index bytes, one name length byte and the five letters.
  EXPECT_EQ(tables.sst, (Bytes{0x80, 0x09, 0x16, 0x05, 0x02, 0x05, 'p', 'o', 'i', 'n', 't'}));
  reset_tables();
  type_tag(0x16, 0x205, tg.str_pool.addn(std::string(251, 'c')));
  // With a name of 251 characters type 0x16 turns into 0x19, whose name length is in the encoded
  // form: 251 becomes 0x80 0xFB.
  EXPECT_EQ(tables.sst[2], 0x19);
  EXPECT_EQ((Bytes{tables.sst[5], tables.sst[6]}), (Bytes{0x80, 0xFB}));
  reset_tables();
  type_tag(0x19, 0x300, tg.str_pool.addn("K"));
  EXPECT_EQ(tables.sst, (Bytes{0x80, 0x05, 0x19, 0x00, 0x03, 0x01, 'K'}));
  reset_tables();
  type_tag(0x16, 0x300, nullptr);
  // A tag without a name writes nothing, not even an empty record.
  EXPECT_TRUE(tables.sst.empty());
}

// The callbacks of an a.out-like front end whose only symbol is "_g",
// entry 7 of its table.
// A front end that knows "_g" as entry 7 and notes the types it is given.
struct KnowsG : DebugSource {
  // Index and type of each call in order, so a test can also see that no call was made.
  std::vector<std::pair<std::int64_t, int>> typed;
  std::int64_t find_symbol_ex(std::string_view name, std::int64_t, int) override { return name == "_g" ? 7 : -1; }
  void set_hll_type(std::int64_t index, int t) override { typed.emplace_back(index, t); }
};

TEST_F(HllEncoders, StaticVariableRecordAndItsRelocations) {
  struct Case {
    std::string name;
    std::uint8_t type;
    Bytes name_bytes;
  };
  // The two sides of the limit: 255 characters still fit a one-byte length in record type 0x05,
  // while 256 need type 0x1E and the encoded length 0x81 0x00.
  const Case cases[] = {
      {std::string(255, 'v'), 0x05, cat({0xFF}, text(255, 'v'))},
      {std::string(256, 'v'), 0x1E, cat({0x81, 0x00}, text(256, 'v'))},
  };
  hll.tarvok = 0;
  KnowsG source;
  hll.source = &source;
  for (const Case &c : cases) {
    reset_tables();
    source.typed.clear();
    sst_static(c.name, 0x11223344, 0x205, N_DATA, 0, -1, -1);
    // The two leading zeros hold the place of the record length, filled in below once the size is
    // known. For 255 characters that is 265, or 0x109, giving 0x81 0x09.
    Bytes want = {0, 0, c.type, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x05, 0x02};
    want = cat(want, c.name_bytes);
    std::size_t len = want.size() - 2;
    want[0] = static_cast<std::uint8_t>(0x80 | len >> 8);
    want[1] = static_cast<std::uint8_t>(len);
    EXPECT_EQ(tables.sst, want) << c.name.size();
    ASSERT_EQ(tables.sst_reloc.size(), 2u);
    // The address field starts after two length bytes and the type. r_length is the base-two
    // logarithm of the field size, so 2 means four bytes here and 1 means the two bytes at offset
    // 7.
    EXPECT_EQ(tables.sst_reloc[0].r_address, 3);
    EXPECT_EQ(tables.sst_reloc[0].r_length, 2);
    EXPECT_EQ(tables.sst_reloc[1].r_address, 7);
    EXPECT_EQ(tables.sst_reloc[1].r_length, 1);
    EXPECT_EQ(tables.sst_reloc[0].r_symbolnum, N_DATA);
    EXPECT_TRUE(source.typed.empty());  // no "_vvv..." symbol
  }
  // The variable g is found as "_g" and gets its type.
  reset_tables();
  source.typed.clear();
  // Here 7 and 1 stand where the cases above pass N_DATA and 0, so both relocations must come out
  // external.
  sst_static("g", 0, 0x82, 7, 1, -1, -1);
  EXPECT_EQ(source.typed, (std::vector<std::pair<std::int64_t, int>>{{7, 0x82}}));
  EXPECT_EQ(tables.sst_reloc[0].r_extern, 1);
  EXPECT_EQ(tables.sst_reloc[1].r_extern, 1);
  // source is a local of this test, so the pointer must not outlive it.
  hll.source = nullptr;
}

TEST_F(HllEncoders, RelocationsInTheAoutLayout) {
  hll_relocation_info r;
  r.r_address = 0x1234;
  r.r_symbolnum = N_DATA;
  r.r_length = 2;
  // Four address bytes, three of symbol number, then the flags: r_length sits from bit 1 up, so 2
  // gives 0x04.
  EXPECT_EQ(r.aout_bytes(), (std::array<std::uint8_t, 8>{0x34, 0x12, 0, 0, 0x06, 0, 0, 0x04}));
  r.r_symbolnum = 0x123456;
  r.r_length = 1;
  r.r_extern = 1;
  // Length 1 gives 0x02 and the external flag 0x08, together 0x0A.
  EXPECT_EQ(r.aout_bytes(), (std::array<std::uint8_t, 8>{0x34, 0x12, 0, 0, 0x56, 0x34, 0x12, 0x0A}));
}

TEST_F(HllEncoders, ParseWarningShowsWhereParsingStood) {
  // A stab table of one N_LSYM entry.
  static const std::uint8_t entries[12] = {1, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0};
  // The leading NUL puts the stab string at offset 1, which is the string offset in the entry's
  // first four bytes.
  static const std::uint8_t strings[] = "\0x:1=zz";
  stabs.entries = View(entries, "Truncated");
  stabs.sym_count = 1;
  stabs.strings = View(std::span<const std::uint8_t>(strings, sizeof strings), "Truncated");
  const char *s = reinterpret_cast<const char *>(strings + 1);
  std::int64_t index = 0;
  struct Case {
    const char *name;
    const char *ptr;
    const std::int64_t *pindex;
    std::string text;
  };
  // Positions count from the cursor's start, so s + 4 is the first z. A null cursor, or one before
  // the start, drops the info line and leaves the bare warning.
  const Case cases[] = {
      {"with entry", s + 4, &index,
       "tarvok warning: oops 1\ntarvok info: parsing sym no.0 type=128 at char 'z' in position 4:\nx:1=zz\n"},
      {"without entry", s + 5, nullptr, "tarvok warning: oops 1\ntarvok info: parsing 'z' at position 5:\nx:1=zz\n"},
      {"no cursor", nullptr, &index, "tarvok warning: oops 1\n"},
      {"cursor before the start", s - 1, &index, "tarvok warning: oops 1\n"},
  };
  CapturedLines &w = warning_lines();
  for (const Case &c : cases) {
    w.text.clear();
    hll.cursor.start = s;
    hll.cursor.ptr = c.ptr;
    hll.cursor.pindex = c.pindex;
    warning_parse("oops %d", 1);
    EXPECT_EQ(w.text, c.text) << c.name;
    diag.end_module();  // each case as a module of its own
  }
  // An index outside the table gives the form without entry.
  index = 5;
  w.text.clear();
  hll.cursor.ptr = s;
  hll.cursor.pindex = &index;
  // With sym_count at 1, index 5 has no entry to show, though pindex is set.
  warning_parse("x");
  EXPECT_EQ(w.text, "tarvok warning: x\ntarvok info: parsing 'x' at position 0:\nx:1=zz\n");
  // The cursor holds the address of the local index, so it is cleared before the test returns.
  hll.cursor.ptr = hll.cursor.start = nullptr;
  hll.cursor.pindex = nullptr;
  stabs = StabTable{};
}

}  // namespace
}  // namespace tarvok::test
