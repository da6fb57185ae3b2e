// Group definitions, segment renames, LNAMES, underscores and module names.
#include <gtest/gtest.h>

#include "debug/module.h"
#include "support/options.h"
#include "support/paths.h"

namespace tarvok {
namespace {

// Settings and a module's conversion state of their own for each test.
class StateTest : public ::testing::Test {
 protected:
  Options opt;
  ModuleConversion conv;

  // Gives "-" when the lookup returns nonzero, so that the table below can write "no group" as a
  // plain string.
  std::string group_of(const char *seg) {
    std::string g;
    return get_group_name_for_seg_name(opt, seg, g) == 0 ? g : "-";
  }
  // The return value is not looked at: a name without a rename must still come back in n,
  // unchanged.
  std::string renamed(const char *seg) {
    std::string n;
    get_seg_name_for_seg_name(opt, seg, n);
    return n;
  }
};

// A segment listed in two groups stays in the first. The definition "-" drops those made before
// it, but not later ones. Empty list items and an empty definition add nothing, and DATA3 must not
// match DATA32.
TEST_F(StateTest, GroupDefinitions) {
  struct Case {
    std::vector<const char *> defs;
    std::vector<std::pair<const char *, const char *>> expect;  // segment, group ("-": none)
  };
  const Case cases[] = {
      {{"DGROUP=DATA32,BSS32"}, {{"DATA32", "DGROUP"}, {"BSS32", "DGROUP"}, {"TEXT32", "-"}}},
      {{"DGROUP=DATA32,BSS32", "-"}, {{"DATA32", "-"}, {"BSS32", "-"}}},
      {{"DGROUP=DATA32,BSS32", "G2=BSS32,X"}, {{"BSS32", "DGROUP"}, {"X", "G2"}}},
      {{"DGROUP=DATA32,BSS32", "-", "CODE=TEXT32"}, {{"TEXT32", "CODE"}, {"DATA32", "-"}}},
      {{"A=,,B"}, {{"B", "A"}, {"", "-"}}},
      {{"DGROUP=DATA32", ""}, {{"DATA32", "DGROUP"}, {"DATA3", "-"}}},
  };
  for (const auto &c : cases) {
    // Definitions pile up in opt, so each case needs fresh settings.
    opt = Options{};
    for (const char *d : c.defs) add_groupdef(opt, d);
    for (const auto &[seg, grp] : c.expect) EXPECT_EQ(group_of(seg), grp) << seg;
  }
}

TEST_F(StateTest, SegmentRenames) {
  add_segrename(opt, "DATA32=MYDATA");
  add_segrename(opt, "DATA32=OTHER");
  add_segrename(opt, "CONST32_RO=RO");
  EXPECT_EQ(renamed("DATA32"), "MYDATA");  // the first rename of a name wins
  EXPECT_EQ(renamed("CONST32_RO"), "RO");
  EXPECT_EQ(renamed("TEXT32"), "TEXT32");
  EXPECT_FALSE(opt.udat_seg_string);
  // Without a "=" the text becomes udat_seg_string and no rename is recorded.
  add_segrename(opt, "MYDATA");
  EXPECT_EQ(opt.udat_seg_string, "MYDATA");
  EXPECT_EQ(renamed("MYDATA"), "MYDATA");
}

TEST_F(StateTest, OverlongDefinitionNamesAreRefused) {
  std::string def = "G=" + std::string(600, 'S');
  EXPECT_THROW(add_groupdef(opt, def.c_str()), Exit);
  std::string ren = std::string(600, 'S') + "=X";
  EXPECT_THROW(add_segrename(opt, ren.c_str()), Exit);
}

// Numbers start at 1 in order of first use, and a name seen before keeps its number.
TEST_F(StateTest, LnamesAreNumberedPerModule) {
  EXPECT_EQ(conv.find_lname("CODE"), 1);
  EXPECT_EQ(conv.find_lname("DATA"), 2);
  EXPECT_EQ(conv.find_lname("CODE"), 1);
  EXPECT_EQ(conv.find_lname("code"), 3);  // case matters
  // The next module's names are numbered afresh.
  ModuleConversion next;
  EXPECT_EQ(next.find_lname("DATA"), 1);
}

TEST_F(StateTest, Underscores) {
  opt.opt_addunder = 2;  // -Z p
  EXPECT_EQ(build_opt_under_name(opt, "foo", 2), "_foo");
  EXPECT_EQ(build_opt_under_name(opt, "foo", 1), "foo");
  EXPECT_EQ(build_opt_under_name(opt, "", 2), "");
  // Stripping needs both opt_rmunder set and a leading underscore; the result is 1 only then.
  EXPECT_EQ(strip_underscore(opt, "_main"), 0);
  opt.opt_rmunder = 1;
  EXPECT_EQ(strip_underscore(opt, "_main"), 1);
  EXPECT_EQ(strip_underscore(opt, "main"), 0);
  std::string f = "a/b/c.obj";
  convert_filename(f);
  EXPECT_EQ(f, "a\\b\\c.obj");
}

TEST_F(StateTest, ModuleNameFromSourceStabs) {
  // Two N_SO entries: a directory and the source file.
  std::vector<std::uint8_t> strings = {0};
  // Returns the offset at which the string starts. The leading zero byte takes offset 0, so
  // "/src/" is at 1, "main.c" at 7 and "other.c" at 14.
  auto add = [&](const std::string &s) {
    std::uint32_t off = static_cast<std::uint32_t>(strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    return off;
  };
  std::vector<std::uint8_t> entries;
  // One stab of 12 bytes: the string offset in four bytes, low byte first, the type, and seven
  // zero bytes.
  auto entry = [&](std::uint32_t strx, std::uint8_t type) {
    for (int i = 0; i < 4; i++) entries.push_back(static_cast<std::uint8_t>(strx >> (8 * i)));
    entries.push_back(type);
    for (int i = 0; i < 7; i++) entries.push_back(0);
  };
  entry(add("/src/"), 0x64);
  entry(add("main.c"), 0x64);
  // A further source name must not replace main.c as the module name.
  entry(add("other.c"), 0x64);
  // Taken after the last entry so that the view covers all 36 bytes, which sym_count has to match
  // as 3 entries.
  conv.stabs.entries = View(entries, "Truncated");
  conv.stabs.sym_count = 3;
  conv.stabs.strings = View(strings, "Truncated");
  conv.find_module_name();
  EXPECT_EQ(conv.mod_name, "main.c");
  EXPECT_EQ(conv.base_dir, "\\src\\");

  // With no stabs the name comes from the last part of out_fname and the directory from the
  // current one, replacing the values left by the first call.
  conv.stabs = StabTable{};
  conv.out_fname = "out/dir/a.obj";
  conv.find_module_name();
  EXPECT_EQ(conv.mod_name, "a.obj");
  EXPECT_EQ(conv.base_dir, current_directory() + "\\");
}

}  // namespace
}  // namespace tarvok
