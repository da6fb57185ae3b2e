// Symbols, procedures and scopes: the $$SYMBOLS records the converter
// writes for stab tables made in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/inproc.h"
#include "debug/stabshll.h"
#include "debug/stab_table.h"

namespace tarvok::test {
namespace {

const char *const INT = "int:t1=r1;-2147483648;2147483647;";
const std::vector<std::uint8_t> PROLOGUE6 = {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08, 0x90, 0x90, 0x90, 0x90, 0x90,
                                             0x90, 0x90, 0x90, 0x90, 0x90, 0xC9, 0xC3, 0x90, 0x90};

TEST(HllSymbols, AnEmptyTableGivesTheCompileUnitAndOneSegment) {
  auto d = convert_table(StabTableBuilder{});
  EXPECT_EQ(symbols_after_cu(d), (std::vector<std::string>{"change-segment unfixed 0x0"}));
  EXPECT_TRUE(d.tables.tt.empty());
  EXPECT_EQ(d.problems, std::vector<std::string>{});
}

TEST(HllSymbols, AFunctionWithParametersLocalsAndABlock) {
  StabTableBuilder t;
  t.add(INT, N_LSYM)
      .add("f:F1", N_FUN)
      .add("a:p1", N_PSYM, 8)
      .add("b:p1", N_PSYM, 12)
      .add("x:1", N_LSYM, static_cast<std::uint32_t>(-4))
      .add("", N_LBRAC, 6)
      .add("", N_RBRAC, 18);
  auto d = convert_table(t, PROLOGUE6);
  EXPECT_EQ(symbols_after_cu(d), (std::vector<std::string>{
                                     "change-segment unfixed 0x0",
                                     "procedure f at unfixed 0x0 length 0x14 prologue 6 body-end 0x14: int (int, int)",
                                     "  block at unfixed 0x6 length 0xC",
                                     "    auto a [frame+8]: int",
                                     "    auto b [frame+12]: int",
                                     "    block at unfixed 0x6 length 0xC",
                                     "      auto x [frame-4]: int",
                                     "    end",
                                     "  end",
                                     "end",
                                 }));
  EXPECT_EQ(d.problems, std::vector<std::string>{});
  // Each begin record and the procedure record have their relocation;
  // the change-segment record has one for its segment number.
  ASSERT_EQ(d.tables.sst_reloc.size(), 4u);
  EXPECT_EQ(d.tables.sst_reloc[0].r_length, 1);
  for (int i = 1; i < 4; i++) {
    EXPECT_EQ(d.tables.sst_reloc[static_cast<std::size_t>(i)].r_symbolnum, N_TEXT);
    EXPECT_EQ(d.tables.sst_reloc[static_cast<std::size_t>(i)].r_length, 2);
  }
}

TEST(HllSymbols, AFunctionWithoutBlocksClosesItsScopesAfterItsLocals) {
  StabTableBuilder t;
  t.add(INT, N_LSYM).add("f:F1", N_FUN).add("a:p1", N_PSYM, 8).add("x:1", N_LSYM, static_cast<std::uint32_t>(-4));
  t.add("g:F1", N_FUN, 16);
  // a.out input takes the prologue length 0 of a function without blocks
  // as it is.
  auto d = convert_table(t, PROLOGUE6);
  EXPECT_EQ(symbols_after_cu(d), (std::vector<std::string>{
                                     "change-segment unfixed 0x0",
                                     "procedure f at unfixed 0x0 length 0x10 prologue 0 body-end 0x10: int (int)",
                                     "  block at unfixed 0x0 length 0x10",
                                     "    auto a [frame+8]: int",
                                     "    block at unfixed 0x0 length 0x10",
                                     "      auto x [frame-4]: int",
                                     "    end",
                                     "  end",
                                     "end",
                                     "procedure g at unfixed 0x10 length 0x4 prologue 0 body-end 0x4: int ()",
                                     "  block at unfixed 0x10 length 0x4",
                                     "    block at unfixed 0x10 length 0x4",
                                     "    end",
                                     "  end",
                                     "end",
                                 }));
}

TEST(HllSymbols, TypeDefinitionsBeforeTheParametersLoseNone) {
  // gcc 12 writes the definitions of the types a function uses between
  // its N_FUN and its parameters.
  StabTableBuilder t;
  t.add("f:F1=r1;-2147483648;2147483647;", N_FUN)
      .add("int:t1", N_LSYM)
      .add("node:T2=s4v:1,0,32;;", N_LSYM)
      .add("a:p1", N_PSYM, 8)
      .add("n:p3=*2", N_PSYM, 12)
      .add("", N_LBRAC, 0)
      .add("", N_RBRAC, 16);
  auto d = convert_table(t, PROLOGUE6);
  const HllProcedure *f = d.procedure("f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, "int (int, struct node *)");
  ASSERT_EQ(f->vars.size(), 2u);
  EXPECT_EQ(f->vars[0].name, "a");
  EXPECT_EQ(f->vars[1].name, "n");
  EXPECT_EQ(f->vars[1].type, "struct node *");
  EXPECT_EQ(f->vars[1].depth, 1);
}

struct Register {
  std::uint32_t number;
  int code;
};

TEST(HllSymbols, RegisterVariables) {
  const Register cases[] = {{0, 0x10}, {3, 0x13}, {7, 0x17}, {8, -1}, {11, -1}, {12, 0x80}, {19, 0x87}, {20, -1}};
  for (const Register &r : cases) EXPECT_EQ(hll_register_code(r.number), r.code) << r.number;
  StabTableBuilder t;
  t.add(INT, N_LSYM).add("f:F1", N_FUN).add("r:r1", N_RSYM, 3).add("q:r1", N_RSYM, 9).add("", N_LBRAC).add("", N_RBRAC, 4);
  auto d = convert_table(t, PROLOGUE6);
  EXPECT_EQ(d.warnings, "tarvok warning: unknown register 9\n");
  ASSERT_EQ(d.procedures.size(), 1u);
  ASSERT_EQ(d.procedures[0].vars.size(), 1u);
  EXPECT_EQ(d.procedures[0].vars[0].where, "ebx");
}

TEST(HllSymbols, EntriesOfTheWrongKind) {
  struct Case {
    const char *str;
    std::uint8_t type;
    const char *warning;
  };
  const Case cases[] = {
      {"x:S1", N_LSYM, "Cannot use symbol type S with N_LSYM"},
      {"x:V1", N_RSYM, "Cannot use symbol type V with N_RSYM"},
      {"x:p1", N_STSYM, "Cannot use argument symbol with N_STSYM"},
      {"x:r1", N_LCSYM, "Cannot use register symbol with N_LCSYM"},
      {"x:1", N_STSYM, "Cannot use local symbol with N_STSYM"},
      {"x:F1", N_LSYM, "Cannot use function with N_LSYM"},
      {"x:f1", N_GSYM, "Cannot use function with N_GSYM"},
  };
  for (const Case &c : cases) {
    StabTableBuilder t;
    t.add(INT, N_LSYM).add(c.str, c.type);
    auto d = convert_table(t);
    EXPECT_EQ(d.warnings, std::string("tarvok warning: ") + c.warning + "\n") << c.str;
    EXPECT_EQ(symbols_after_cu(d).size(), 1u) << c.str;  // nothing written
  }
}

TEST(HllSymbols, AnLbracThatIsNotTheOneOpenedAhead) {
  StabTableBuilder t;
  // The continued string of y swallows the second N_LBRAC, which was
  // opened ahead already.
  t.add(INT, N_LSYM)
      .add("f:F1", N_FUN)
      .add("", N_LBRAC, 0)
      .add("y:1\\", N_LSYM)
      .add("", N_LBRAC, 2)
      .add("", N_LBRAC, 3)
      .add("", N_RBRAC, 4)
      .add("", N_RBRAC, 5)
      .add("", N_RBRAC, 6);
  auto d = convert_table(t, PROLOGUE6);
  EXPECT_EQ(d.warnings, "tarvok warning: Invalid N_LBRAC\n");
}

// A front end with the symbols _g (entry 1, data at 0x40), ext (entry 2,
// undefined), and nothing else; it notes the types it is given.
struct DataSymbols : DebugSource {
  std::vector<std::pair<std::int64_t, int>> types;
  std::int64_t find_symbol(std::string_view n) override { return n == "_g" ? 1 : n == "e" ? 2 : -1; }
  void set_hll_type(std::int64_t i, int t) override { types.emplace_back(i, t); }
};

TEST(HllSymbols, GlobalVariables) {
  DataSymbols source;
  StabTableBuilder t;
  t.add(INT, N_LSYM)
      .add("_g", N_DATA | N_EXT, 0x40)
      .add("e", N_EXT, 0)
      .add("g:G1", N_GSYM)
      .add("h:G1", N_GSYM, 0x24)
      .add("e:G1", N_GSYM)
      .add("c", 0xFE)
      .add("c:G1", N_GSYM, 0xFFFFCFBB);
  auto d = convert_table(t, {}, &source);
  EXPECT_EQ(d.warnings, "tarvok warning: Cannot find address of communal/external variable c\n");
  ASSERT_EQ(d.file_scope.size(), 3u);
  EXPECT_EQ(d.file_scope[0].where, "unfixed 0x40");  // the symbol's value
  EXPECT_EQ(d.file_scope[1].where, "unfixed 0x24");  // the stab's own
  EXPECT_EQ(d.file_scope[2].where, "unfixed 0x0");
  EXPECT_EQ(source.types, (std::vector<std::pair<std::int64_t, int>>{{1, 0x82}, {2, 0x82}}));
  // Relocations after the change-segment record's: _g by its segment type,
  // h as data, e as the external entry 2.
  ASSERT_EQ(d.tables.sst_reloc.size(), 7u);
  EXPECT_EQ(d.tables.sst_reloc[1].r_symbolnum, N_DATA | N_EXT);
  EXPECT_EQ(d.tables.sst_reloc[1].r_extern, 0);
  EXPECT_EQ(d.tables.sst_reloc[3].r_symbolnum, N_DATA);
  EXPECT_EQ(d.tables.sst_reloc[5].r_symbolnum, 2u);
  EXPECT_EQ(d.tables.sst_reloc[5].r_extern, 1);
  EXPECT_EQ(d.tables.sst_reloc[6].r_extern, 1);
}

TEST(HllSymbols, PrologueLengths) {
  struct Case {
    std::vector<std::uint8_t> code;
    std::uint32_t end;
    int length;
  };
  const Case cases[] = {
      {{0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08, 0xC3}, 7, 6},
      {{0x55, 0x89, 0xE5, 0x31, 0xC0, 0xC3}, 6, 3},
      {{0x31, 0xC0, 0xC3}, 3, 0},
      {{0x55, 0x89, 0xE5, 0x83, 0xEC}, 5, 3},   // the sub is cut by the end
      {{0x55, 0x89, 0xE5, 0x83, 0xEC, 0x08}, 5, 3},
      {{0x55, 0x89}, 2, 1},
      {{0x55}, 1, 1},
      {{}, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(get_prologue_length(0, c.end, c.code.data(), static_cast<std::uint32_t>(c.code.size())), c.length);
  // The end is limited to the code there is.
  std::vector<std::uint8_t> code = {0x90, 0x55, 0x89, 0xE5};
  EXPECT_EQ(get_prologue_length(1, 100, code.data(), 4), 3);
  EXPECT_EQ(get_prologue_length(9, 100, code.data(), 4), 0);
}

TEST(HllSymbols, CompileUnitRecord) {
  const char *old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  ConverterHarness h;
  h.test_clock().fix(ClockTime{1173103389, 0});  // 5 March 2007, 14:03:09
  h.write_cuinfo();
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  std::vector<std::uint8_t> want = {0x80, 0x1B, 0x40, 0x02, 0x04, ' ', ' ', ' ', ' ', 0x0B, 'F', 'e', 'b', ' ', '2',
                                    '8', ' ', '2', '0', '0', '6', 0x0E, 0x03, 0x09, 0x00, 0x05, 0x03, 0xD7, 0x07};
  EXPECT_EQ(h.tables.sst, want);
}

TEST(HllSymbols, MethodsFindTheirClass) {
  StabTableBuilder t;
  // The class of m by its method type's domain; that of n, whose type
  // names none, by the class definition that lists it.
  t.add(INT, N_LSYM)
      .add("K:Tt2=s4m::3=#2,1,5=*2,1;:_m;2A.;n::4=##1;:_n;2A.;;", N_LSYM)
      .add("_m:F1", N_FUN)
      .add("_n:F1", N_FUN, 4)
      .add("Q:Tt5=s4o::6=##1;:_o;2A.;;", N_GSYM)
      .add("_o:F1", N_FUN, 8);
  auto d = convert_table(t, PROLOGUE6);
  ASSERT_EQ(d.procedures.size(), 3u);
  EXPECT_TRUE(d.procedures[0].method);
  EXPECT_EQ(d.procedures[0].class_type, "class K");
  EXPECT_EQ(d.procedures[1].class_type, "class K");
  // Q is not an N_LSYM entry: no class for _o.
  EXPECT_EQ(d.procedures[2].class_type, "none");
  EXPECT_NE(d.warnings.find("tarvok warning:  Can't figure out which class method '_o' is a member of!\n"),
            std::string::npos)
      << d.warnings;
  EXPECT_EQ(d.problems, std::vector<std::string>{});
  // The class's own number in the type of m is the class being made.
  EXPECT_EQ(d.procedures[0].type, "int (class K *, int)");
  EXPECT_EQ(d.warnings.find("Cycle"), std::string::npos) << d.warnings;
  // Only the class that got a record is named.
  EXPECT_EQ(d.tags, (std::vector<std::string>{"0x200 K"}));
}

}  // namespace
}  // namespace tarvok::test
