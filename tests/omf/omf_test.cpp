// Record layer: name and index encoding, checksums, fixup encoding and the
// module-wide THREAD optimisation, checked against hand-decoded bytes.
#include "omf/omf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarvok {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes write_list(omf_record_list &list) {
  char *buf = nullptr;
  std::size_t len = 0;
  std::FILE *f = open_memstream(&buf, &len);
  EXPECT_EQ(omf_write_records(f, list), 0);
  std::fclose(f);
  Bytes out(buf, buf + len);
  std::free(buf);
  return out;
}

struct IndexCase {
  std::uint32_t idx;
  int result;
  Bytes bytes;
};

TEST(OmfEncoding, IndexForms) {
  const IndexCase cases[] = {
      {0x00, 0, {0x00}},
      {0x7F, 0, {0x7F}},
      {0x80, 0, {0x80, 0x80}},
      {0x1234, 0, {0x92, 0x34}},
      {0x7FFF, 0, {0xFF, 0xFF}},
      {0x8000, -1, {}},
  };
  for (const auto &c : cases) {
    auto rec = omf_create_record(OMFRT_EXTDEF);
    EXPECT_EQ(omf_put_index(rec.get(), c.idx), c.result) << c.idx;
    EXPECT_EQ(rec->data, c.bytes) << c.idx;
    EXPECT_EQ(rec->length, c.bytes.size());
  }
}

TEST(OmfEncoding, NamesUpTo255Characters) {
  auto rec = omf_create_record(OMFRT_LNAMES);
  EXPECT_EQ(omf_put_str(rec.get(), std::string(255, 'a')), 0);
  EXPECT_EQ(rec->data.size(), 256u);
  EXPECT_EQ(rec->data[0], 255);
  EXPECT_EQ(omf_put_str(rec.get(), std::string(256, 'a')), -1);
  EXPECT_EQ(rec->data.size(), 256u);
  EXPECT_EQ(omf_put_str(rec.get(), ""), 0);
  EXPECT_EQ(rec->data.back(), 0);
}

TEST(OmfWriter, FramesRecordWithLengthAndChecksum) {
  omf_record_list list;
  omf_record *r = omf_create_and_append_record(list, OMFRT_LNAMES);
  const std::uint8_t data[] = {0x00, 0x04, 'C', 'O', 'D', 'E'};
  omf_put(r, data, sizeof data);
  Bytes out = write_list(list);
  EXPECT_EQ(out, (Bytes{0x96, 0x07, 0x00, 0x00, 0x04, 0x43, 0x4F, 0x44, 0x45, 0x44}));
  unsigned sum = 0;
  for (auto b : out) sum += b;
  EXPECT_EQ(sum % 256, 0u);
}

TEST(OmfWriter, SkipsUserRecordsAndAddsNoModend) {
  omf_record_list list;
  omf_put_8(omf_create_and_append_record(list, OMFRT_USER0), 1);
  omf_put_8(omf_create_and_append_record(list, OMFRT_MODEND32), 0);
  EXPECT_EQ(write_list(list), (Bytes{0x8B, 0x02, 0x00, 0x00, 0x73}));
}

omf_fixupp fix(int off, int frame, int fdatum, int target, int tdatum, int mode = 1) {
  omf_fixupp f;
  f.mode = static_cast<std::uint8_t>(mode);
  f.loc = 9;
  f.offset = static_cast<std::uint16_t>(off);
  f.frame = static_cast<std::uint8_t>(frame);
  f.framedatum = static_cast<std::uint32_t>(fdatum);
  f.target = static_cast<std::uint8_t>(target);
  f.targetdatum = static_cast<std::uint32_t>(tdatum);
  return f;
}

