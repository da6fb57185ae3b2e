// HLL line-number tables of a.out modules, in both forms.
#include <gtest/gtest.h>

#include "aout/aoutmodule.h"
#include "aout/aout_test_util.h"

namespace tarvok::test {
namespace {

using Reloc = AoutBuilder::Reloc;

class AoutLines : public ::testing::Test, public AoutHarness {
 protected:
  void SetUp() override { aout_reset(); }
  void TearDown() override { aout_release(); }
};

struct Line {
  std::int16_t line;
  std::uint32_t addr;
};

// A module of source "/d/x.c" with the given N_SLINE entries.
AoutBuilder with_lines(const std::vector<Line> &lines) {
  AoutBuilder b;
  b.set_text(Bytes(0x100, 0x90));
  b.add_symbol("/d/x.c", 0x64, 0, 0, 0);
  b.add_symbol("_f", 0x05, 0, 0, 0);
  for (const Line &l : lines) b.add_symbol("", 0x44, 0, l.line, l.addr);
  return b;
}

// Types of the records from the first LINNUM on, MODEND excluded.
std::vector<int> tail_types(const OmfModule &m) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 1 < m.records.size(); i++)
    if (!out.empty() || m.records[i].type == 0x95) out.push_back(m.records[i].type);
  return out;
}

// The data of the FIXUPP records among the line-number records.
std::vector<std::string> line_fixupps(const OmfModule &m) {
  std::vector<std::string> out;
  bool lines = false;
  for (const OmfRecord &r : m.records) {
    lines = lines || r.type == 0x95;
    if (lines && r.type == 0x9D) out.push_back(hex(r.data));
  }
  return out;
}

std::vector<std::string> linnums(const OmfModule &m) {
  std::vector<std::string> out;
  for (const auto &[type, data] : records_of(m, 0x95)) out.push_back(hex(data));
  return out;
}

TEST_F(AoutLines, VersionFourForm) {
  // Lines 10 and 12 at one address leave line 12.
  AoutResult r = aout_convert(with_lines({{10, 0}, {12, 0}, {11, 4}}).build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  EXPECT_EQ(tail_types(r.module), (std::vector<int>{0x95, 0x95, 0x9D}));
  EXPECT_EQ(linnums(r.module), (std::vector<std::string>{
                                   "00 00 00 00 03 00 01 00 00 00 13 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 "
                                   "06 5c 64 5c 78 2e 63",
                                   "00 01 00 00 00 00 02 00 00 00 00 00 00 00 0c 00 01 00 00 00 00 00 0b 00 01 00 "
                                   "04 00 00 00",
                               }));
  // The fixups of $$SYMBOLS have defined the FLAT frame thread 0.
  EXPECT_EQ(line_fixupps(r.module), std::vector<std::string>{"c8 06 84 01 e4 08 84 01"});
}

TEST_F(AoutLines, LineFixupsDefineTheFlatThreadWhenNoneIs) {
  // Lines of a module whose segments had no fixup: the line-number FIXUPP
  // defines the FLAT frame thread itself.
  AoutBuilder b = with_lines({{3, 1}});
  Bytes img = b.build();
  const std::uint32_t count = load_u32(img, 16) / 12;
  const std::span<const std::uint8_t> all(img);
  aout = aout::AoutModule{};
  aout.sym_table = View(all.subspan(b.sym_offset(), 12 * count), "bad");
  aout.sym_count = count;
  aout.str_table = View(all.subspan(b.str_offset()), "bad");
  aout.text_index = 1;
  aout.flat_index = 1;
  conv.mod_name = "\\d\\x.c";
  conv.out_file = std::tmpfile();
  write_linnum();
  auto recs = split_records(read_back(conv.out_file));
  conv.out_file = nullptr;
  aout = aout::AoutModule{};
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].first, 0x9D);
  EXPECT_EQ(hex(recs[2].second), "44 01 c8 06 84 01 e4 08 84 01");
}

TEST_F(AoutLines, VersionThreeForm) {
  options.hll_version = 3;
  AoutResult r = aout_convert(with_lines({{10, 0}, {12, 0}, {11, 4}}).build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(tail_types(r.module), std::vector<int>{0x95});  // no fixups follow
  EXPECT_EQ(linnums(r.module), std::vector<std::string>{
                                   "00 01 00 00 00 00 02 00 00 00 13 00 00 00 0c 00 01 00 00 00 00 00 0b 00 01 00 "
                                   "04 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 06 5c 64 5c 78 2e 63"});
}

TEST_F(AoutLines, NoValidLinesNoRecords) {
  for (const std::vector<Line> &lines : {std::vector<Line>{}, std::vector<Line>{{-1, 0}, {-32768, 4}}}) {
    AoutResult r = aout_convert(with_lines(lines).build());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.module.linnums.empty());
    EXPECT_TRUE(tail_types(r.module).empty());
  }
  // A negative line number is neither written nor counted.
  AoutResult r = aout_convert(with_lines({{5, 0}, {-2, 8}}).build());
  ASSERT_EQ(r.module.linnums.size(), 2u);
  EXPECT_EQ(hex(r.module.linnums[1].bytes), "00 00 00 00 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 00");
}

