// a.out module conversion: record order, names, segments, groups, header
// comments, entry point, the -u listing and symbol lookup.
#include <gtest/gtest.h>

#include "aout/aout_test_util.h"

namespace tarvok::test {
namespace {

// SetUp and TearDown run once per TEST_F, not once per table row. Tests that loop over cases
// therefore call aout_reset again at the top of the loop, so that options set for one row do not
// leak into the next.
class AoutModuleTest : public ::testing::Test, public AoutHarness {
 protected:
  void SetUp() override { aout_reset(); }
  void TearDown() override { aout_release(); }
};

// Keeps record order and repeats, so comparing the result with a literal list checks the sequence
// of the records and not just which types occur.
std::vector<std::uint8_t> types_of(const OmfModule &m) {
  std::vector<std::uint8_t> t;
  for (const OmfRecord &r : m.records) t.push_back(r.type);
  return t;
}

// A module with code, data, BSS and a symbol table (so with debug records).
AoutBuilder small_module() {
  // The text is six bytes, so _start at 5 is the final c3 byte and _var at 6 is the first byte of
  // data, as data addresses continue after the text. _ext has type 0x01 and value 0, an undefined
  // external. Tests rely on these sizes and addresses, so change them together.
  AoutBuilder b;
  b.set_text(from_hex("90 90 90 90 90 c3"));
  b.set_data(from_hex("01 02 03 04"));
  b.set_bss(16);
  b.add_symbol("_start", 0x05, 0, 0, 5);
  b.add_symbol("_var", 0x07, 0, 0, 6);
  b.add_symbol("_ext", 0x01, 0, 0, 0);
  return b;
}

TEST_F(AoutModuleTest, RecordOrderWithoutSymbolTable) {
  AoutBuilder b;
  b.set_text(from_hex("c3"));
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  // The two 0x88 records before the names are the TIS and identifier DLL comments. The later one
  // is the link pass separator, which stands between the definitions and the data. With no symbol
  // table there is no debug style comment.
  EXPECT_EQ(types_of(r.module), (std::vector<std::uint8_t>{0x80, 0x88, 0x88, 0x96, 0x98, 0x98, 0x98, 0x9A, 0x9A, 0x88,
                                                           0xA0, 0x8B}));
  const OmfModule &m = r.module;
  EXPECT_EQ(m.name, "out.obj");  // no N_SO entry: the output name
  // OMF name indexes count from 1 and the empty name takes index 1. BSS32 is therefore name 4 and
  // class BSS is name 7, the numbers that SegmentDefinitionForms expects in its SEGDEF bytes.
  EXPECT_EQ(m.lnames, (std::vector<std::string>{"", "TEXT32", "DATA32", "BSS32", "CODE", "DATA", "BSS", "FLAT", "DGROUP"}));
  EXPECT_FALSE(m.debug_style);
  ASSERT_EQ(m.segdefs.size(), 3u);
  for (const OmfSegdef &s : m.segdefs) EXPECT_EQ(s.acbp, 0x69) << s.name;
  EXPECT_EQ(m.segdefs[0].class_name, "CODE");
  EXPECT_EQ(m.segdefs[1].class_name, "DATA");
  EXPECT_EQ(m.segdefs[2].class_name, "BSS");
  ASSERT_EQ(m.grpdefs.size(), 2u);
  EXPECT_EQ(m.grpdefs[0].name, "FLAT");
  EXPECT_EQ(m.grpdefs[0].segments, std::vector<unsigned>{});
  EXPECT_EQ(m.grpdefs[1].name, "DGROUP");
  // Group members are segment numbers counted from 1 in SEGDEF order, so 2 and 3 are DATA32 and
  // BSS32, held in segdefs[1] and segdefs[2].
  EXPECT_EQ(m.grpdefs[1].segments, (std::vector<unsigned>{2, 3}));
  EXPECT_EQ(hex(m.records.back().data), "00");
}

TEST_F(AoutModuleTest, NamesAndSegmentsWithSymbolTable) {
  // With this name empty, the 0x64 entry added below supplies the module name. Its slash comes out
  // as a backslash.
  conv.mod_name.clear();
  AoutBuilder b = small_module();
  b.add_symbol("src/small.c", 0x64, 0, 0, 0);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  const OmfModule &m = r.module;
  EXPECT_EQ(m.name, "src\\small.c");
  // The debug segments add four names: two segment names after BSS32 and two class names after
  // BSS. This shifts the later indexes, for example CODE from 5 to 7.
  EXPECT_EQ(m.lnames, (std::vector<std::string>{"", "TEXT32", "DATA32", "BSS32", "$$SYMBOLS", "$$TYPES", "CODE", "DATA",
                                                  "BSS", "DEBSYM", "DEBTYP", "FLAT", "DGROUP"}));
  // An assertion rather than an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(m.debug_style);
  EXPECT_EQ(m.debug_style->version, 4);
  ASSERT_EQ(m.segdefs.size(), 5u);
  EXPECT_EQ(m.segdefs[0].length, 6u);
  EXPECT_EQ(m.segdefs[1].length, 4u);
  EXPECT_EQ(m.segdefs[2].length, 16u);
  EXPECT_EQ(m.segdefs[3].name, "$$SYMBOLS");
  EXPECT_EQ(m.segdefs[3].class_name, "DEBSYM");
  EXPECT_EQ(m.segdefs[4].name, "$$TYPES");
  EXPECT_EQ(m.segdefs[4].class_name, "DEBTYP");
}

TEST_F(AoutModuleTest, StripSymbolsDropsEveryDebugRecord) {
  options.strip_symbols = 1;
  AoutBuilder b = small_module();
  // A line-number entry, so that the empty linnums below shows it was dropped and not merely
  // absent.
  b.add_symbol("", 0x44, 0, 3, 0);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.module.debug_style);
  EXPECT_EQ(r.module.segdefs.size(), 3u);
  EXPECT_EQ(r.module.linnums.size(), 0u);
  // Nine is the count of RecordOrderWithoutSymbolTable: the names of the debug segments and their
  // classes are left out too, not just the segments.
  EXPECT_EQ(r.module.lnames.size(), 9u);
}

TEST_F(AoutModuleTest, HeaderComments) {
  struct Case {
    const char *ld_type;  // nullptr: unset
    const char *dbgpack;  // -P
    bool idmdll;          // false: -I -
    bool strip;
    bool symbols;
    std::optional<std::uint16_t> tis;
    std::optional<std::string> pack;
  };
  // The linker type selects the TIS level, and VAC308 matches in either case. VAC308 also brings
  // its own dbgpack name, while -P gives one for the default type. Either way the dbgpack comment
  // needs debug output: it disappears when the module has no symbols or when they are stripped.
  // The TIS comment does not depend on that.
  const Case cases[] = {
      {nullptr, nullptr, true, false, true, 0x0101, std::nullopt},
      {"vac365", nullptr, true, false, true, 0x0101, std::nullopt},
      {"VAC308", nullptr, true, false, true, 0x0100, "LNKOH410"},
      {"vac308", nullptr, true, false, false, 0x0100, std::nullopt},
      {"LINK386", nullptr, true, false, true, std::nullopt, std::nullopt},
      {"other", nullptr, false, false, true, std::nullopt, std::nullopt},
      {nullptr, "MYPACK", true, false, true, 0x0101, "MYPACK"},
      {nullptr, "MYPACK", true, true, true, 0x0101, std::nullopt},
      {nullptr, "MYPACK", true, false, false, 0x0101, std::nullopt},
  };
  for (const Case &c : cases) {
    aout_reset();
    if (c.ld_type) options.ld_type = std::string(c.ld_type);
    if (c.dbgpack) options.dbgpack_name = std::string(c.dbgpack);
    if (!c.idmdll) options.idmdll_name.reset();
    options.strip_symbols = c.strip;
    AoutBuilder b;
    b.set_text(from_hex("c3"));
    // A single symbol is enough to make the converter emit debug records.
    if (c.symbols) b.add_symbol("_f", 0x05, 0, 0, 0);
    AoutResult r = aout_convert(b.build());
    ASSERT_TRUE(r.ok) << r.error;
    const OmfModule &m = r.module;
    std::string what = std::string(c.ld_type ? c.ld_type : "-") + "/" + (c.dbgpack ? c.dbgpack : "-");
    EXPECT_EQ(m.tis_level, c.tis) << what;
    EXPECT_EQ(m.dbgpack, c.pack) << what;
    EXPECT_EQ(m.idmdll.has_value(), c.idmdll) << what;
    if (c.idmdll) {
      EXPECT_EQ(m.idmdll, "ZEPHAX");
    }
    // Debug output depends on the symbols and the strip option alone, whatever the linker type.
    EXPECT_EQ(m.debug_style.has_value(), c.symbols && !c.strip) << what;
  }
}

TEST_F(AoutModuleTest, HeaderCommentBytes) {
  options.libreqs = {"first", "second"};
  options.hll_version = 6;
  options.dbgpack_name = std::string("PK");
  AoutBuilder b;
  // Without a symbol the HLL version and dbgpack comments would not be written, as the rows of
  // HeaderComments show.
  b.add_symbol("_f", 0x05, 0, 0, 0);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> comments;
  for (const auto &[type, data] : records_of(r.module, 0x88)) comments.push_back(hex(data));
  // The list is compared in record order. Library names fill the rest of their record without a
  // length byte, whereas the dbgpack and DLL names carry one: 02 before "PK", 06 before "ZEPHAX".
  EXPECT_EQ(comments, (std::vector<std::string>{
                          "00 ac 54 49 53 01 01",                  // TIS 0x0101
                          "40 9f 66 69 72 73 74",                  // library "first"
                          "40 9f 73 65 63 6f 6e 64",               // library "second"
                          "80 a1 06 48 4c",                        // HLL version 6
                          "80 ad 02 50 4b",                        // dbgpack
                          "00 af 06 5a 45 50 48 41 58 00",         // identifier DLL
                          "40 a2 01",                              // link pass separator
                      }));
}

TEST_F(AoutModuleTest, SegmentDefinitionForms) {
  struct Case {
    std::uint32_t bss;
    bool force_big;
    std::uint8_t type;
    const char *bytes;  // of the BSS SEGDEF
  };
  // The rows straddle the 16-bit limit. 0xFFFF fits the short form. 0x10000 still does, as length
  // 0 with the Big bit set, which turns 69 into 6b. 0x10001 needs the 32-bit record 0x99, with
  // length bytes 01 00 01 00. force_big selects 0x99 even for 16 bytes.
  const Case cases[] = {
      {0xFFFF, false, 0x98, "69 ff ff 04 07 01"},
      {0x10000, false, 0x98, "6b 00 00 04 07 01"},
      {0x10001, false, 0x99, "69 01 00 01 00 04 07 01"},
      {16, true, 0x99, "69 10 00 00 00 04 07 01"},
  };
  for (const Case &c : cases) {
    aout_reset();
    options.force_big = c.force_big;
    AoutBuilder b;
    b.set_bss(c.bss);
    AoutResult r = aout_convert(b.build());
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<const OmfRecord *> segdefs;
    for (const OmfRecord &rec : r.module.records)
      if (rec.type == 0x98 || rec.type == 0x99) segdefs.push_back(&rec);
    // With no symbols there are just the text, data and BSS segments, so index 2 is BSS. The
    // pointers refer to records inside r and are valid only within this iteration.
    ASSERT_EQ(segdefs.size(), 3u);
    EXPECT_EQ(segdefs[2]->type, c.type) << c.bss;
    EXPECT_EQ(hex(segdefs[2]->data), c.bytes) << c.bss;
  }
}

TEST_F(AoutModuleTest, RenamedSegmentsAndGroups) {
  struct Case {
    std::vector<const char *> D, G;  // -D and -G arguments in order (G after the default)
    std::vector<std::string> segs;   // segment names in SEGDEF order
    std::vector<std::string> groups;                 // GRPDEF names
    std::vector<std::vector<unsigned>> members;      // and their segments
  };
  // "DATA32=MYDATA" replaces the name in place, and DGROUP then holds only BSS32. "MYUDAT" inserts
  // a segment before DATA32, which moves DATA32 and BSS32 to 3 and 4. "-" empties DGROUP but its
  // GRPDEF stays. Later -G groups come out first, so G2 precedes G1, yet the members within a
  // group keep the order of the argument: BSS32,DATA32 gives 3, 2.
  const Case cases[] = {
      {{"DATA32=MYDATA"}, {}, {"TEXT32", "MYDATA", "BSS32"}, {"FLAT", "DGROUP"}, {{}, {3}}},
      {{"MYUDAT"}, {}, {"TEXT32", "MYUDAT", "DATA32", "BSS32"}, {"FLAT", "DGROUP"}, {{}, {3, 4}}},
      {{}, {"-", "G2=BSS32,DATA32"}, {"TEXT32", "DATA32", "BSS32"}, {"FLAT", "DGROUP", "G2"}, {{}, {}, {3, 2}}},
      {{}, {"-", "G1=DATA32", "G2=BSS32"}, {"TEXT32", "DATA32", "BSS32"}, {"FLAT", "DGROUP", "G2", "G1"},
       {{}, {}, {3}, {2}}},
      {{}, {"-"}, {"TEXT32", "DATA32", "BSS32"}, {"FLAT", "DGROUP"}, {{}, {}}},
  };
  for (const Case &c : cases) {
    aout_reset();
    for (const char *d : c.D) add_segrename(options, d);
    for (const char *g : c.G) add_groupdef(options, g);
    AoutBuilder b;
    b.set_data(from_hex("11 22"));
    AoutResult r = aout_convert(b.build());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    std::vector<std::string> segs, groups;
    std::vector<std::vector<unsigned>> members;
    for (const OmfSegdef &s : r.module.segdefs) segs.push_back(s.name);
    for (const OmfGrpdef &g : r.module.grpdefs) {
      groups.push_back(g.name);
      members.push_back(g.segments);
    }
    EXPECT_EQ(segs, c.segs);
    EXPECT_EQ(groups, c.groups);
    EXPECT_EQ(members, c.members);
  }
  // The data go to the segment named by -D.
  aout_reset();
  add_segrename(options, "MYUDAT");
  AoutBuilder b;
  b.set_data(from_hex("11 22"));
  AoutResult r = aout_convert(b.build());
  ASSERT_EQ(r.module.data.size(), 1u);
  EXPECT_EQ(r.module.data[0].segment, 2u);
  // segment counts from 1 but the vector from 0: segment 2 is segdefs[1], MYUDAT, which gets both
  // bytes. DATA32 is still defined after it, with length 0.
  EXPECT_EQ(r.module.segdefs[1].length, 2u);
  EXPECT_EQ(r.module.segdefs[2].length, 0u);
}

TEST_F(AoutModuleTest, EntryPoint) {
  options.entry_name = std::string("_start");
  AoutResult r = aout_convert(small_module().build());
  ASSERT_TRUE(r.ok) << r.error;
  // The tail is segment index 1, TEXT32, and the 32-bit offset 5, the address of _start in
  // small_module.
  EXPECT_EQ(hex(r.module.records.back().data), "c1 50 01 05 00 00 00");

  struct Case {
    const char *entry;
    bool rmunder;
    const char *error;  // nullptr: converts
  };
  const Case cases[] = {
      {"_var", false, "Entry symbol not in text segment"},
      {"_ext", false, "Entry symbol not found"},   // only referenced
      {"start", false, "Entry symbol not found"},  // the middle of "_start"
      {"start", true, nullptr},                    // -z compares without the underscore
      {"_nothing", false, "Entry symbol not found"},
  };
  for (const Case &c : cases) {
    aout_reset();
    options.entry_name = std::string(c.entry);
    options.opt_rmunder = c.rmunder;
    AoutResult rc = aout_convert(small_module().build());
    // A row without an error text must convert; the others must fail with exactly that text.
    EXPECT_EQ(rc.ok, c.error == nullptr) << c.entry;
    if (c.error) {
      EXPECT_EQ(rc.error, c.error) << c.entry;
    }
  }

  // Without a symbol table no name is found.
  aout_reset();
  options.entry_name = std::string("_start");
  AoutBuilder empty;
  empty.set_text(from_hex("c3"));
  EXPECT_EQ(aout_convert(empty.build()).error, "Entry symbol not found");
}

TEST_F(AoutModuleTest, EntryLookupTakesTheFirstStringThenTheFirstEntry) {
  // Two strings "_start": the scan finds the first one first, although the
  // entry naming the second one comes first in the symbol table.
  AoutBuilder b;
  b.set_text(from_hex("90 90 90 90 c3"));
  b.set_data(from_hex("00 00 00 00"));
  // The test needs two separate copies in the string table, with s1 at the lower offset. Symbols
  // are then added by string offset, so that the test decides which copy each one names.
  std::uint32_t s1 = b.add_string("_start");
  std::uint32_t s2 = b.add_string("_start");
  b.add_symbol_strx(s2, 0x05, 0, 0, 1);
  b.add_symbol_strx(s1, 0x44, 0, 0, 2);  // a line entry is passed over
  b.add_symbol_strx(s1, 0x05, 0, 0, 3);
  options.entry_name = std::string("_start");
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  // The entries have distinct addresses, so the offset tells which was chosen. 1 would mean symbol
  // table order won and 2 that the line entry was taken; 3 is the first usable entry of the first
  // string.
  EXPECT_EQ(hex(r.module.records.back().data), "c1 50 01 03 00 00 00");
}

TEST_F(AoutModuleTest, UnknownEntriesAreListed) {
  options.unknown_stabs = 1;
  AoutBuilder b;
  b.add_symbol("first", 0x0A, 0, 0, 0);
  b.add_symbol("ind", 0x0B, 0, 0, 0);
  b.add_symbol("_x", 0x01, 0, 0, 0);
  b.add_symbol("file.c", 0x64, 0, 0, 0);
  b.add_symbol("second", 0x1E, 0, 0, 0);
  b.add_symbol("opt", 0x3C, 0, 0, 0);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  // Warnings follow symbol table order. Types 0x0b, 0x01 and 0x64 are recognised and stay out of
  // the list, although 0x0b differs from the listed 0x0a only in its low bit.
  EXPECT_EQ(r.warnings,
            "Unknown symbol table entry: 0x0a \"first\"\n"
            "Unknown symbol table entry: 0x1e \"second\"\n"
            "Unknown symbol table entry: 0x3c \"opt\"\n");
  // The options are not reset here, so the second conversion differs from the first in this flag
  // alone.
  options.unknown_stabs = 0;
  EXPECT_EQ(aout_convert(b.build()).warnings, "");
}

TEST_F(AoutModuleTest, TypeIndexOutsideTheSymbolTable) {
  // No module has been converted in this test, so index 0 is outside the table just as -1 and 5
  // are.
  for (int index : {-1, 0, 5}) {
    try {
      set_hll_type(index, 1);
      // Reached only if the call returns instead of throwing.
      ADD_FAILURE() << index;
    } catch (const Exit &e) {
      EXPECT_EQ(e.message, "Internal error! Invalid index (" + std::to_string(index) + ") passed to set_hll_type().");
    }
  }
}

TEST_F(AoutModuleTest, StateIsResetBetweenModules) {
  // The second module numbers its names, segments and externals from 1
  // again and defines its threads anew.
  AoutBuilder b = small_module();
  // Replaces the text with a call whose operand starts at offset 1, where the relocation applies.
  // It is still six bytes long, so the symbol addresses 5 and 6 of small_module remain right.
  b.set_text(from_hex("e8 00 00 00 00 c3"));
  b.add_text_reloc({1, 2, false, 2, true});
  AoutResult first = aout_convert(b.build());
  // There is no aout_reset between the two calls, so a counter or thread left over from the first
  // would show up as a difference in the bytes.
  AoutResult second = aout_convert(b.build());
  ASSERT_TRUE(first.ok && second.ok);
  EXPECT_EQ(first.bytes, second.bytes);
}

}  // namespace
}  // namespace tarvok::test
