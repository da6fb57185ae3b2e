// Diagnostics and hostile input text: every message is printable and one
// line per line of its format, input text is cut to a window while a stab
// is read, a warning repeated for one stab entry is shown once per module,
// and standard error grows no faster than the input.
#include <gtest/gtest.h>

#include <functional>

#include "common/inproc.h"
#include "debug/stab_table.h"
#include "debug/hll.h"
#include "support/image_builder.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {


// ---------------------------------------------------------------------------------
// The formatter

// Sets where the stabs parser stands, for the life of the object.
struct Reading {
  // Stab entry number. The cursor holds a pointer to this field, not a copy, so the object must
  // stay where it was built while the cursor is in use.
  std::int64_t index;
  ParseCursor cursor;
  Diag &diag;
  // Cursor that was set before this object, possibly null; the destructor puts it back, so
  // readings may nest if they end in reverse order.
  const ParseCursor *before;
  // Points `cursor` at the stab string, the place reached and the entry number, then hands its
  // address to `d`. The text at `start` must outlive the object, since only pointers are kept.
  Reading(Diag &d, const char *start, const char *at, std::int64_t entry)
      : index(entry), diag(d), before(d.cursor()) {
    cursor.start = start;
    cursor.ptr = at;
    cursor.pindex = &index;
    diag.set_cursor(&cursor);
  }
  ~Reading() { diag.set_cursor(before); }
};

// The same for a converter's parser.
struct ParserReading {
  // Entry number seen through `hll.cursor.pindex`; a test can assign to it to move on to another
  // entry without a new object.
  std::int64_t index;
  HllState &hll;
  // Fills in the cursor that the converter state already owns instead of installing another one,
  // so `Diag::set_cursor` is not called here.
  ParserReading(HllState &h, const char *start, const char *at, std::int64_t entry) : index(entry), hll(h) {
    hll.cursor.start = start;
    hll.cursor.ptr = at;
    hll.cursor.pindex = &index;
  }
  // Resets to an empty cursor rather than the earlier one, so these objects must not nest. It also
  // drops the pointer to `index`, which is about to die.
  ~ParserReading() { hll.cursor = ParseCursor{}; }
};

TEST(Diagnostics, FormatShowsStringAndCharacterArgumentsPrintably) {
  struct Case {
    std::string got, want;
  };
  // Mixes bytes that must be escaped (0x01, line end, 0x1b, 0x7f, 0xff) with a backslash that must
  // not: the backslash comes out single, so the shown form cannot always be turned back into the
  // input.
  const std::string nasty = "a\x01\n\x1b[0m\x7f\xff\\z";
  const Case cases[] = {
      {format("[%s]", nasty.c_str()), "[a\\x01\\x0a\\x1b[0m\\x7f\\xff\\z]"},
      {format("'%c' '%c' '%c'", 'q', '\0', '\n'), "'q' '\\x00' '\\x0a'"},
      {format("%.3s|%5s|%-5s|%c", "abcdef", "ab", "ab", 'x'), "abc|   ab|ab   |x"},
      {format("%d %ld %lld %u %x %02X %zu %%", -1, -2L, -3LL, 4u, 255u, 10u, std::size_t{7}), "-1 -2 -3 4 ff 0A 7 %"},
      {format("%*d|%-*d|%.*s", 4, 1, 3, 2, 2, "xyz"), "   1|2  |xy"},
      // The format's own line ends stay.
      {format("one\n two: %s", "x\ny"), "one\n two: x\\x0ay"},
      // Long strings are shown whole while no stab is being read (file names).
      {format("%s", std::string(300, 'f').c_str()), std::string(300, 'f')},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
}

// Each cut result is checked against a width of 80 columns, the "..." marks included. A cut on one
// side leaves 77 characters of text, a cut on both sides 74.
TEST(Diagnostics, ShownTextWindowsAroundTheFault) {
  // The character at offset i is the digit i % 10, so a window that is off by one shows up in the
  // comparison: the middle case must begin with '3', from offset 63.
  const std::string digits = [] {
    std::string s;
    for (int i = 0; i < 200; i++) s += static_cast<char>('0' + i % 10);
    return s;
  }();
  struct Case {
    const char *what;
    std::string text;
    // Offset into the raw text, before escaping. It may lie past the end: 200 and 5000 give the
    // same window over the 200 digits, their last 77.
    std::size_t fault;
    std::string want;
  };
  const Case cases[] = {
      {"short, whole", "abc", 1, "abc"},
      {"exactly the width", std::string(80, 'w'), 40, std::string(80, 'w')},
      {"fault at the start", digits, 0, digits.substr(0, 77) + "..."},
      {"fault at the end", digits, 200, "..." + digits.substr(123)},
      {"fault past the end", digits, 5000, "..." + digits.substr(123)},
      {"fault in the middle", digits, 100, "..." + digits.substr(63, 74) + "..."},
      {"escapes count four", std::string(30, '\x01'), 0, [] {
         // An escape is never split: 19 of them take 76 columns and the dots make 79, while a
         // twentieth would need 83.
         std::string s;
         for (int i = 0; i < 19; i++) s += "\\x01";
         return s + "...";
       }()},
  };
  for (const Case &c : cases) {
    std::string got = shown_text(c.text, c.fault);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), SHOWN_TEXT_WIDTH) << c.what;
  }
}

