// Set vectors of a.out modules: the three segments per set (start marker,
// elements, end marker), their place among the segments and in DGROUP, the
// set's public, the fixups of the elements, and a program that walks a set
// collected from several modules.
#include <gtest/gtest.h>

#include "aout/aout_test_util.h"
#include "support/flat_linker.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

constexpr std::uint8_t N_TEXT_EXT = 0x05, N_UNDF_EXT = 0x01;
constexpr std::uint8_t SETA = 0x14, SETT = 0x16, SETD = 0x18, SETB = 0x1A, EXT = 0x01;

class AoutSet : public ::testing::Test, public AoutHarness {
 protected:
  void SetUp() override { aout_reset(); }
  void TearDown() override { aout_release(); }
};

struct SetEntry {
  std::string name;
  std::uint8_t type;
  std::uint32_t value;
};

// 16 bytes of text and 32 of data, so that data addresses start at 16.
Bytes module_with(const std::vector<SetEntry> &entries) {
  AoutBuilder b;
  b.set_text(Bytes(16, 0x90));
  b.set_data(Bytes(32, 0));
  b.add_symbol("_f", N_TEXT_EXT, 0, 0, 0);
  for (const SetEntry &e : entries) b.add_symbol(e.name, e.type, 0, 0, e.value);
  return b.build();
}

std::string segment_name(const OmfModule &m, unsigned index) {
  return index >= 1 && index <= m.segdefs.size() ? m.segdefs[index - 1].name : "?" + std::to_string(index);
}

// The set segments in SEGDEF order with their lengths, contents and the
// fixups in them; the DGROUP members after the data segment; the publics
// in set segments.  One line each.
std::string describe_sets(const OmfModule &m) {
  std::string out;
  for (unsigned i = 1; i <= m.segdefs.size(); i++) {
    const OmfSegdef &s = m.segdefs[i - 1];
    if (s.name.rfind("SET", 0) != 0) continue;
    out += s.name + " len=" + std::to_string(s.length);
    Bytes contents = segment_contents(m, i);
    if (!contents.empty()) out += " data=" + hex(contents);
    for (const OmfData &d : m.data) {
      if (d.segment != i) continue;
      for (const OmfFixup &f : d.fixups)
        out += " fix@" + std::to_string(f.location) + "->" + segment_name(m, f.target_datum);
    }
    out += "\n";
  }
  for (const OmfGrpdef &g : m.grpdefs) {
    if (g.name != "DGROUP") continue;
    out += "DGROUP";
    for (unsigned s : g.segments) out += " " + segment_name(m, s);
    out += "\n";
  }
  for (const OmfPublic &p : m.publics)
    if (segment_name(m, p.segment).rfind("SET", 0) == 0)
      out += "public " + p.name + " " + segment_name(m, p.segment) + "+" + std::to_string(p.offset) + "\n";
  return out;
}

struct SetCase {
  const char *label;
  std::vector<SetEntry> entries;
  std::string expected;
};