TEST_F(AoutLines, IncludedFiles) {
  AoutBuilder b;
  b.set_text(Bytes(0x40, 0x90));
  b.add_symbol("/src/dir/", 0x64, 0, 0, 0);
  b.add_symbol("x.c", 0x64, 0, 0, 0);
  b.add_symbol("", 0x44, 0, 1, 0x10);
  b.add_symbol("inc/x.h", 0x84, 0, 0, 0);
  b.add_symbol("", 0x44, 0, 2, 0x08);
  b.add_symbol("/usr/include/stdio.h", 0x84, 0, 0, 0);
  b.add_symbol("", 0x44, 0, 3, 0x20);
  b.add_symbol("x.c", 0x84, 0, 0, 0);  // back to the main file: number 1
  b.add_symbol("", 0x44, 0, 4, 0x30);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  auto lin = records_of(r.module, 0x95);
  ASSERT_EQ(lin.size(), 2u);
  std::string names(lin[0].second.begin() + 26, lin[0].second.end());
  EXPECT_EQ(names, std::string("\x0c\\src\\dir\\x.c") + "\x10\\src\\dir\\inc\\x.h" + "\x14\\usr\\include\\stdio.h");
  // Sorted by address: line 2 (file 2), 1 (file 1), 3 (file 3), 4 (file 1).
  EXPECT_EQ(hex(Bytes(lin[1].second.begin() + 14, lin[1].second.end())),
            "02 00 02 00 08 00 00 00 01 00 01 00 10 00 00 00 03 00 03 00 20 00 00 00 04 00 01 00 30 00 00 00");
}

TEST_F(AoutLines, ContinuationRecords) {
  std::vector<Line> lines;
  for (int i = 0; i < 128; i++) lines.push_back({static_cast<std::int16_t>(i + 1), static_cast<std::uint32_t>(i)});
  AoutResult r = aout_convert(with_lines(lines).build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  // The fixups follow the first record of the entries: its 14-byte header
  // and 125 entries; the other 3 entries continue in a further record.
  EXPECT_EQ(tail_types(r.module), (std::vector<int>{0x95, 0x95, 0x9D, 0x95}));
  auto lin = records_of(r.module, 0x95);
  EXPECT_EQ(lin[1].second.size(), 1014u);
  EXPECT_EQ(lin[2].second.size(), 2u + 3 * 8);
  EXPECT_EQ(hex(Bytes(lin[2].second.begin(), lin[2].second.begin() + 4)), "00 01 7e 00");

  // A long file list continues in records of the same kind.
  AoutBuilder b = with_lines({{1, 0}});
  for (int i = 0; i < 4; i++) b.add_symbol("/" + std::string(249, 'a' + i), 0x84, 0, 0, 0);
  AoutResult f = aout_convert(b.build());
  ASSERT_TRUE(f.ok) << f.error;
  auto files = records_of(f.module, 0x95);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].second.size(), 26u + 7 + 3 * 251);
  EXPECT_EQ(hex(Bytes(files[1].second.begin(), files[1].second.begin() + 3)), "00 01 fa");
}

TEST_F(AoutLines, LongFileNamesAreCut) {
  AoutBuilder b = with_lines({});
  b.add_symbol("/" + std::string(299, 'n'), 0x84, 0, 0, 0);
  b.add_symbol("", 0x44, 0, 7, 0);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  auto lin = records_of(r.module, 0x95);
  ASSERT_EQ(lin.size(), 2u);
  // The 300-character name is written as its first 255 characters, and the
  // table size counts 255 + 1 for it: 12 + 7 + 256.
  EXPECT_EQ(hex(Bytes(lin[0].second.begin() + 10, lin[0].second.begin() + 14)), "13 01 00 00");
  ASSERT_EQ(lin[0].second.size(), 26u + 7 + 256);
  EXPECT_EQ(lin[0].second[33], 255);
  EXPECT_EQ(lin[0].second[34], '\\');
}

TEST_F(AoutLines, VersionThreeTakesAtMost255Files) {
  options.hll_version = 3;
  AoutBuilder b = with_lines({});
  for (int i = 0; i < 255; i++) {
    b.add_symbol("/f" + std::to_string(i), 0x84, 0, 0, 0);
    b.add_symbol("", 0x44, 0, static_cast<std::int16_t>(i + 1), static_cast<std::uint32_t>(i));
  }
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  // The module's own file and 254 included ones fit; the last one does not.
  EXPECT_EQ(r.warnings, "tarvok warning: Too many source files, cannot convert line number info\n");
  auto lin = records_of(r.module, 0x95);
  ASSERT_FALSE(lin.empty());
  // The last line entry (address 254) refers to file number 256.
  Bytes all;
  for (const auto &[type, data] : lin) all.insert(all.end(), data.begin() + 2, data.end());
  const std::size_t last_entry = 12 + 254 * 8;
  EXPECT_EQ(hex(Bytes(all.begin() + static_cast<long>(last_entry), all.begin() + static_cast<long>(last_entry) + 8)),
            "ff 00 00 01 fe 00 00 00");
}

}  // namespace
}  // namespace tarvok::test
