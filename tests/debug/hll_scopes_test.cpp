// Scopes of functions whose brackets are not one balanced pair round the
// body: blocks side by side (gcc -O2), brackets too many or too few, and
// brackets outside any function.  The procedure encloses every block, the
// blocks nest as the brackets do and keep inside the function and clear of
// each other, and every begin has its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/inproc.h"
#include "debug/stab_table.h"
#include "support/hll_decoder.h"
#include "support/image_builder.h"
#include "support/omf_reader.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

const char *const INT = "int:t1=r1;-2147483648;2147483647;";
// 0x30 bytes of code: f at 0, g at 0x20.
const std::vector<std::uint8_t> TEXT(0x30, 0x90);

struct ScopeCase {
  const char *what;
  // After the int type and f at 0 with a parameter a.  With a.out input
  // the prologue is the first N_LBRAC's offset: the function-wide blocks
  // start there.
  std::vector<StabEntry> entries;
  std::string warnings;
  std::vector<std::string> f;  // the records of f, up to its end
};

std::vector<ScopeCase> scope_cases() {
  const std::string unbalanced = "tarvok warning: Unbalanced N_LBRAC/N_RBRAC in function f\n";
  return {
      {"blocks side by side, the second with an inner block",
       {{"x:1", N_LSYM, 4}, {"", N_LBRAC, 2}, {"", N_RBRAC, 6}, {"y:1", N_LSYM, 8}, {"", N_LBRAC, 8},
        {"z:1", N_LSYM, 12}, {"", N_LBRAC, 9}, {"", N_RBRAC, 10}, {"", N_RBRAC, 14}},
       "",
       {"procedure f at unfixed 0x0 length 0x20 prologue 2 body-end 0x20: int (int)",
        "  block at unfixed 0x2 length 0x1E", "    auto a [frame+8]: int", "    block at unfixed 0x2 length 0x1E",
        "      block at unfixed 0x2 length 0x4", "        auto x [frame+4]: int", "      end",
        "      block at unfixed 0x8 length 0x6", "        auto y [frame+8]: int",
        "        block at unfixed 0x9 length 0x1", "          auto z [frame+12]: int", "        end", "      end",
        "    end", "  end", "end"}},
      {"an N_RBRAC too many",
       {{"", N_LBRAC, 2}, {"x:1", N_LSYM, 4}, {"", N_RBRAC, 6}, {"", N_RBRAC, 8}, {"", N_LBRAC, 10},
        {"", N_RBRAC, 12}},
       unbalanced,
       {"procedure f at unfixed 0x0 length 0x20 prologue 2 body-end 0x20: int (int)",
        "  block at unfixed 0x2 length 0x1E", "    auto a [frame+8]: int", "    block at unfixed 0x2 length 0x1E",
        "      block at unfixed 0x2 length 0x4", "        auto x [frame+4]: int", "      end",
        "      block at unfixed 0xA length 0x2", "      end", "    end", "  end", "end"}},
      {"an N_LBRAC never closed: its blocks end with the function",
       {{"", N_LBRAC, 2}, {"x:1", N_LSYM, 4}, {"", N_LBRAC, 4}, {"", N_RBRAC, 6}},
       unbalanced,
       {"procedure f at unfixed 0x0 length 0x20 prologue 2 body-end 0x20: int (int)",
        "  block at unfixed 0x2 length 0x1E", "    auto a [frame+8]: int", "    block at unfixed 0x2 length 0x1E",
        "      block at unfixed 0x2 length 0x1E", "        block at unfixed 0x4 length 0x2",
        "          auto x [frame+4]: int", "        end", "      end", "    end", "  end", "end"}},
      {"an N_RBRAC before any N_LBRAC",
       {{"", N_RBRAC, 2}, {"x:1", N_LSYM, 4}, {"", N_LBRAC, 4}, {"", N_RBRAC, 6}},
       unbalanced,
       {"procedure f at unfixed 0x0 length 0x20 prologue 0 body-end 0x20: int (int)",
        "  block at unfixed 0x0 length 0x20", "    auto a [frame+8]: int", "    block at unfixed 0x0 length 0x20",
        "      block at unfixed 0x4 length 0x2", "        auto x [frame+4]: int", "      end", "    end", "  end",
        "end"}},
      {"blocks that overlap the one before or run past the function",
       {{"", N_LBRAC, 2}, {"", N_RBRAC, 10}, {"", N_LBRAC, 6}, {"", N_RBRAC, 0x40}},
       "",
       {"procedure f at unfixed 0x0 length 0x20 prologue 2 body-end 0x20: int (int)",
        "  block at unfixed 0x2 length 0x1E", "    auto a [frame+8]: int", "    block at unfixed 0x2 length 0x1E",
        "      block at unfixed 0x2 length 0x8", "      end", "      block at unfixed 0xA length 0x16", "      end",
        "    end", "  end", "end"}},
  };
}