TEST(Diagnostics, WhileAStabIsReadEveryStringIsWindowed) {
  // The '!' stands at offset 1007, after 7 characters of prefix and 1000 of 'm', far enough from
  // both ends that the window is cut on each side.
  std::string stab = "s:T2=s4" + std::string(1000, 'm') + "!rest" + std::string(1000, 'r');
  const char *s = stab.c_str();
  const char *bang = s + stab.find('!');
  std::string name(500, 'n');
  Diag diag;
  // The cursor has to be in place when `format` is called, since the same `%s` shows a long string
  // whole when no stab is being read.
  Reading r(diag, s, bang, 3);
  // The stab string around where reading stands, other strings from their start.
  std::string got = diag.format("%s|%s", s, name.c_str());
  // The window starts 37 characters before the fault and is 74 long, so here it holds 37 'm', the
  // '!', "rest" and 32 'r'.
  std::size_t at = stab.find('!');
  EXPECT_EQ(got, "..." + stab.substr(at - 37, 74) + "...|" + std::string(77, 'n') + "...");
}

// ---------------------------------------------------------------------------------
// Repeats

class Repeats : public ::testing::Test, public ConverterHarness {
 protected:
  // Collected warning text. It grows with each message, so a test that compares one module at a
  // time clears it in between.
  CapturedLines &w = warning_lines();
};

// Repeats are matched by entry and format, not by the finished text: the numbers 0 to 999 differ,
// yet only the first message appears.
TEST_F(Repeats, ShownOncePerEntryAndCountedAtTheEndOfTheModule) {
  const std::string stab = "v:t2=zz";
  {
    // Offset 5 of "v:t2=zz" is the first 'z', which is the character and position the info line
    // reports.
    ParserReading r(hll, stab.c_str(), stab.c_str() + 5, 7);
    for (int i = 0; i < 1000; i++) warning_parse("Undefined stabs type %d referenced", i);
    for (int i = 0; i < 3; i++) diag.warning("Cannot use symbol type %c with N_%s", 'x', "LSYM");
    // A new entry number makes the same format count as new, so the warning with 5000 is shown
    // although 999 like it were just held back for entry 7.
    r.index = 8;
    warning_parse("Undefined stabs type %d referenced", 5000);
  }
  // Outside any entry nothing is held back.
  for (int i = 0; i < 2; i++) diag.warning("Unknown relocation type ignored");
  // Only `warning_parse` adds the info line with the stab, and only when its warning is shown. No
  // summary line may appear yet, as the module has not ended.
  const std::string shown =
      "tarvok warning: Undefined stabs type 0 referenced\n"
      "tarvok info: parsing 'z' at position 5:\nv:t2=zz\n"
      "tarvok warning: Cannot use symbol type x with N_LSYM\n"
      "tarvok warning: Undefined stabs type 5000 referenced\n"
      "tarvok info: parsing 'z' at position 5:\nv:t2=zz\n"
      "tarvok warning: Unknown relocation type ignored\n"
      "tarvok warning: Unknown relocation type ignored\n";
  EXPECT_EQ(w.text, shown);
  // Prints the held-back counts, each with the text of the message that was shown: 1000 - 1 = 999
  // and 3 - 1 = 2. Entry 8 had a single warning and gets no line.
  diag.end_module();
  EXPECT_EQ(w.text, shown +
                        "tarvok warning: 999 more warnings like this suppressed (sym no.7): Undefined stabs type 0 "
                        "referenced\n"
                        "tarvok warning: 2 more warnings like this suppressed (sym no.7): Cannot use symbol type x "
                        "with N_LSYM\n");
  // The next module starts afresh.
  w.text.clear();
  {
    // Entry 7 again, with a warning already shown for it in the module before. It must appear once
    // more, and the following `end_module` must add nothing.
    ParserReading r(hll, stab.c_str(), stab.c_str(), 7);
    diag.warning("Cannot use symbol type %c with N_%s", 'x', "LSYM");
  }
  diag.end_module();
  EXPECT_EQ(w.text, "tarvok warning: Cannot use symbol type x with N_LSYM\n");
}