TEST_F(AoutSet, SegmentsContentsAndPublics) {
  const std::vector<SetCase> cases = {
      {"definition only: markers, empty element segment, public",
       {{"___CTOR", SETA | EXT, 0xFFFFFFFF}},
       "SET1___CTOR len=4 data=fe ff ff ff\nSET2___CTOR len=0\nSET3___CTOR len=4 data=00 00 00 00\n"
       "DGROUP DATA32 BSS32 SET1___CTOR SET2___CTOR SET3___CTOR\npublic ___CTOR SET1___CTOR+0\n"},
      {"elements only: no markers, no public; text elements keep their value",
       {{"___CTOR", SETT | EXT, 4}, {"___CTOR", SETT, 12}},
       "SET1___CTOR len=0\nSET2___CTOR len=8 data=04 00 00 00 0c 00 00 00 fix@0->TEXT32 fix@4->TEXT32\n"
       "SET3___CTOR len=0\nDGROUP DATA32 BSS32 SET1___CTOR SET2___CTOR SET3___CTOR\n"},
      {"a data element becomes an offset in the data segment",
       {{"___D", SETD | EXT, 16 + 16}, {"___D", SETA, 0xFFFFFFFF}},
       "SET1___D len=4 data=fe ff ff ff\nSET2___D len=4 data=10 00 00 00 fix@0->DATA32\n"
       "SET3___D len=4 data=00 00 00 00\nDGROUP DATA32 BSS32 SET1___D SET2___D SET3___D\npublic ___D SET1___D+0\n"},
      {"other absolute entries and BSS set entries leave no trace",
       {{"___X", SETA, 0}, {"___Y", SETA | EXT, 0xFFFFFFFE}, {"___Z", SETB, 0x20}, {"___Z", SETB | EXT, 0x20}},
       "DGROUP DATA32 BSS32\n"},
      {"sets in the order the symbol table first names them",
       {{"B", SETT, 0}, {"A", SETA, 0xFFFFFFFF}, {"B", SETD, 20}, {"A", SETT, 8}},
       "SET1B len=0\nSET2B len=8 data=00 00 00 00 04 00 00 00 fix@0->TEXT32 fix@4->DATA32\nSET3B len=0\n"
       "SET1A len=4 data=fe ff ff ff\nSET2A len=4 data=08 00 00 00 fix@0->TEXT32\nSET3A len=4 data=00 00 00 00\n"
       "DGROUP DATA32 BSS32 SET1B SET2B SET3B SET1A SET2A SET3A\npublic A SET1A+0\n"},
      {"the import table entry of an import module is an ordinary set element here",
       {{"__os2dll", SETT | EXT, 8}},
       "SET1__os2dll len=0\nSET2__os2dll len=4 data=08 00 00 00 fix@0->TEXT32\nSET3__os2dll len=0\n"
       "DGROUP DATA32 BSS32 SET1__os2dll SET2__os2dll SET3__os2dll\n"},
  };
  for (const SetCase &c : cases) {
    SCOPED_TRACE(c.label);
    AoutResult r = aout_convert(module_with(c.entries));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    EXPECT_EQ(describe_sets(r.module), c.expected);
  }
}

// Double-word aligned public 32-bit segments of class DATA, between the data
// and the BSS segment; element fixups are 32-bit offsets with the FLAT frame.
TEST_F(AoutSet, SegmentAttributesPlaceAndFixupForm) {
  AoutResult r = aout_convert(module_with({{"S", SETA, 0xFFFFFFFF}, {"S", SETT, 4}, {"S", SETD, 20}}));
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> names;
  for (const OmfSegdef &s : r.module.segdefs) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TEXT32", "DATA32", "SET1S", "SET2S", "SET3S", "BSS32", "$$SYMBOLS", "$$TYPES"}));
  for (const OmfSegdef &s : r.module.segdefs) {
    if (s.name.rfind("SET", 0) != 0) continue;
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.acbp, 0xA9);
    EXPECT_EQ(segment_alignment(s.alignment_field()), 4u);
    EXPECT_EQ(s.combination(), 2u);  // public
    EXPECT_TRUE(s.use32());
    EXPECT_EQ(s.class_name, "DATA");
    EXPECT_EQ(s.overlay_name, "");
  }
  unsigned flat = 0;
  for (unsigned g = 1; g <= r.module.grpdefs.size(); g++)
    if (r.module.grpdefs[g - 1].name == "FLAT") flat = g;
  ASSERT_NE(flat, 0u);
  int fixups = 0;
  for (const OmfData &d : r.module.data) {
    if (segment_name(r.module, d.segment) != "SET2S") continue;
    for (const OmfFixup &f : d.fixups) {
      EXPECT_EQ(f.loc_type, 9);  // 32-bit offset
      EXPECT_TRUE(f.segment_relative);
      EXPECT_EQ(f.frame_method, 1);  // group
      EXPECT_EQ(f.frame_datum, flat);
      EXPECT_EQ(f.target_method & 3, 0);  // segment
      fixups++;
    }
  }
  EXPECT_EQ(fixups, 2);
  // The marker segments carry no fixups at all.
  for (const OmfData &d : r.module.data) {
    if (segment_name(r.module, d.segment) == "SET1S" || segment_name(r.module, d.segment) == "SET3S") {
      EXPECT_TRUE(d.fixups.empty());
    }
  }
}

