// Symbol records of a.out modules (EXTDEF, WKEXT, COMDEF, PUBDEF, ALIAS),
// weak-definition names and the library dictionary.
#include <gtest/gtest.h>

#include <algorithm>

#include "aout/aout_test_util.h"
#include "omf/omflib.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

// Builds a.out images in memory, converts them, and compares the symbol records read back from the
// OMF module with the expected ones, as decoded lists or as raw bytes. Options are set in shared
// converter state and hold for the conversions that follow, so the order of steps within a test
// matters. The dictionary test goes through a real library file, and the rules for weak names are
// also tested on weak_process_name directly. Weak names can carry a time stamp, which a fixed
// clock keeps repeatable.
class AoutSymbols : public ::testing::Test, public AoutHarness {
 protected:
  void SetUp() override { aout_reset(); }
  void TearDown() override { aout_release(); }
};

std::vector<std::string> extern_names(const OmfModule &m) {
  std::vector<std::string> out;
  for (const OmfExtern &e : m.externs) out.push_back(e.name);
  return out;
}

std::vector<std::string> public_names(const OmfModule &m) {
  std::vector<std::string> out;
  for (const OmfPublic &p : m.publics) out.push_back(p.name);
  return out;
}

// The module converted into a one-module library; its dictionary names.
std::vector<std::string> dictionary_of(AoutHarness &h, const Bytes &image) {
  // Declared before lib, so it is destroyed after it, when the library no longer uses the
  // directory.
  TempDir dir;
  std::string msg;
  auto lib = omflib_create((dir / "t.lib").string(), 16, msg);
  EXPECT_TRUE(lib) << msg;
  EXPECT_EQ(omflib_header(*lib, msg), 0) << msg;
  ModuleOutput out;
  // Starts the module and stores its page in out, which the conversion below receives; it
  // therefore has to come first.
  EXPECT_EQ(omflib_write_module(*lib, "t.obj", &out.mod_page, msg), 0) << msg;
  out.out_lib = lib.get();
  out.out_fname = "t.lib";
  out.error_fname = "t.a(t.o)";
  try {
    convert_aout(h.run, out, h.archive, image.data(), image.size());
  } catch (const Exit &e) {
    // An error is recorded without leaving the function, so the library is still finished, closed
    // and read.
    ADD_FAILURE() << e.message;
  }
  EXPECT_EQ(omflib_finish(*lib, msg), 0) << msg;
  EXPECT_EQ(omflib_close(*lib, msg), 0) << msg;
  OmfLibrary l = read_library(read_file((dir / "t.lib").string()));
  EXPECT_EQ(l.problems, std::vector<std::string>{});
  std::vector<std::string> names;
  for (const DictionaryEntry &e : all_dictionary_names(l)) names.push_back(e.name);
  // The dictionary is a hash table whose order says nothing about the symbols. In the sorted list
  // names with an underscore come before those starting with a lower-case letter.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(AoutSymbols, ExternalsAndWeakReferences) {
  AoutBuilder b;
  b.add_symbol("_a", 0x01, 0, 0, 0);
  b.add_symbol("_w1", 0x0D, 0, 0, 0);
  b.add_symbol("_16_far", 0x01, 0, 0, 0);
  b.add_symbol("_w2", 0x0D, 0, 0, 0);
  b.add_symbol("_local", 0x04, 0, 0, 0);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  // WEAK$ZERO is added once, just ahead of the first weak reference. Externals are numbered from
  // 1, so it is 2 here, _w1 is 3 and _w2 is 5, and both weak references name 2 as their fallback.
  EXPECT_EQ(extern_names(r.module), (std::vector<std::string>{"_a", "WEAK$ZERO", "_w1", "_16_far", "_w2"}));
  ASSERT_EQ(r.module.weak_externs.size(), 2u);
  EXPECT_EQ(r.module.weak_externs[0].weak, 3u);
  EXPECT_EQ(r.module.weak_externs[0].fallback, 2u);
  EXPECT_EQ(r.module.weak_externs[1].weak, 5u);
  EXPECT_EQ(r.module.weak_externs[1].fallback, 2u);

  AoutBuilder plain;
  plain.add_symbol("_a", 0x01, 0, 0, 0);
  AoutResult p = aout_convert(plain.build());
  EXPECT_EQ(extern_names(p.module), std::vector<std::string>{"_a"});
  // Without a weak reference there is no WEAK$ZERO either.
  EXPECT_TRUE(p.module.weak_externs.empty());
}