// Quiet mode drops the five `warning_qc` calls without a trace in the summary, while plain
// `warning` still shows the first of two and counts the other.
TEST_F(Repeats, QuietWarningsAreNeitherShownNorCounted) {
  std::string stab = "x:1";
  diag.set_quiet(true);
  {
    ParserReading r(hll, stab.c_str(), stab.c_str(), 1);
    for (int i = 0; i < 5; i++) diag.warning_qc("Unknown relocation type ignored");
    diag.warning("Invalid N_LBRAC");
    diag.warning("Invalid N_LBRAC");
  }
  diag.end_module();
  EXPECT_EQ(w.text,
            "tarvok warning: Invalid N_LBRAC\n"
            "tarvok warning: 1 more warnings like this suppressed (sym no.1): Invalid N_LBRAC\n");
}

// ---------------------------------------------------------------------------------
// Hostile input text, end to end

constexpr std::uint32_t SHT_PROGBITS = 1;
constexpr std::uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr std::uint8_t STB_GLOBAL = 1, STT_FUNC = 2, STT_OBJECT = 1;
constexpr std::uint16_t SHN_COMMON = 0xFFF2;
// Messages print the stab type in decimal, so N_LSYM appears as "type=128" in the expected text
// below.
constexpr std::uint8_t N_GSYM = 0x20, N_FUN = 0x24, N_SO = 0x64, N_LSYM = 0x80;

// Defines type 1, which the other stabs use as a valid member or return type. Type 99 is defined
// nowhere, which is what the undefined-type cases rely on.
const char *const kInt = "int:t1=r1;-2147483648;2147483647;";

// An ELF module with a common variable `v` and these stabs after the file name.
Bytes elf_with_stabs(const std::vector<std::pair<std::string, std::uint8_t>> &stabs) {
  ElfBuilder b;
  b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, from_hex("c3"));
  // Gives the "v:G2" stabs a global symbol of the same name to refer to.
  b.add_symbol("v", 0, 4, STB_GLOBAL, STT_OBJECT, SHN_COMMON);
  // The header is entry 0, the file name 1 and `int` 2, so the first stab passed in is "sym no.3".
  // Adding an entry before the loop would shift the numbers in the expected messages.
  b.stab_header("a.c");
  b.add_stab("a.c", N_SO, 0, 0, 0);
  b.add_stab(kInt, N_LSYM, 0, 0, 0);
  for (const auto &[s, type] : stabs) b.add_stab(s, type, 0, 0, 0);
  return b.build();
}

// Builds one structure of n four-byte members, each written as name:type,bit offset,bit size. For
// n = 2 the result is "s:T2=s8m0:99,0,32;m1:99,32,32;;", where the last ';' closes the structure.
std::string members_of_undefined_type(int n) {
  std::string m;
  for (int i = 0; i < n; i++) m += "m" + std::to_string(i) + ":99," + std::to_string(i * 32) + ",32;";
  return "s:T2=s" + std::to_string(n * 4) + m + ";";
}

struct HostileCase {
  const char *what;
  // Called in the loop when the case's turn comes, so the large images are not all built up front.
  // Some of these functions refer to locals of the test and must not outlive it.
  std::function<Bytes()> image;
  std::vector<std::string> options;
  int status;
  std::vector<std::string> shown;  // lines (or parts of lines) standard error must hold
};

