// Segment contents of a.out modules: LEDATA chunks, rewritten fields and
// the FIXUPP records with their threads.
#include <gtest/gtest.h>

#include "aout/aoutmodule.h"
#include "aout/aout_test_util.h"

namespace tarvok::test {
namespace {

using Reloc = AoutBuilder::Reloc;

class AoutFixups : public ::testing::Test, public AoutHarness {
 protected:
  // Without debug information (-s), so that the records seen are those of
  // the text and data sections.
  void reset() {
    aout_reset();
    options.strip_symbols = 1;
  }
  // Tests that loop over cases call reset() again for each case and set further options after it.
  void SetUp() override { reset(); }
  void TearDown() override { aout_release(); }
};

// LEDATA records of segment `seg` as (offset, length).
std::vector<std::pair<std::uint32_t, std::size_t>> chunks(const OmfModule &m, unsigned seg) {
  std::vector<std::pair<std::uint32_t, std::size_t>> out;
  for (const OmfData &d : m.data)
    if (d.segment == seg) out.emplace_back(d.offset, d.bytes.size());
  return out;
}

// One string per FIXUPP record (type 0x9D), so a comparison checks how the fixups are divided
// among records as well as their bytes.
std::vector<std::string> fixupps(const OmfModule &m) {
  std::vector<std::string> out;
  for (const auto &[type, data] : records_of(m, 0x9D)) out.push_back(hex(data));
  return out;
}

// For an external relocation symbolnum is an index into the symbol table; otherwise it is a
// section type: 4 text, 6 data, 8 BSS. length is a size code, the field having 8 << length bits: 0
// is 8-bit, 2 is 32-bit, 3 is 64-bit.
Reloc rel(std::int32_t address, std::uint32_t symbolnum, bool external = false, bool pcrel = false,
          std::uint8_t length = 2) {
  Reloc r;
  r.address = address;
  r.symbolnum = symbolnum;
  r.external = external;
  r.pcrel = pcrel;
  r.length = length;
  return r;
}

// Builds an image with text at address 0, data right after it and BSS after the data. With 5 bytes
// of text and the default 8 of data, data starts at 5 and BSS at 13. The cases depend on these
// addresses, since a.out fields hold image addresses while the converted fields hold offsets
// within a segment.
AoutResult convert_text(AoutHarness &h, const Bytes &text, const std::vector<Reloc> &rels, const Bytes &data = Bytes(8, 0)) {
  AoutBuilder b;
  b.set_text(text);
  b.set_data(data);
  b.set_bss(16);
  // The order gives the symbol numbers used by the cases: 0 _ext, 1 _16_far, 2 _abs, 3 _var. The
  // first two are undefined externals, _abs is absolute and _var lies 4 bytes into the data.
  b.add_symbol("_ext", 0x01, 0, 0, 0);
  b.add_symbol("_16_far", 0x01, 0, 0, 0);
  b.add_symbol("_abs", 0x03, 0, 0, 0);
  b.add_symbol("_var", 0x07, 0, 0, static_cast<std::uint32_t>(text.size()) + 4);
  for (const Reloc &r : rels) b.add_text_reloc(r);
  return h.aout_convert(b.build());
}

TEST_F(AoutFixups, ChunkLengths) {
  struct Case {
    std::size_t size;
    std::vector<Reloc> rels;
    bool force_big;
    std::vector<std::pair<std::uint32_t, std::size_t>> expect;
  };
  // A chunk holds at most 1017 bytes with a 16-bit offset and 1015 with a 32-bit one, whose offset
  // takes two bytes more. A 32-bit field at 1015 would run to 1018, across the limit, so the chunk
  // ends before it; one at 1013 ends with byte 1016 and still fits.
  const Case cases[] = {
      {1017, {}, false, {{0, 1017}}},
      {1018, {}, false, {{0, 1017}, {1017, 1}}},
      {1030, {rel(1015, 4)}, false, {{0, 1015}, {1015, 15}}},   // a field is never split
      {1030, {rel(1013, 4)}, false, {{0, 1017}, {1017, 13}}},   // this one ends at 1017
      {1030, {rel(1016, 4, false, false, 1)}, false, {{0, 1016}, {1016, 14}}},  // 16-bit fields too
      {2040, {}, true, {{0, 1015}, {1015, 1015}, {2030, 10}}},
  };
  for (const Case &c : cases) {
    reset();
    options.force_big = c.force_big;
    AoutResult r = convert_text(*this, Bytes(c.size, 0), c.rels);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.problems, std::vector<std::string>{}) << c.size;
    EXPECT_EQ(chunks(r.module, 1), c.expect) << c.size;
    // All offsets here are below 64K, so force_big alone decides the record form.
    for (const OmfData &d : r.module.data) EXPECT_EQ(d.is32, c.force_big);
  }
}

// Fields that OMF cannot complete are refused, never dropped.
TEST_F(AoutFixups, FieldsWithoutOmfFormAreRefused) {
  struct Case {
    const char *what;
    Bytes text;
    Reloc r;
    std::string error;
  };
  // In the 8-bit case the field holds 0 and the data segment starts at 0x200, after the text.
  // Rebasing gives 0 - 512 = -512, which one byte cannot hold.
  const Case cases[] = {
      {"64-bit field", Bytes(8, 0), rel(0, 4, false, false, 3),
       "in.o: relocation of a 64-bit field at offset 0x0 of the text segment against `text' cannot be converted"},
      {"8-bit field below the data segment", Bytes(0x200, 0), rel(4, 6, false, false, 0),
       "in.o: relocation of a 8-bit field at offset 0x4 of the text segment against `data': offset -512 does not "
       "fit in the field"},
      {"16-bit field holding a far pointer", Bytes(4, 0), rel(0, 1, true, false, 1),
       "in.o: a 16-bit field at offset 0x0 of the text segment cannot hold the far pointer to `_16_far'"},
  };
  for (const Case &c : cases) {
    reset();
    AoutResult r = convert_text(*this, c.text, {c.r});
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

TEST_F(AoutFixups, ChunksAbove64KUseTheLongForm) {
  AoutResult r = convert_text(*this, Bytes(0x10400, 0), {});
  ASSERT_TRUE(r.ok) << r.error;
  auto c = chunks(r.module, 1);
  ASSERT_GE(c.size(), 2u);
  // The chunk at 65088 still has a 16-bit offset; the next one, at 66105,
  // is a LEDATA32 record of at most 1015 bytes.
  ASSERT_EQ(c.size(), 66u);
  // 64 chunks of 1017 bytes come first, and 64 * 1017 = 65088. This one ends at 66105, which
  // leaves 455 of the 66560 bytes for the last.
  EXPECT_EQ(c[64], (std::pair<std::uint32_t, std::size_t>{65088, 1017}));
  EXPECT_EQ(c[65], (std::pair<std::uint32_t, std::size_t>{66105, 455}));
  EXPECT_FALSE(r.module.data[64].is32);
  EXPECT_TRUE(r.module.data[65].is32);
}

// Each case checks the field rewritten for OMF together with its fixup. A self-relative field is
// counted from its own end in OMF, so that address is added: fb ff ff ff is -5 and the field ends
// at 5, which gives 0. From text to data the start of the data is taken off as well: 12 + 4 - 4 =
// 12.
TEST_F(AoutFixups, FixupBytes) {
  struct Case {
    const char *what;
    Bytes text;
    std::vector<Reloc> rels;
    const char *text_after;            // the field as written
    std::vector<std::string> fixupps;  // data of the FIXUPP records
  };
  // Reading the first case: 44 01 sets frame thread 0 to group 1, 10 02 sets target thread 0 to
  // segment 2, e4 01 is a segment-relative 32-bit offset fixup at offset 1, and 8c takes frame and
  // target from those threads. The field changes from 9 to 4 because the data starts at 5. For
  // offset 0x180 the location byte becomes e5, holding the high bit, and 80 follows.
  const Case cases[] = {
      {"data reference: the FLAT frame thread, then the data target thread",
       from_hex("a1 09 00 00 00"), {rel(1, 6)}, "a1 04 00 00 00", {"44 01 10 02 e4 01 8c"}},
      {"text, then data: two target threads", from_hex("b8 03 00 00 00 b8 0d 00 00 00"), {rel(1, 4), rel(6, 6)},
       "b8 03 00 00 00 b8 03 00 00 00", {"44 01 10 01 e4 01 8c 11 02 e4 06 8d"}},
      {"BSS reference", from_hex("a1 0d 00 00 00"), {rel(1, 8)}, "a1 00 00 00 00", {"44 01 10 03 e4 01 8c"}},
      {"external call, self-relative", from_hex("e8 fb ff ff ff"), {rel(1, 0, true, true)}, "e8 00 00 00 00",
       {"44 01 a4 01 86 01"}},
      {"external with an addend", from_hex("a1 08 00 00 00"), {rel(1, 0, true)}, "a1 08 00 00 00",
       {"44 01 e4 01 86 01"}},
      {"16:16 far pointer: no FLAT thread", from_hex("00 00 00 00"), {rel(0, 1, true)}, "00 00 00 00",
       {"cc 00 26 02 02"}},
      {"16-bit field to text: a 16-bit offset fixup", from_hex("66 b8 05 00"), {rel(2, 4, false, false, 1)},
       "66 b8 05 00", {"44 01 10 01 c4 02 8c"}},
      {"8-bit field to data: rebased, a low-byte fixup", from_hex("b0 06"), {rel(1, 6, false, false, 0)}, "b0 04",
       {"44 01 10 02 c0 01 8c"}},
      {"16-bit self-relative field to an external, as `.word ext - .`", from_hex("00 00"),
       {rel(0, 0, true, true, 1)}, "02 00", {"44 01 84 00 86 01"}},
      {"8-bit self-relative field to an external, as `.byte ext - .`", from_hex("90 ff"),
       {rel(1, 0, true, true, 0)}, "90 01", {"44 01 80 01 86 01"}},
      {"self-relative field from text to data: from the field's end to the data offset", from_hex("0c 00 00 00"),
       {rel(0, 6, false, true)}, "0c 00 00 00", {"44 01 10 02 a4 00 8c"}},
      {"text section with the external bit", from_hex("00 00 00 00"), {rel(0, 4 | 1)}, "00 00 00 00",
       {"44 01 10 01 e4 00 8c"}},
      {"high bits of the offset in the location byte", Bytes(0x190, 0x90), {rel(0x180, 4)}, nullptr,
       {"44 01 10 01 e5 80 8c"}},
      {"defined symbol named by an external relocation: its segment", from_hex("a1 09 00 00 00"),
       {rel(1, 3, true)}, "a1 04 00 00 00", {"44 01 10 02 e4 01 8c"}},
  };
  for (const Case &c : cases) {
    reset();
    AoutResult r = convert_text(*this, c.text, c.rels, Bytes(8, 0));
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.problems, std::vector<std::string>{}) << c.what;
    EXPECT_EQ(fixupps(r.module), c.fixupps) << c.what;
    ASSERT_FALSE(r.module.data.empty()) << c.what;
    // A null text_after marks a case where only the fixup matters.
    if (c.text_after) {
      EXPECT_EQ(hex(r.module.data[0].bytes), c.text_after) << c.what;
    }
  }
}

TEST_F(AoutFixups, ThreadsLastForTheWholeModule) {
  // Data relocations after text relocations: no thread is defined twice.
  AoutBuilder b;
  b.set_text(from_hex("a1 05 00 00 00"));
  b.set_data(from_hex("00 00 00 00 05 00 00 00"));
  b.add_text_reloc(rel(1, 6));
  b.add_data_reloc(rel(0, 4));
  b.add_data_reloc(rel(4, 6));
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  // The second record defines only target thread 1, for the text segment. Its last fixup ends in
  // 8c and so still uses the frame and data threads set up by the first record.
  EXPECT_EQ(fixupps(r.module), (std::vector<std::string>{"44 01 10 02 e4 01 8c", "11 01 e4 00 8d e4 04 8c"}));
  // The second field held 5, the image address where the data starts, so it becomes offset 0.
  EXPECT_EQ(hex(r.module.data[1].bytes), "00 00 00 00 00 00 00 00");
}

TEST_F(AoutFixups, FixuppRecordsAreSplit) {
  // 254 pointers to one external in one chunk of 1016 bytes: 4 bytes per
  // fixup; a record takes no more fixups once 32 more bytes would not fit.
  Bytes text(1016, 0);
  std::vector<Reloc> rels;
  for (int i = 0; i < 254; i++) rels.push_back(rel(4 * i, 0, true));
  AoutResult r = convert_text(*this, text, rels);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  auto recs = records_of(r.module, 0x9D);
  ASSERT_EQ(recs.size(), 2u);
  // After 246 fixups the record has 2 + 246 * 4 = 986 bytes and 32 more still fit; after 247 it
  // has 990 and they do not. The remaining 7 need no thread definition, as the first record's
  // frame thread still holds.
  EXPECT_EQ(recs[0].second.size(), 2u + 247 * 4);
  EXPECT_EQ(recs[1].second.size(), 7u * 4);
  ASSERT_EQ(chunks(r.module, 1).size(), 1u);
  EXPECT_EQ(r.module.data[0].fixups.size(), 254u);
}

TEST_F(AoutFixups, PcRelativeWithinTheSegment) {
  const Bytes text = from_hex("e8 00 00 00 00 c3");
  // Source and target move together, so the distance in the field is final: no fixup is written
  // and the bytes stay as they are.
  AoutResult r = convert_text(*this, text, {rel(1, 4, false, true)});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.warnings, "tarvok warning: Internal PC-relative relocation ignored\n");
  EXPECT_EQ(fixupps(r.module), std::vector<std::string>{});
  EXPECT_EQ(r.module.data[0].bytes, text);
  options.quiet = 1;
  EXPECT_EQ(convert_text(*this, text, {rel(1, 4, false, true)}).warnings, "");
}

TEST_F(AoutFixups, InvalidTargets) {
  struct Case {
    Reloc r;
    const char *error;
  };
  // The first case names symbol 2, _abs, whose type 0x03 belongs to no segment. In the others the
  // number is itself the section type, and none of them is text, data or BSS; the message shows
  // the whole number, not just its low byte.
  const Case cases[] = {
      {rel(0, 2, true), "write_seg: Invalid symbol type (0x03)"},
      {rel(0, 2), "write_seg: Invalid relocation type (0x02)"},
      {rel(0, 0x12), "write_seg: Invalid relocation type (0x12)"},
      {rel(0, 0xABCD0A), "write_seg: Invalid relocation type (0xabcd0a)"},
  };
  for (const Case &c : cases) {
    AoutResult r = convert_text(*this, Bytes(8, 0), {c.r});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

// write_seg called on its own, as for the debug and set segments.
class AoutWriteSeg : public ::testing::Test, public AoutHarness {
 protected:
  // write_seg takes the segment indexes and the output file from the shared aout and conv, so they
  // are set by hand here. flat_index is a group index and does not clash with text_index, though
  // both are 1.
  void SetUp() override {
    aout_reset();
    aout = aout::AoutModule{};
    aout.text_index = 1;
    aout.udat_index = 2;
    aout.bss_index = 3;
    aout.flat_index = 1;
    conv.out_fname = "out.obj";
    conv.out_file = std::tmpfile();
  }
  void TearDown() override {
    if (conv.out_file) std::fclose(conv.out_file);
    conv.out_file = nullptr;
    aout = aout::AoutModule{};
    aout_release();
  }
  // The records written, as type and data.
  std::vector<std::pair<int, Bytes>> records() {
    Bytes all = read_back(conv.out_file);
    // Cleared so that TearDown leaves the handle alone. A test that writes again after records()
    // must open a new file first.
    conv.out_file = nullptr;
    return split_records(all);
  }
  // Gives the relocations in the form write_seg reads: for each one the address, then the packed
  // word.
  static Bytes reloc_bytes(const std::vector<Reloc> &rels) {
    Bytes b;
    for (const Reloc &r : rels) {
      put_u32(b, static_cast<std::uint32_t>(r.address));
      put_u32(b, AoutBuilder::reloc_word(r));
    }
    return b;
  }
};

TEST_F(AoutWriteSeg, SymbolsSegmentSelectorFixups) {
  // A static variable's address in $$SYMBOLS: 32-bit offset and 16-bit
  // segment, both aimed at the data segment.
  Bytes sst = from_hex("00 00 00 00 10 00 00 00 00 00");
  Bytes rels = reloc_bytes({rel(4, 6), rel(8, 6, false, false, 1)});
  aout.text_size = 0x10;
  write_seg(4, 0, sst, rels, 1, {}, -1);
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(hex(recs[0].second), "04 00 00 00 00 00 00 00 00 00 00 00 00");
  // Both fixups share the two threads. c8 marks a 16-bit segment selector at offset 8, whereas c4
  // in the second half of this test marks a 16-bit offset.
  EXPECT_EQ(hex(recs[1].second), "44 01 10 02 e4 04 8c c8 08 8c");

  // The same 16-bit relocation in an ordinary segment is a 16-bit offset,
  // rebased from the image address to the data segment.
  aout_reset();
  conv.out_file = std::tmpfile();
  // -1 stands for a thread not yet defined. Threads last across calls, so with those of the first
  // call still set the expected 44 01 10 02 would not be written again.
  aout.flat_thread = aout.data_thread = -1;
  aout.frame_thread_index = aout.target_thread_index = 0;
  aout.text_size = 0x10;
  Bytes text = from_hex("00 00 00 00 00 00 00 00 14 00");
  Bytes one = reloc_bytes({rel(8, 6, false, false, 1)});
  write_seg(1, 0, text, one, 0, {}, 4);
  recs = records();
  ASSERT_EQ(recs.size(), 2u);
  // 0x14 less the text size 0x10 is 4, the offset in the data segment.
  EXPECT_EQ(hex(recs[0].second), "01 00 00 00 00 00 00 00 00 00 00 04 00");
  EXPECT_EQ(hex(recs[1].second), "44 01 10 02 c4 08 8c");
}

TEST_F(AoutWriteSeg, DebugRecordBoundaries) {
  Bytes seg(3000, 0);
  // The first chunk could reach 1017 and is cut at 200, the last boundary within it. The next has
  // no boundary inside and stays full; the one from 1217 is cut at 1500. The chunk from 1500 runs
  // past 2500, the final boundary, and is therefore not cut there.
  const std::uint32_t boundaries[] = {0, 100, 200, 1500, 2500};
  write_seg(5, 0, seg, {}, 0, boundaries, -1);
  std::vector<std::pair<std::uint32_t, std::size_t>> got;
  for (const auto &[type, data] : records()) {
    ASSERT_EQ(type, 0xA0);
    // The contents follow three bytes: a one-byte segment index and a 16-bit offset, low byte
    // first.
    got.emplace_back(data[1] | data[2] << 8, data.size() - 3);
  }
  // Cut at the last boundary inside a chunk, except when every boundary has
  // been passed.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::size_t>>{
                     {0, 200}, {200, 1017}, {1217, 283}, {1500, 1017}, {2517, 483}}));
}

TEST_F(AoutWriteSeg, FullChunkOfAHighSegmentIndexIsTooLong) {
  // A segment index of 128 or more takes two bytes instead of one, so 1017 bytes of contents
  // exceed the record by one and 1016 just fit.
  Bytes seg(1017, 0);
  try {
    write_seg(200, 0, seg, {}, 0, {}, -1);
    // Reached only when write_seg returns instead of throwing Exit.
    ADD_FAILURE();
  } catch (const Exit &e) {
    EXPECT_EQ(e.message, "Record too long");
  }
  Bytes small(1016, 0);
  // Needs no assertion: an Exit thrown here would leave the test body and fail the test.
  write_seg(200, 0, small, {}, 0, {}, -1);
}

}  // namespace
}  // namespace tarvok::test