TEST(HllScopes, FunctionsWhoseBracketsAreNotOnePair) {
  for (const ScopeCase &c : scope_cases()) {
    StabTableBuilder t;
    t.add(INT, N_LSYM).add("f:F1", N_FUN, 0).add("a:p1", N_PSYM, 8);
    for (const StabEntry &e : c.entries) t.add(e.str, e.type, e.value, e.desc);
    // g follows, a function of one bracket pair: its form is the usual one.
    t.add("g:F1", N_FUN, 0x20).add("", N_LBRAC, 0x24).add("v:1", N_LSYM, 4).add("", N_RBRAC, 0x2C);
    auto d = convert_table(t, TEXT);
    EXPECT_EQ(d.warnings, c.warnings) << c.what;
    EXPECT_EQ(d.problems, std::vector<std::string>{}) << c.what;
    std::vector<std::string> got = symbols_after_cu(d);
    ASSERT_GE(got.size(), 1u + c.f.size()) << c.what;
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.begin() + 1 + static_cast<std::ptrdiff_t>(c.f.size())),
              c.f)
        << c.what;
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1 + static_cast<std::ptrdiff_t>(c.f.size()), got.end()),
              (std::vector<std::string>{
                  "procedure g at unfixed 0x20 length 0x10 prologue 4 body-end 0x10: int ()",
                  "  block at unfixed 0x24 length 0x8", "    block at unfixed 0x24 length 0x8",
                  "      auto v [frame+4]: int", "    end", "  end", "end"}))
        << c.what;
  }
}

// Brackets before the first function belong to no procedure: they are
// passed over, the left one with a warning (the variable is written as
// the table has it, at file scope).
TEST(HllScopes, BracketsOutsideAnyFunction) {
  StabTableBuilder t;
  t.add(INT, N_LSYM).add("", N_LBRAC, 1).add("x:1", N_LSYM, 4).add("", N_RBRAC, 2).add("f:F1", N_FUN, 0);
  auto d = convert_table(t, TEXT);
  EXPECT_EQ(d.warnings, "tarvok warning: Invalid N_LBRAC\n");
  EXPECT_EQ(d.problems, (std::vector<std::string>{"$$SYMBOLS 0x24: frame-relative variable x outside a procedure"}));
  for (const std::string &l : symbols_after_cu(d)) EXPECT_EQ(l.find("block at unfixed 0x1 "), std::string::npos) << l;
}