TEST_F(AoutSymbols, ExtdefRecordsAreSplitByTheirEstimate) {
  // An entry of a 250-character name takes 252 bytes and is estimated at
  // 253: four fit into one record (1008 bytes), the fifth starts another.
  AoutBuilder b;
  for (int i = 0; i < 5; i++) b.add_symbol(std::string(249, 'a' + i) + "x", 0x01, 0, 0, 0);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  auto recs = records_of(r.module, 0x8C);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].second.size(), 4u * 252);
  EXPECT_EQ(r.module.externs.size(), 5u);
}

TEST_F(AoutSymbols, IndirectSymbolsBecomeAliases) {
  AoutBuilder b;
  // An entry of type 0x0B takes the entry after it as its target. _target is used up that way,
  // while _other, with the same type, becomes an external.
  b.add_symbol("_alias", 0x0B, 0, 0, 0);
  b.add_symbol("_target", 0x01, 0, 0, 0);  // not an external of its own
  b.add_symbol("_other", 0x01, 0, 0, 0);
  b.add_symbol("_last", 0x0B, 0, 0, 0);  // nothing follows it
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(extern_names(r.module), std::vector<std::string>{"_other"});
  // An indirect symbol at the end of the table has no target; it gives no alias, and the
  // conversion still succeeds.
  ASSERT_EQ(r.module.aliases.size(), 1u);
  EXPECT_EQ(r.module.aliases[0].alias, "_alias");
  EXPECT_EQ(r.module.aliases[0].substitute, "_target");
}

TEST_F(AoutSymbols, CommunalLengths) {
  struct Case {
    std::uint32_t size;
    const char *length;
  };
  // Sizes below 4 are raised to 4. Up to 127 the length is a single byte; beyond that a prefix
  // tells how many bytes follow, low byte first: 81 for two, 84 for three, 88 for four.
  const Case cases[] = {{1, "04"},           {2, "04"},           {3, "04"},
                        {127, "7f"},         {128, "81 80 00"},   {0xFFFF, "81 ff ff"},
                        {0x10000, "84 00 00 01"}, {0xFFFFFF, "84 ff ff ff"}, {0x1000000, "88 00 00 00 01"}};
  for (const Case &c : cases) {
    AoutBuilder b;
    b.add_symbol("_ref", 0x01, 0, 0, 0);
    // An undefined external with a nonzero value is a communal of that many bytes; _ref, with
    // value 0, is a plain external.
    b.add_symbol("_c", 0x01, 0, 0, c.size);
    AoutResult r = aout_convert(b.build());
    ASSERT_TRUE(r.ok) << r.error;
    auto recs = records_of(r.module, 0xB0);
    ASSERT_EQ(recs.size(), 1u);
    // name, type index 0, near, length
    EXPECT_EQ(hex(recs[0].second), std::string("02 5f 63 00 62 ") + c.length) << c.size;
    ASSERT_EQ(r.module.comdefs.size(), 1u);
    EXPECT_EQ(r.module.comdefs[0].extern_index, 2u);  // after every EXTDEF entry
  }
}