class HostileText : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(HostileText, StandardErrorStaysPrintableAndSmall) {
  const std::string long_name(100000, 'n');
  std::string long_members;
  // Nine characters a member make 180000. With the 7 of "s:T2=s4" before them and the closing ';'
  // at offset 180007, the '?' falls on 180008, the offset expected below.
  for (int i = 0; i < 20000; i++) long_members += "a:1,0,32;";
  const HostileCase cases[] = {
      {"20000 members of an undefined type",
       [] { return elf_with_stabs({{members_of_undefined_type(20000), N_LSYM}, {"v:G2", N_GSYM}}); },
       {},
       0,
       {"tarvok warning: stabs type 99 not defined\n",
        "tarvok info: parsing sym no.3 type=128 at char 'm' in position 22:\n"
        "s:T2=s80000m0:99,0,32;m1:99,32,32;m2:99,64,32;m3:99,96,32;m4:99,128,32;m5:99,...\n",
        "\ntarvok warning: 19999 more warnings like this suppressed (sym no.3): stabs type 99 not defined\n"}},
      // -q leaves the stabs warnings and their count alone.
      {"the same with -q",
       [] { return elf_with_stabs({{members_of_undefined_type(20000), N_LSYM}, {"v:G2", N_GSYM}}); },
       {"-q"},
       0,
       {"tarvok warning: stabs type 99 not defined\n",
        "\ntarvok warning: 19999 more warnings like this suppressed (sym no.3): stabs type 99 not defined\n"}},
      {"control bytes in a type",
       [] { return elf_with_stabs({{"t:t2=\x01\x1b[2J\x7f\xff", N_LSYM}}); },
       {},
       0,
       {"tarvok warning: Unknown type: \\x01\n",
        "tarvok info: parsing sym no.3 type=128 at char '\\x01' in position 5:\nt:t2=\\x01\\x1b[2J\\x7f\\xff\n"}},
      {"a line end behind a structure",
       [] { return elf_with_stabs({{"s:T2=s4a:1,0,32;;\nb", N_LSYM}}); },
       {},
       0,
       {"tarvok warning: unexpected character at end of stabs type: \\x0a (off 17)\n"
        " stabs: s:T2=s4a:1,0,32;;\\x0ab\n"}},
      {"a stab string that ends where a character is expected",
       [] { return elf_with_stabs({{"s:T2=s4a:1,0,", N_LSYM}}); },
       {},
       0,
       {"tarvok warning: syntax error in stabs: \\x00 (off 13)\n stabs: s:T2=s4a:1,0,\n"}},
      {"a method name with control bytes",
       [] { return elf_with_stabs({{"s:Tt2=s4f::3=##1;:_m\x01\x1b;2A.;;", N_GSYM}, {"_m\x01\x1b:F1", N_FUN}}); },
       {},
       0,
       {"tarvok warning:  Can't figure out which class method '_m\\x01\\x1b' is a member of!\n"}},
      {"a method name of 100000 characters",
       [&] {
         return elf_with_stabs({{"s:Tt2=s4f::3=##1;:_" + long_name + ";2A.;;", N_GSYM}, {"_" + long_name + ":F1", N_FUN}});
       },
       {},
       0,
       {"tarvok warning:  Can't figure out which class method '_" + std::string(76, 'n') + "...' is a member of!\n"}},
      {"an incomplete structure with a long name and control bytes",
       [&] { return elf_with_stabs({{"s:T2=s4m:3=xs\x02" + long_name + ":,0,32;;", N_LSYM}}); },
       {},
       0,
       {"tarvok warning: size of incomplete structure \\x02" + std::string(73, 'n') + "... is unknown (off "}},
      {"a structure of 180000 characters with a fault at its end",
       [&] { return elf_with_stabs({{"s:T2=s4" + long_members + ";?", N_LSYM}}); },
       {},
       0,
       {"tarvok warning: unexpected character at end of stabs type: ? (off 180008)\n stabs: ..." +
        (long_members + ";?").substr(long_members.size() + 2 - 77) + "\n"}},
      {"10000 entries with a fault each",
       [] {
         // Every entry has its own number, so holding back repeats does not help here; entries 3
         // to 10002 each report. At 12 bytes an entry, the limit of 48 times the input allows
         // about 576 bytes of messages for each.
         std::vector<std::pair<std::string, std::uint8_t>> s(10000, {"t:t2=\x01", N_LSYM});
         return elf_with_stabs(s);
       },
       {},
       0,
       {"tarvok info: parsing sym no.10002 type=128 at char '\\x01' in position 5:\n"}},
  };
  for (const HostileCase &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = c.image();
    write_file((dir / "in.o").string(), image);
    std::vector<std::string> args = c.options;
    // Relative names, with the scratch directory as working directory. Each case overwrites
    // `in.o`.
    args.insert(args.end(), {"-o", "out.obj", "in.o"});
    RunResult r = run_tarvok(args, {}, {}, dir.path().string());
    // Ends the whole test on a wrong status, so later cases do not run after it.
    ASSERT_TRUE(r.status_is(c.status)) << r;
    for (const std::string &s : c.shown)
      EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err.substr(0, 2000);
    // A small multiple of the input.  The worst is many entries of 12 bytes
    // sharing one faulty string: each entry shows each of its (three)
    // warnings once, a few hundred bytes in all.
    EXPECT_LE(r.err.size(), 48 * image.size() + 4096) << r.err.size() << " bytes for " << image.size();
    // Printable lines of bounded length.
    std::size_t line = 0;
    // `line` counts the characters since the last line end, the line end itself not included.
    for (char ch : r.err) {
      if (ch == '\n') {
        line = 0;
        continue;
      }
      // Where `char` is signed, bytes from 0x80 up are negative and fail the first comparison;
      // where it is unsigned they fail the second. Tabs fail too. ASSERT stops at the first bad
      // byte instead of reporting thousands.
      ASSERT_TRUE(ch >= 0x20 && ch <= 0x7E) << "byte " << static_cast<int>(static_cast<unsigned char>(ch));
      ASSERT_LE(++line, 256u);
    }
    EXPECT_TRUE(r.err.empty() || r.err.back() == '\n');
  }
}