TEST_F(AoutSet, OptionsShapeThePublicAndTheDataTarget) {
  struct Case {
    const char *label;
    int force_big, addunder;
    std::optional<std::string> udat;
    std::uint8_t pub_type;
    std::string pub_name, data_target;
  };
  const std::vector<Case> cases = {
      {"plain", 0, 0, std::nullopt, 0x90, "S", "DATA32"},
      {"-b: 32-bit public", 1, 0, std::nullopt, 0x91, "S", "DATA32"},
      {"-P 2: underscore added", 0, 2, std::nullopt, 0x90, "_S", "DATA32"},
      {"-D: data elements aim at the initialised data segment", 0, 0, std::string("UDATA"), 0x90, "S", "UDATA"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    aout_reset();
    options.force_big = c.force_big;
    options.opt_addunder = c.addunder;
    options.udat_seg_string = c.udat;
    AoutResult r = aout_convert(module_with({{"S", SETA, 0xFFFFFFFF}, {"S", SETD, 16}}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    const OmfPublic *pub = nullptr;
    for (const OmfPublic &p : r.module.publics)
      if (segment_name(r.module, p.segment) == "SET1S") pub = &p;
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->name, c.pub_name);
    EXPECT_EQ(pub->is32, c.pub_type == 0x91);
    EXPECT_EQ(pub->offset, 0u);
    EXPECT_EQ(pub->type_index, 0u);
    EXPECT_EQ(r.module.grpdefs.at(pub->group - 1).name, "FLAT");
    std::string target;
    for (const OmfData &d : r.module.data)
      if (segment_name(r.module, d.segment) == "SET2S")
        for (const OmfFixup &f : d.fixups) target = segment_name(r.module, f.target_datum);
    EXPECT_EQ(target, c.data_target);
  }
}

TEST_F(AoutSet, BadSetEntriesStopTheConversion) {
  struct Case {
    const char *label;
    Bytes image;
    std::string message;
  };
  AoutBuilder bad_name;
  bad_name.set_text(Bytes(4, 0));
  bad_name.add_symbol_strx(0x7FFF, SETT, 0, 0, 0);
  const std::vector<Case> cases = {
      {"defined twice", module_with({{"S", SETA, 0xFFFFFFFF}, {"S", SETT, 0}, {"S", SETA | EXT, 0xFFFFFFFF}}),
       "Set `S' defined more than once"},
      {"name outside the string table", bad_name.build(), "Malformed a.out file `in.o'"},
      {"name too long for its segment names", module_with({{std::string(508, 's'), SETT, 0}}),
       "Set name `" + std::string(508, 's') + "' too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    AoutResult r = aout_convert(c.image);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
  }
  // 507 characters still fit; the segment names are longer than OMF names
  // and are shortened with a warning.
  AoutResult r = aout_convert(module_with({{std::string(507, 's'), SETT, 0}}));
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(AoutSet, DefinedTwiceExitsWithStatusTwo) {
  TempDir dir;
  write_file((dir / "s.o").string(), module_with({{"S", SETA, 0xFFFFFFFF}, {"S", SETA, 0xFFFFFFFF}}));
  RunResult r = run_tarvok({"-o", "s.obj", "s.o"}, {}, {}, dir.path().string());
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_EQ(r.err, "tarvok: s.o: Set `S' defined more than once\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "s.obj"));
}

// ---- A program that walks a set vector collected from several modules ----

void put_code(Bytes &b, std::initializer_list<int> bytes) {
  for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
}

// _start walks ___LIST from its start marker (which must hold -2) to the
// end marker (0): each element is called (text elements, functions that
// return a number) or loaded (data elements); the exit status is the
// numbers read as base-5 digits, so any other order gives another status.
Bytes walker_module(bool call) {
  AoutBuilder b;
  Bytes t;
  put_code(t, {0xBE, 0, 0, 0, 0});                    // 0: mov esi, ___LIST
  put_code(t, {0x31, 0xDB});                          // 5: xor ebx, ebx
  put_code(t, {0x81, 0x3E, 0xFE, 0xFF, 0xFF, 0xFF});  // 7: cmp dword [esi], -2
  put_code(t, {0x75, 0x19});                          // 13: jne bad
  put_code(t, {0x83, 0xC6, 0x04});                    // 15: loop: add esi, 4
  put_code(t, {0x8B, 0x06});                          // 18: mov eax, [esi]
  put_code(t, {0x85, 0xC0});                          // 20: test eax, eax
  put_code(t, {0x74, 0x09});                          // 22: jz done
  if (call)
    put_code(t, {0xFF, 0xD0});  // 24: call eax
  else
    put_code(t, {0x8B, 0x00});                        // 24: mov eax, [eax]
  put_code(t, {0x6B, 0xDB, 0x05});                    // 26: imul ebx, ebx, 5
  put_code(t, {0x01, 0xC3});                          // 29: add ebx, eax
  put_code(t, {0xEB, 0xEE});                          // 31: jmp loop
  put_code(t, {0xB8, 1, 0, 0, 0});                    // 33: done: mov eax, 1 (exit)
  put_code(t, {0xCD, 0x80});                          // 38: int 0x80
  put_code(t, {0xBB, 99, 0, 0, 0});                   // 40: bad: mov ebx, 99
  put_code(t, {0xEB, 0xF2});                          // 45: jmp done
  b.set_text(t);
  b.add_symbol("_start", N_TEXT_EXT, 0, 0, 0);
  int list = b.add_symbol("___LIST", N_UNDF_EXT, 0, 0, 0);
  b.add_text_reloc({1, static_cast<std::uint32_t>(list), false, 2, true});
  return b.build();
}

// A module adding the numbers `values` to ___LIST, as functions returning
// them or as data words; `defines` adds the set's definition.
Bytes contributor(bool text, const std::vector<std::uint32_t> &values, bool defines) {
  AoutBuilder b;
  Bytes t(4, 0x90), d(8, 0xAA);  // elements do not start at offset 0
  std::vector<std::uint32_t> addresses;
  for (std::uint32_t v : values) {
    if (text) {
      addresses.push_back(static_cast<std::uint32_t>(t.size()));
      put_code(t, {0xB8, static_cast<int>(v), 0, 0, 0, 0xC3});  // mov eax, v; ret
    } else {
      addresses.push_back(static_cast<std::uint32_t>(d.size()));
      put_u32(d, v);
    }
  }
  b.set_text(t);
  b.set_data(d);
  if (defines) b.add_symbol("___LIST", SETA | EXT, 0, 0, 0xFFFFFFFF);
  for (std::uint32_t a : addresses)
    b.add_symbol("___LIST", text ? SETT | EXT : SETD | EXT, 0, 0,
                 text ? a : static_cast<std::uint32_t>(t.size()) + a);
  return b.build();
}

TEST(AoutSetProgram, WalksEveryContributionInLinkOrder) {
  struct Case {
    const char *label;
    bool text;
    int status;
  };
  // Contributions 1 (defining module), 2 and 3 (second), 4 (third):
  // ((1 * 5 + 2) * 5 + 3) * 5 + 4 = 194.
  for (const Case &c : {Case{"functions in text", true, 194}, Case{"words in data", false, 194}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::vector<Bytes> modules = {walker_module(c.text), contributor(c.text, {1}, true),
                                        contributor(c.text, {2, 3}, false), contributor(c.text, {4}, false)};
    std::vector<LinkInput> inputs;
    for (std::size_t i = 0; i < modules.size(); i++) {
      const std::string in = (dir / ("m" + std::to_string(i) + ".o")).string();
      const std::string out = (dir / ("m" + std::to_string(i) + ".obj")).string();
      write_file(in, modules[i]);
      RunResult conv_run = run_tarvok({"-o", out, in});
      ASSERT_TRUE(conv_run.status_is(0)) << conv_run;
      Bytes obj = read_file(out);
      EXPECT_EQ(read_object(obj).problems, std::vector<std::string>{});
      inputs.push_back({in, obj});
    }
    LinkResult link = link_flat(inputs);
    ASSERT_TRUE(link.ok) << link.error;
    const std::string exe = (dir / "walk").string();
    std::string err;
    ASSERT_TRUE(write_executable(exe, link.image, &err)) << err;
    RunResult run = run_program({exe});
    EXPECT_TRUE(run.status_is(c.status)) << run;
  }
}

}  // namespace
}  // namespace tarvok::test