TEST_F(AoutSymbols, PublicsByKindAndForm) {
  AoutBuilder b;
  b.set_text(Bytes(0x10, 0x90));
  b.set_data(Bytes(0x10, 0));
  b.set_bss(0x20000);
  // Symbol values are addresses in the module: text from 0, data from 0x10, BSS from 0x20. The
  // offset in a public is the value less the start of its segment, so _data at 0x14 has offset 4.
  const std::uint32_t bss0 = 0x20;
  b.add_symbol("_bss_high", 0x09, 0, 0, bss0 + 0x10000);
  b.add_symbol("_bss_low", 0x09, 0, 0, bss0 + 0xFFFF);
  b.add_symbol("_data", 0x07, 0, 0, 0x14);
  b.add_symbol("_text", 0x05, 0, 0, 0x3);
  b.add_symbol("_abs", 0x03, 0, 0, 0x1234);
  b.add_symbol("_static", 0x04, 0, 0, 0x2);
  b.add_symbol("___POST$x", 0x04, 0, 0, 0x4);
  b.add_symbol("___POSTx", 0x04, 0, 0, 0x5);
  b.add_symbol("___POST$data", 0x06, 0, 0, 0x11);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  // The publics come out by kind, not in symbol table order: absolute, text, data, BSS. _bss_low
  // precedes _bss_high because its offset 0xFFFF still fits the 16-bit form. Of the local symbols
  // only ___POST$x becomes public: ___POSTx lacks the dollar sign, and ___POST$data is not in
  // text.
  EXPECT_EQ(public_names(r.module), (std::vector<std::string>{"_abs", "_text", "___POST$x", "_data", "_bss_low",
                                                                "_bss_high"}));
  const auto &pubs = r.module.publics;
  EXPECT_EQ(pubs[0].segment, 0u);
  EXPECT_EQ(pubs[0].frame, 0u);
  EXPECT_EQ(pubs[0].offset, 0x1234u);
  EXPECT_EQ(pubs[3].segment, 2u);
  EXPECT_EQ(pubs[3].offset, 4u);  // the data symbol's offset in its segment
  EXPECT_FALSE(pubs[4].is32);
  EXPECT_EQ(pubs[4].offset, 0xFFFFu);
  EXPECT_TRUE(pubs[5].is32);
  EXPECT_EQ(pubs[5].offset, 0x10000u);
  for (const OmfPublic &p : pubs) EXPECT_EQ(p.group, 1u) << p.name;
  // The absolute public's record: FLAT, segment 0, frame 0.
  auto recs = records_of(r.module, 0x90);
  ASSERT_FALSE(recs.empty());
  // Group 1, segment 0, the two-byte frame that only segment 0 brings with it, then the name with
  // its length, offset 0x1234 and type index 0.
  EXPECT_EQ(hex(recs[0].second), "01 00 00 00 04 5f 61 62 73 34 12 00");

  // With 32-bit forms forced no 0x90 record remains, yet the same six publics must be there.
  options.force_big = 1;
  AoutResult big = aout_convert(b.build());
  ASSERT_TRUE(big.ok) << big.error;
  EXPECT_TRUE(records_of(big.module, 0x90).empty());
  EXPECT_EQ(big.module.publics.size(), 6u);
}

TEST_F(AoutSymbols, ExtraPublicForMain) {
  auto image = [this](bool symbols) {
    AoutBuilder b;
    b.set_text(Bytes(8, 0x90));
    if (symbols) {
      b.add_symbol("_main", 0x04, 0, 0, 1);  // local: no
      b.add_symbol("_main", 0x05, 0, 0, 6);
      b.add_symbol("_main", 0x05, 0, 0, 7);  // only the first
    }
    return b.build();
  };
  AoutResult r = aout_convert(image(true));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(public_names(r.module), (std::vector<std::string>{"_main", "_main", "main"}));
  // The extra public takes the offset of the first external _main, not of the local one at 1 or
  // the later one at 7.
  EXPECT_EQ(r.module.publics.back().offset, 6u);

  options.opt_rmunder = 1;
  // Both external symbols are now called main themselves, and no third public is added.
  EXPECT_EQ(public_names(aout_convert(image(true)).module), (std::vector<std::string>{"main", "main"}));
  options.opt_rmunder = 0;
  options.strip_symbols = 1;
  EXPECT_EQ(public_names(aout_convert(image(true)).module), (std::vector<std::string>{"_main", "_main"}));
}

TEST_F(AoutSymbols, AddedUnderscores) {
  options.opt_addunder = 3;  // -Z ep
  AoutBuilder b;
  b.set_text(Bytes(4, 0x90));
  b.add_symbol("pub", 0x05, 0, 0, 0);
  b.add_symbol("weak", 0x0F, 0, 0, 1);
  b.add_symbol("ext", 0x01, 0, 0, 0);
  options.opt_weakts = 0;
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  // The weak definition gets the underscore in its external and in its public alike, so that the
  // two still match; the undefined ext stays as it is. The module has no source file symbol, so
  // the suffix ends in out_obj.
  EXPECT_EQ(extern_names(r.module), (std::vector<std::string>{"_weak", "ext"}));
  EXPECT_EQ(public_names(r.module), (std::vector<std::string>{"_pub", "_weak$w$out_obj"}));
}