// Names from an archive, in a warning and in a fatal error.
TEST_F(HostileText, ArchiveNamesArePrintable) {
  // Builds an object whose one-byte `.text` defines `name` as a global function. The index
  // returned by `add_section` ties the symbol to that section.
  auto elf_defining = [](const std::string &name) {
    ElfBuilder b;
    int text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, from_hex("c3"));
    b.add_symbol(name, 0, 1, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text));
    return b.build();
  };
  ArBuilder skipped;
  skipped.add_gnu_member("x\x01\x1b.o", to_bytes("no object"));
  // A valid member beside the bad one, so that there is still something to convert and the run
  // ends with status 0.
  skipped.add_gnu_member("f.o", elf_defining("f"));
  ArBuilder twice;
  twice.add_gnu_member("a.o", elf_defining("a\x01\nb"));
  // The same public name as in `a.o`, which makes the conversion fail with status 2 and puts the
  // control bytes into the fatal message.
  twice.add_gnu_member("b.o", elf_defining("a\x01\nb"));
  struct Case {
    const char *what;
    Bytes image;
    std::vector<std::string> options;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"a member that is no object", skipped.build(), {}, 0,
       "tarvok warning: `lib.a(x\\x01\\x1b.o)' is not an object file, skipped\n"},
      {"the same with -q", skipped.build(), {"-q"}, 0, ""},
      {"a public name defined twice", twice.build(), {}, 2,
       "tarvok: lib.lib: Symbol multiply defined: a\\x01\\x0ab\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file((dir / "lib.a").string(), c.image);
    std::vector<std::string> args = c.options;
    args.push_back("lib.a");
    RunResult r = run_tarvok(args, {}, {}, dir.path().string());
    EXPECT_TRUE(r.status_is(c.status)) << r;
    // Compares the whole of standard error, so an extra line fails too; with -q the skip warning
    // must leave it empty.
    EXPECT_EQ(r.err, c.err);
  }
}

// A run that a fatal error ended inside the stabs parser leaves nothing
// behind for the next one: its warnings are neither cut nor counted.
TEST_F(HostileText, AFatalErrorInsideTheParserLeavesNoCursorBehind) {
  // A name longer than a window.
  const std::string obj = (dir / "zero.o").string(), lib = (dir / (std::string(100, 'l') + ".a")).string();
  // Reading the stab "v:0" is what ends the first run with status 2.
  write_file(obj, elf_with_stabs({{"v:0", N_LSYM}}));
  ArBuilder ar;
  const std::string member = "m.o";
  ar.add_gnu_member(member, to_bytes("no object"));
  write_file(lib, ar.build());
  CapturedWarnings w;
  // Runs inside the test process, because separate processes would share no state and could not
  // show a cursor left over from the failed run.
  EXPECT_EQ(run_tarvok_inprocess({"-o", (dir / "zero.obj").string(), obj}, RunHooks{&w}), 2);
  // A leftover cursor would show in two ways: the library name of over 100 characters would be cut
  // to a window, and the second run's identical warning could be held back as a repeat.
  for (int i = 0; i < 2; i++) {
    // Also discards what the failed run wrote, so each comparison covers one run only.
    w.text.clear();
    EXPECT_EQ(run_tarvok_inprocess({lib}, RunHooks{&w}), 0);
    EXPECT_EQ(w.text, "tarvok warning: `" + lib + "(" + member + ")' is not an object file, skipped\n");
  }
}

}  // namespace
}  // namespace tarvok::test
