// Line numbers: the source file list, the order and thinning of the line
// entries, and the HLL line-number tables in their two forms.
#include <gtest/gtest.h>

#include "common/inproc.h"
#include "driver/driver.h"
#include "elf/elflines.h"
#include "elf/elfmodel.h"

namespace tarvok::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets its own fixture, so file indices start at 0 and no warnings are pending.
class ElfLines : public ::testing::Test {
 protected:
  // Joins all warnings into one string, so a test can check their number and order as well as
  // their words.
  struct Lines : WarningSink {
    std::string text;
    void write(const std::string &line) override { text += line; }
  } w;
  // Keeps a pointer to w, and files is built with diag; members are initialised in order of
  // declaration, so these must stay in the order w, diag, files.
  Diag diag{&w};
  segment text, data;
  omf_record_list out;
  SourceFiles files{"d:\\src\\", 4, diag};
  void SetUp() override {
    text.name = "TEXT32";
    // This index returns as the second byte of the line records and as the fixup target. It
    // differs from the 1 passed to write_linnum_tables, so mixing up the two would show.
    text.segdef_index = 2;
    data.name = "DATA32";
    data.segdef_index = 3;
  }
  std::vector<segment *> segs() { return {&text, &data}; }
};

TEST_F(ElfLines, SourceFileNames) {
  struct Case {
    const char *name;
    const char *stored;
  };
  // A relative name gets the directory in front and its slashes turned. A name that starts with a
  // slash or backslash, or with a drive letter, gets no directory.
  const Case cases[] = {
      {"main.c", "d:\\src\\main.c"},
      {"inc/x.h", "d:\\src\\inc\\x.h"},
      {"/usr/include/stdio.h", "\\usr\\include\\stdio.h"},
      {"\\abs\\y.h", "\\abs\\y.h"},
      {"c:z.h", "c:z.h"},
  };
  // find adds an unknown name and returns its index from 0, in the order of first use.
  for (std::size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(files.find(cases[i].name), static_cast<int>(i));
  for (std::size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(files.names()[i], cases[i].stored);
  // The same name, however written, is one file.
  EXPECT_EQ(files.find("inc/x.h"), 1);
  // The stored form finds the entry too, so the comparison is made after the name is converted.
  EXPECT_EQ(files.find("d:\\src\\inc\\x.h"), 1);
  // 12 fixed bytes, then a length byte and the characters of each name: d:\src\main.c has 13, so
  // it counts 14. The repeated lookups above have added nothing.
  EXPECT_EQ(files.table_size(), 12u + 14 + 15 + 21 + 9 + 6);
}

TEST_F(ElfLines, Version3TakesAtMost255Files) {
  SourceFiles v3("d:\\src\\", 3, diag);
  // Indices 0 to 254 are real files; 255 is what find returns below for a name that no longer
  // fits.
  for (int i = 0; i < 255; i++) EXPECT_EQ(v3.find("f" + std::to_string(i)), i);
  EXPECT_EQ(w.text, "");
  EXPECT_EQ(v3.find("one-more"), 255);
  EXPECT_EQ(v3.find("another"), 255);
  // Files already in the list are still found when it is full, and without a further warning.
  EXPECT_EQ(v3.find("f7"), 7);
  EXPECT_EQ(w.text, std::string(2, '\0').replace(0, 2, "") +
                        "tarvok warning: Too many source files, cannot convert line number info\n"
                        "tarvok warning: Too many source files, cannot convert line number info\n");
  // Version 4 knows no such limit.
  for (int i = 0; i < 257; i++) EXPECT_EQ(files.find("f" + std::to_string(i)), i);
}

TEST_F(ElfLines, OrderAndThinning) {
  // The fields are address, line, file index and segment; a line of -1 marks an entry as dead.
  line_entries lines = {
      {0x10, 11, 0, &text}, {0x10, 10, 0, &text}, {0x04, 5, 0, &data},  {0x00, 3, 0, nullptr},
      {0x08, 7, 1, &text},  {0x08, 7, 0, &text},  {0x20, -1, 0, &text}, {0x04, 2, 0, &text},
  };
  sort_and_thin_lines(lines);
  std::vector<std::string> got;
  for (const line_entry &l : lines)
    got.push_back(l.seg->name + " " + std::to_string(l.addr) + " " + std::to_string(l.line) + " " +
                  std::to_string(l.file_index));
  // By segment, address, file, line; only the last entry of an address
  // stays live; entries without a segment are gone.
  EXPECT_EQ(got, (std::vector<std::string>{"TEXT32 4 2 0", "TEXT32 8 -1 0", "TEXT32 8 7 1", "TEXT32 16 -1 0",
                                           "TEXT32 16 11 0", "TEXT32 32 -1 0", "DATA32 4 5 0"}));
}

Bytes data_of(const omf_record &r) { return r.data; }

TEST_F(ElfLines, Version4Tables) {
  files.find("a.c");
  line_entries lines = {{0x0, 5, 0, &text}, {0x6, 6, 0, &text}};
  write_linnum_tables(out, lines, segs(), 4, 1, files);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->type, OMFRT_LINNUM32);
  // After two index bytes comes a 12-byte header, whose last four bytes give the size of the name
  // table: 12 + 1 + 10 = 23 for the ten characters of the name.
  EXPECT_EQ(data_of(*out[0]), (Bytes{0, 0, 0, 0, 3, 0, 1, 0, 0, 0, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                     10, 'd', ':', '\\', 's', 'r', 'c', '\\', 'a', '.', 'c'}));
  EXPECT_EQ(out[1]->type, OMFRT_LINNUM32);
  // The header has the entry count, 2, at its byte 4. Each entry is a 16-bit line, a 16-bit file
  // number and a 32-bit offset; file numbers count from 1 here, while find counts from 0.
  EXPECT_EQ(data_of(*out[1]), (Bytes{0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 6, 0, 1, 0,
                                     6, 0, 0, 0}));
  ASSERT_EQ(out[2]->type, OMFRT_FIXUPPR32);
  ASSERT_EQ(out[2]->fixupps.size(), 2u);
  struct Want {
    int offset, loc;
  };
  // Offsets count from after the two index bytes. Location 2 is the 16-bit segment base and 9 the
  // 32-bit offset, the two header fields left at zero for the linker.
  const Want want[] = {{6, 2}, {8, 9}};
  for (int i = 0; i < 2; i++) {
    const omf_fixupp &f = out[2]->fixupps[static_cast<std::size_t>(i)];
    EXPECT_EQ(f.offset, want[i].offset);
    EXPECT_EQ(f.loc, want[i].loc);
    EXPECT_EQ(f.mode, 1);
    EXPECT_EQ(f.frame, 1);
    EXPECT_EQ(f.framedatum, 1u);
    EXPECT_EQ(f.target, 4);
    EXPECT_EQ(f.targetdatum, 2u);
  }
  EXPECT_TRUE(text.contains_line_dbg_info);
  EXPECT_FALSE(data.contains_line_dbg_info);
}

TEST_F(ElfLines, Version3Table) {
  SourceFiles v3("d:\\src\\", 3, diag);
  v3.find("a.c");
  line_entries lines = {{0x0, 5, 0, &text}};
  write_linnum_tables(out, lines, segs(), 3, 1, v3);
  ASSERT_EQ(out.size(), 1u);
  // A single record holds header, entries and names. The header has the name table size, 23, where
  // version 4 has the relocated offset, so no fixup record follows.
  EXPECT_EQ(data_of(*out[0]), (Bytes{0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 23, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
                                     10, 'd', ':', '\\', 's', 'r', 'c', '\\', 'a', '.', 'c'}));
}

TEST_F(ElfLines, LongNamesAndFullRecords) {
  // The leading slash keeps the directory out, so the stored name would have 300 characters.
  files.find("/" + std::string(299, 'n'));
  line_entries lines;
  for (std::uint32_t i = 0; i < 200; i++) lines.push_back({i * 4, static_cast<std::int32_t>(i + 1), 0, &text});
  write_linnum_tables(out, lines, segs(), 4, 1, files);
  // The name is cut to 255 characters, and so counted in the table size.
  ASSERT_GE(out.size(), 4u);
  const Bytes &names = out[0]->data;
  EXPECT_EQ(names[10] | names[11] << 8, 12 + 256);
  EXPECT_EQ(names[26], 255);
  EXPECT_EQ(names.size(), 27u + 255);
  // 125 entries fill the first record of the segment (1014 bytes of data
  // after the index bytes and the 12-byte header); its fixups come before
  // the record that takes the other 75.
  EXPECT_EQ(out[1]->data.size(), 2u + 12 + 125 * 8);
  EXPECT_EQ(out[2]->type, OMFRT_FIXUPPR32);
  EXPECT_EQ(out[3]->type, OMFRT_LINNUM32);
  // The continuation has its index bytes but no second header: one header counts all 200 entries.
  EXPECT_EQ(out[3]->data.size(), 2u + 75 * 8);
  EXPECT_EQ(out.size(), 4u);
}

TEST_F(ElfLines, MoreLinesThanAHeaderCanCount) {
  files.find("a.c");
  line_entries lines;
  // The remainder keeps line numbers between 1 and 30000, so they fit their 16-bit field although
  // there are 70000 entries.
  for (std::uint32_t i = 0; i < 70000; i++) lines.push_back({i, static_cast<std::int32_t>(i % 30000 + 1), 0, &text});
  write_linnum_tables(out, lines, segs(), 4, 1, files);
  // Two tables for the segment, of 65535 and 4465 entries, each with its
  // header and its fixups.
  Bytes stream;
  int fixups = 0;
  // Starts at 1 to pass over the name table.
  for (std::size_t i = 1; i < out.size(); i++) {
    if (out[i]->type == OMFRT_FIXUPPR32) {
      fixups++;
      continue;
    }
    EXPECT_EQ(out[i]->data[1], 2);
    // Without the index bytes the records join into one run of headers and entries, so the walk
    // below need not know where a record ends.
    stream.insert(stream.end(), out[i]->data.begin() + 2, out[i]->data.end());
  }
  std::vector<std::uint32_t> counts;
  std::size_t entries = 0;
  // Hops from header to header by the count at byte 4: the second one is expected at 12 + 8 *
  // 65535 = 524292. A wrong count would land the walk inside the entries and spoil the list of
  // counts.
  for (std::size_t p = 0; p + 12 <= stream.size();) {
    std::uint32_t n = stream[p + 4] | stream[p + 5] << 8;
    counts.push_back(n);
    p += 12 + 8 * std::size_t{n};
    entries += n;
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{65535, 4465}));
  EXPECT_EQ(entries, 70000u);
  EXPECT_EQ(fixups, 2);
}

TEST_F(ElfLines, NothingToWrite) {
  files.find("a.c");
  // The only entry is dead, so not even the name table is written, although a file is known.
  line_entries none = {{0, -1, 0, &text}};
  write_linnum_tables(out, none, segs(), 4, 1, files);
  EXPECT_TRUE(out.empty());
  // Without source files there is no table either.
  line_entries one = {{0, 3, 0, &text}};
  write_linnum_tables(out, one, segs(), 4, 1, SourceFiles("d:\\src\\", 4, diag));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tarvok::test