// The same end to end with ELF input: an object whose f leaves a bracket
// open and whose g has one too many, converted, read back and decoded.
TEST(HllScopes, UnbalancedBracketsInAnElfObject) {
  constexpr std::uint32_t SHT_PROGBITS = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
  constexpr std::uint8_t STB_GLOBAL = 1, STT_FUNC = 2;
  ElfBuilder b;
  Bytes code = from_hex("55 89 e5 83 ec 08");
  code.resize(0x20, 0x90);
  Bytes g = from_hex("55 89 e5");
  g.resize(0x10, 0x90);
  code.insert(code.end(), g.begin(), g.end());
  int text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, code);
  ElfBuilder::SymRef fs = b.add_symbol("f", 0, 0x20, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text));
  ElfBuilder::SymRef gs = b.add_symbol("g", 0x20, 0x10, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text));
  b.stab_header("a.c");
  b.add_stab("a.c", N_SO, 0, 0, 0);
  b.add_stab(INT, N_LSYM, 0, 0, 0);
  b.add_stab("f:F1", N_FUN, 0, 1, 0);
  b.add_stab("a:p1", N_PSYM, 0, 1, 8);
  b.add_stab("", N_LBRAC, 0, 0, 6);
  b.add_stab("x:1", N_LSYM, 0, 2, static_cast<std::uint32_t>(-4));
  b.add_stab("", N_LBRAC, 0, 0, 8);
  b.add_stab("", N_RBRAC, 0, 0, 0xC);
  b.add_stab("", N_FUN, 0, 0, 0x20);
  b.add_stab("g:F1", N_FUN, 0, 3, 0);
  b.add_stab("", N_RBRAC, 0, 0, 4);
  b.add_stab("y:1", N_LSYM, 0, 4, static_cast<std::uint32_t>(-4));
  b.add_stab("", N_LBRAC, 0, 0, 6);
  b.add_stab("", N_RBRAC, 0, 0, 8);
  b.add_stab("", N_FUN, 0, 0, 0x10);
  // The functions' entries (3 and 10, after the header) relocated as gas
  // does it, against their symbols.
  constexpr std::uint8_t R_386_32 = 1;
  b.add_rel(b.stab_section(), 3 * 12 + 8, R_386_32, fs);
  b.add_rel(b.stab_section(), 10 * 12 + 8, R_386_32, gs);
  TempDir dir;
  std::string in = (dir / "unbalanced.o").string(), out = (dir / "unbalanced.obj").string();
  Bytes image = b.build();
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(image.data()),
                                            static_cast<std::streamsize>(image.size()));
  CapturedWarnings w;
  ASSERT_EQ(run_tarvok_inprocess({"-o", out, in}, RunHooks{&w}), 0);
  EXPECT_EQ(w.text,
            "tarvok warning: Unbalanced N_LBRAC/N_RBRAC in function f\n"
            "tarvok warning: Unbalanced N_LBRAC/N_RBRAC in function g\n");
  OmfFile f = read_object(slurp(out));
  ASSERT_EQ(f.problems, std::vector<std::string>{});
  ASSERT_EQ(f.modules.size(), 1u);
  HllDecoded d = decode_hll(f.modules[0]);
  EXPECT_EQ(d.problems, std::vector<std::string>{});
  std::vector<std::string> got = symbols_after_cu(d);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "change-segment TEXT32",
                     "procedure f at TEXT32+0x0 length 0x20 prologue 6 body-end 0x20: int (int)",
                     "  block at TEXT32+0x6 length 0x1A",
                     "    auto a [frame+8]: int",
                     "    block at TEXT32+0x6 length 0x1A",
                     "      block at TEXT32+0x6 length 0x1A",
                     "        block at TEXT32+0x8 length 0x4",
                     "          auto x [frame-4]: int",
                     "        end",
                     "      end",
                     "    end",
                     "  end",
                     "end",
                     "procedure g at TEXT32+0x20 length 0x10 prologue 3 body-end 0x10: int ()",
                     "  block at TEXT32+0x23 length 0xD",
                     "    block at TEXT32+0x23 length 0xD",
                     "      block at TEXT32+0x26 length 0x2",
                     "        auto y [frame-4]: int",
                     "      end",
                     "    end",
                     "  end",
                     "end",
                 }));
}

}  // namespace
}  // namespace tarvok::test