TEST(OmfFixups, SingleUseIsWrittenExplicitly) {
  omf_record_list list;
  omf_record *r = omf_create_and_append_record(list, OMFRT_FIXUPPR32);
  omf_put_fixupp(r, fix(0x123, 1, 1, 6, 3, 0));
  ASSERT_EQ(omf_optimize_fixupps(list), 0);
  EXPECT_EQ(r->type, OMFRT_FIXUPP32);
  // LOCAT: 0x80 | M=0 | loc 9 << 2 | offset bits 9-8 = 1; fix data F1 T6.
  EXPECT_EQ(r->data, (Bytes{0xA5, 0x23, 0x16, 0x01, 0x03}));
}

TEST(OmfFixups, SharedPairsBecomeThreadsInTheFirstRecord) {
  omf_record_list list;
  omf_record *a = omf_create_and_append_record(list, OMFRT_FIXUPPR32);
  omf_put_fixupp(a, fix(0, 1, 1, 4, 2));
  omf_record *b = omf_create_and_append_record(list, OMFRT_FIXUPPR32);
  omf_put_fixupp(b, fix(4, 1, 1, 4, 2));
  ASSERT_EQ(omf_optimize_fixupps(list), 0);
  // Frame thread 0 = F1 group 1 (0x44 0x01), target thread 0 = T4 segment 2
  // (0x10 0x02); the fixups then use both threads: fix data 0x8C.
  EXPECT_EQ(a->data, (Bytes{0x44, 0x01, 0x10, 0x02, 0xE4, 0x00, 0x8C}));
  EXPECT_EQ(b->data, (Bytes{0xE4, 0x04, 0x8C}));
}

TEST(OmfFixups, OnlyTheFourMostUsedPairsGetThreads) {
  omf_record_list list;
  omf_record *r = omf_create_and_append_record(list, OMFRT_FIXUPPR32);
  // Targets: segment 1 used 2 times, 2 used 5, 3 used 3, 4 used 3, 5 used 2.
  const int uses[] = {2, 5, 3, 3, 2};
  int off = 0;
  for (int seg = 1; seg <= 5; seg++)
    for (int k = 0; k < uses[seg - 1]; k++, off += 4) omf_put_fixupp(r, fix(off, 0, 7, 4, seg));
  ASSERT_EQ(omf_optimize_fixupps(list), 0);
  // Frame F0 segment 7 is used 15 times: frame thread 0.  Targets by count,
  // ties in first-seen order: seg 2, seg 3, seg 4, seg 1; seg 5 stays explicit.
  Bytes head(r->data.begin(), r->data.begin() + 10);
  EXPECT_EQ(head, (Bytes{0x40, 0x07, 0x10, 0x02, 0x11, 0x03, 0x12, 0x04, 0x13, 0x01}));
  // Last fixup (segment 5): explicit target index, frame through thread 0.
  Bytes tail(r->data.end() - 4, r->data.end());
  EXPECT_EQ(tail, (Bytes{0xE4, static_cast<std::uint8_t>(off - 4), 0x84, 0x05}));
}

TEST(OmfFixups, LongRecordsAreSplitAtSubrecordBoundaries) {
  omf_record_list list;
  omf_record *r = omf_create_and_append_record(list, OMFRT_FIXUPPR32);
  // 300 distinct targets, one shared frame: a frame THREAD (2 bytes) and
  // 300 fixups of 5 bytes, far more than one record may carry.
  for (int i = 0; i < 300; i++) omf_put_fixupp(r, fix(i, 1, 1, 6, 200 + i));
  Bytes out = write_list(list);
  std::vector<std::size_t> lengths;
  for (std::size_t pos = 0; pos < out.size();) {
    ASSERT_EQ(out[pos], OMFRT_FIXUPP32);
    std::size_t len = out[pos + 1] | out[pos + 2] << 8;
    lengths.push_back(len - 1);
    pos += 3 + len;
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1017, 485}));
  EXPECT_EQ(out[3], 0x44);  // the thread stays in front of the fixups
}

}  // namespace
}  // namespace tarvok