TEST_F(AoutSymbols, WeakDefinitions) {
  AoutBuilder b;
  b.set_text(Bytes(0x20, 0x90));
  b.set_data(Bytes(0x10, 0));
  b.set_bss(8);
  b.add_symbol("src/foo.c", 0x64, 0, 0, 0);
  b.add_symbol("_wt", 0x0F, 0, 0, 0x10);
  b.add_symbol("_wd", 0x10, 0, 0, 0x24);
  b.add_symbol("_wb", 0x11, 0, 0, 0x34);
  b.add_symbol("_wa", 0x0E, 0, 0, 0x99);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.problems, std::vector<std::string>{});
  // Each is an external (what references name) and a public under its
  // module-specific name; all of a module share one time stamp.
  EXPECT_EQ(extern_names(r.module), (std::vector<std::string>{"_wt", "_wd", "_wb", "_wa"}));
  // The source name loses its directory, and its dot becomes an underscore: src/foo.c gives foo_c.
  const std::string ts = "$w$51u7i0d36#foo_c";
  EXPECT_EQ(public_names(r.module), (std::vector<std::string>{"_wa" + ts, "_wt" + ts, "_wd" + ts, "_wb" + ts}));
  const auto &pubs = r.module.publics;
  EXPECT_EQ(pubs[0].segment, 0u);
  EXPECT_EQ(pubs[1].segment, 1u);
  EXPECT_EQ(pubs[1].offset, 0x10u);
  EXPECT_EQ(pubs[2].segment, 2u);
  // Data starts at 0x20 and BSS at 0x30, so 0x24 and 0x34 both become offset 4.
  EXPECT_EQ(pubs[2].offset, 4u);
  EXPECT_EQ(pubs[3].segment, 3u);
  EXPECT_EQ(pubs[3].offset, 4u);

  // The next module takes its time stamp in the same microsecond: the
  // counter tells the two apart.
  AoutResult again = aout_convert(b.build());
  // The first module has no number; the count starts at 2 and is kept from one conversion to the
  // next, so these conversions must run in this order.
  EXPECT_EQ(again.module.publics[0].name, "_wa$w$51u7i0d36#2#foo_c");
  AoutResult third = aout_convert(b.build());
  EXPECT_EQ(third.module.publics[0].name, "_wa$w$51u7i0d36#3#foo_c");
  test_clock.fix(ClockTime{36, 1});
  // A new time needs no counter. 36 is "10" in base 36, and the 1 follows it.
  EXPECT_EQ(aout_convert(b.build()).module.publics[0].name, "_wa$w$101#foo_c");

  options.opt_weakts = 0;  // -j
  // Without the stamp there is no counter either, so repeated conversions give the same name.
  EXPECT_EQ(aout_convert(b.build()).module.publics[0].name, "_wa$w$foo_c");
}

TEST_F(AoutSymbols, WeakNameRules) {
  struct Case {
    std::string mod_name;
    int weakts;
    std::size_t name_length;
    std::string expect_suffix;  // what follows the name; empty: the 255-character form
    bool warns;
  };
  const std::string ts = "$w$51u7i0d36#";    // the fixed clock
  const std::string m124(130, 'm');          // cleaned to 124 characters
  // The stamp part ts has 13 characters, so a suffix cut to 16 keeps three of the module name.
  const std::string ts124 = ts + std::string(124, 'm');
  // The whole suffix is used while name and suffix together have at most 254 characters:
  // "$w$plain" has 8, so 246 fits and 247 does not. Failing that, a stamped suffix is cut to 16
  // characters, for names of up to 230. "plain" with its stamp at 237 is past both limits. In the
  // first row everything up to the last separator goes, '-' and '+' are dropped, '@' stays and '.'
  // becomes '_'.
  const Case cases[] = {
      {"d:\\src/x:a-b+c@d.e", 1, 3, ts + "abc@d_e", false},
      {"plain", 0, 3, "$w$plain", false},
      {"plain", 0, 246, "$w$plain", false},       // 254 characters
      {"plain", 0, 247, "", true},                // no form fits
      {"plain", 1, 230, ts + "plain", false},
      {"plain", 1, 236, ts + "plain", false},     // 254 characters
      {"plain", 1, 237, "", true},
      {m124, 1, 200, ts124.substr(0, 16), false},  // the suffix cut to 16
      {m124, 1, 230, ts124.substr(0, 16), false},
      {m124, 1, 231, "", true},
  };
  for (const Case &c : cases) {
    // Every case uses the same clock time; without the reset the counter would enter the later
    // names.
    aout_reset();
    conv.mod_name = c.mod_name;
    options.opt_weakts = c.weakts;
    AoutWarnings &w = fresh_warnings();
    const std::string name(c.name_length, 'n');
    const std::string got = weak_process_name(name);
    std::string what = c.mod_name.substr(0, 10) + "/" + std::to_string(c.name_length);
    if (c.expect_suffix.empty()) {
      // Only the length and the start are checked here; the next test checks the exact form.
      EXPECT_EQ(got.size(), 255u) << what;
      EXPECT_EQ(got.substr(0, 200), name.substr(0, 200)) << what;
    } else {
      EXPECT_EQ(got, name + c.expect_suffix) << what;
    }
    EXPECT_EQ(!w.text.empty(), c.warns) << what;
  }
}

TEST_F(AoutSymbols, OverlongWeakNameKeepsItsHashAndStamp) {
  conv.mod_name = "mod.c";
  const std::string name = std::string(240, 'q') + "tail";
  AoutWarnings &w = fresh_warnings();
  const std::string got = weak_process_name(name);
  const std::string ts = "$w$51u7i0d36#mod_c";  // 18 characters, all kept
  const std::string h = name_hash_text(name);
  // The stamp's 18 characters and the hash are reserved first, and the name gets what is left of
  // 255. The hash is that of the full name, so names that differ only in the lost tail still
  // differ.
  EXPECT_EQ(got, name.substr(0, 255 - ts.size() - h.size()) + h + ts);
  EXPECT_EQ(w.text,
            "tarvok warning: Symbol length truncated to 255 characters (from 244) for `" + std::string(77, 'q') + "...'\n");
}

TEST_F(AoutSymbols, DictionaryOfALibraryModule) {
  AoutBuilder b;
  b.set_text(Bytes(0x10, 0x90));
  b.set_data(Bytes(0x10, 0));
  b.set_bss(0x10);
  b.add_symbol("m.c", 0x64, 0, 0, 0);
  b.add_symbol("_abs", 0x03, 0, 0, 1);
  b.add_symbol("_text", 0x05, 0, 0, 1);
  b.add_symbol("_data", 0x07, 0, 0, 0x11);
  b.add_symbol("_bss", 0x09, 0, 0, 0x21);
  b.add_symbol("_local", 0x04, 0, 0, 2);
  b.add_symbol("___POST$x", 0x04, 0, 0, 3);
  b.add_symbol("_wt", 0x0F, 0, 0, 4);
  b.add_symbol("_wd", 0x10, 0, 0, 0x12);
  b.add_symbol("_wa", 0x0E, 0, 0, 5);
  b.add_symbol("_wb", 0x11, 0, 0, 0x22);
  b.add_symbol("_common", 0x01, 0, 0, 8);
  b.add_symbol("_main", 0x05, 0, 0, 6);
  b.add_symbol("_alias", 0x0B, 0, 0, 0);
  b.add_symbol("_text", 0x01, 0, 0, 0);
  const std::string ts = "$w$51u7i0d36#m_c";
  // Left out are the local symbols, ___POST$x among them although it is a public, the communal,
  // and the weak absolute and BSS definitions. The weak text and data definitions appear under
  // their stamped names only. "t!" is the module's own entry, and main is the extra public for
  // _main.
  EXPECT_EQ(dictionary_of(*this, b.build()), (std::vector<std::string>{"_abs", "_alias", "_bss", "_data", "_main", "_text",
                                                                  "_wd" + ts, "_wt" + ts, "main", "t!"}));
  // Starts the stamp counter afresh, so the second library expects the same stamp as the first.
  aout_reset();
  options.opt_rmunder = 1;
  EXPECT_EQ(dictionary_of(*this, b.build()), (std::vector<std::string>{"abs", "alias", "bss", "data", "main", "t!", "text",
                                                                  "wd" + ts, "wt" + ts}));
}

}  // namespace
}  // namespace tarvok::test
