// DWARF that no compiler writes, made by DwarfGen: shapes whose cost grew
// with the square of their size, debugging information that would take
// more memory than an object of its size may use, and lists longer than an
// HLL record holds.  The cost is read from the module's budget (bytes
// taken, steps walked), not from the clock: the same under the sanitizers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/inproc.h"
#include "driver/driver.h"
#include "dwarf/dwarf_gen.h"
#include "elf/elfmodel.h"
#include "support/hll_decoder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

using Packing = DwarfGen::Packing;

struct Converted {
  std::string warnings;
  HllDecoded hll;
  std::vector<std::string> problems;  // of the object's records
  std::uint64_t used = 0, limit = 0, steps = 0;
};

// One object through the ELF front end in this process, so that its
// budget can be read afterwards.
Converted convert(const Bytes &object) {
  TempDir dir;
  const std::string out = (dir / "gen.obj").string();
  CapturedWarnings w;
  Converted c;
  {
    Driver driver{RunHooks(&w)};
    RunContext run = driver.context();
    ModuleOutput mo;
    mo.inp_fname = mo.error_fname = "gen.o";
    mo.out_fname = out;
    mo.out_file = std::fopen(out.c_str(), "wb");
    EXPECT_NE(mo.out_file, nullptr);
    ElfConverter conv(run, mo);
    conv.convert(View(std::span<const std::uint8_t>(object), "Truncated"));
    std::fclose(mo.out_file);
    c.used = conv.elfmod.dwarf_budget.used();
    c.limit = conv.elfmod.dwarf_budget.limit();
    c.steps = conv.elfmod.dwarf_budget.steps;
  }
  c.warnings = w.text;
  OmfFile f = read_object(slurp(out));
  c.problems = f.problems;
  if (f.modules.size() == 1) c.hll = decode_hll(f.modules[0]);
  return c;
}

std::size_t lines_of(const std::string &s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// The listing entries that begin with `prefix` (after the index).
std::vector<std::string> types_like(const HllDecoded &d, const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &t : d.types_listing) {
    const std::size_t sp = t.find(' ');
    if (sp != std::string::npos && t.compare(sp + 1, prefix.size(), prefix) == 0) out.push_back(t.substr(sp + 1));
  }
  return out;
}

// ---- Shapes that cost the square of their size ----

// An array of n dimensions of two elements each.
Bytes dimensions(std::uint32_t n) {
  DwarfGen g;
  const std::uint32_t i = g.int_type();
  const std::uint32_t a = g.array(i);
  for (std::uint32_t k = 0; k < n; k++) g.dimension(1);
  g.end();
  g.variable("a", a);
  return g.object();
}

// n structures named S, each of one member of its own name, each the type
// of a variable.
Bytes namesakes(std::uint32_t n) {
  DwarfGen g;
  const std::uint32_t i = g.int_type();
  for (std::uint32_t k = 0; k < n; k++) {
    const std::uint32_t s = g.structure("S", 4);
    g.member("m" + std::to_string(k), i, 0);
    g.end();
    g.variable("v" + std::to_string(k), s);
  }
  return g.object();
}

Bytes empty_dies(std::uint32_t n, Packing packing = Packing::none, std::size_t pad = 0) {
  DwarfGen g;
  for (std::uint32_t k = 0; k < n; k++) g.empty();
  g.pad_data(pad);
  return g.object(packing);
}

// n procedures of one byte each without a frame pointer (nops), their
// frame base the CFA, and one .debug_frame entry over all of them that
// moves the CFA at every byte: asking it about each procedure from the
// entry's start would cost the square of n.
Bytes one_frame_entry(std::uint32_t n) {
  DwarfGen g;
  g.text_size(n);
  for (std::uint32_t k = 0; k < n; k++) {
    g.function("f" + std::to_string(k), k, 1, true);
    g.end();
  }
  Bytes cie, fde, frame;
  put_u32(cie, 0xFFFFFFFF);  // a CIE
  for (std::uint8_t b : {1, 0, 1, 0x7C, 8, 0x0C, 4, 4}) put_u8(cie, b);  // version, "", factors, ra, def_cfa esp+4
  while (cie.size() % 4 != 0) put_u8(cie, 0);
  put_u32(fde, 0);  // its CIE
  put_u32(fde, 0);  // initial location, relocated against .text
  put_u32(fde, n);
  for (std::uint32_t k = 0; k < n; k++) {
    put_u8(fde, 0x41);                                    // advance_loc 1
    put_u8(fde, 0x0E), put_u8(fde, k % 2 ? 8 : 12);       // def_cfa_offset
  }
  while (fde.size() % 4 != 0) put_u8(fde, 0);
  put_u32(frame, static_cast<std::uint32_t>(cie.size()));
  put_bytes(frame, cie);
  const auto fde_at = static_cast<std::uint32_t>(frame.size());
  put_u32(frame, static_cast<std::uint32_t>(fde.size()));
  put_bytes(frame, fde);
  g.debug_frame(frame, {fde_at + 8});
  return g.object();
}

// One function in n pieces of one byte, with n parameters: each piece that
// became a procedure would convert them all again.
Bytes pieces(std::uint32_t n) {
  DwarfGen g;
  const std::uint32_t i = g.int_type();
  g.text_size(2 * n);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> at;
  for (std::uint32_t k = 0; k < n; k++) at.emplace_back(2 * k, 1);
  g.function_in_pieces("split", at);
  for (std::uint32_t k = 0; k < n; k++) g.parameter(i);
  g.end();
  return g.object();
}

Bytes line_rows(std::uint32_t n, bool one_address = false) {
  DwarfGen g;
  g.line_rows(n, one_address);
  return g.object();
}

TEST(ElfDwarfHostile, DimensionsAndNamesakesComeOutRight) {
  // Each dimension's size is its elements' times its length (the decoder
  // names them from the elements out).
  DwarfGen g;
  const std::uint32_t i = g.int_type();
  const std::uint32_t a = g.array(i);
  for (unsigned upper : {1u, 2u, 3u}) g.dimension(upper);
  g.end();
  g.variable("a", a);
  Converted c = convert(g.object());
  EXPECT_EQ(c.warnings, "");
  EXPECT_EQ(c.hll.problems, std::vector<std::string>{});
  EXPECT_EQ(types_like(c.hll, "array"),
            (std::vector<std::string>{"array int[4], 16 bytes, index int", "array int[4][3], 48 bytes, index int",
                                      "array int[4][3][2], 96 bytes, index int"}));
  // Structures of one name are told apart by what they hold; equal ones
  // are one record.
  DwarfGen h;
  const std::uint32_t j = h.int_type();
  std::vector<std::uint32_t> s;
  for (const char *m : {"a", "b", "c", "a"}) {
    s.push_back(h.structure("S", 4));
    h.member(m, j, 0);
    h.end();
  }
  for (std::size_t k = 0; k < s.size(); k++) h.variable("v" + std::to_string(k), s[k]);
  c = convert(h.object());
  EXPECT_EQ(c.warnings, "");
  EXPECT_EQ(c.hll.problems, std::vector<std::string>{});
  EXPECT_EQ(types_like(c.hll, "struct S"),
            (std::vector<std::string>{"struct S, 4 bytes, 1 members: int a @0", "struct S, 4 bytes, 1 members: int b @0",
                                      "struct S, 4 bytes, 1 members: int c @0"}));
}

// Each shape at n and 2n: the steps walked and the memory taken at most
// 2.5 times as many (the square would be 4).
TEST(ElfDwarfHostile, TheCostOfEachShapeGrowsWithItsSize) {
  struct Shape {
    const char *what;
    std::function<Bytes(std::uint32_t)> make;
    std::uint32_t n;
    std::string warning = "";  // of the smaller one
  };
  const Shape shapes[] = {
      {"dimensions of one array", dimensions, 20000},
      {"structures of one name", namesakes, 10000},
      {"DIEs", [](std::uint32_t n) { return empty_dies(n); }, 200000},
      {"line rows", [](std::uint32_t n) { return line_rows(n); }, 200000},
      {"procedures under one call frame entry", one_frame_entry, 3000},
      // The first 16 pieces are procedures, and a warning says so.
      {"pieces of one function", pieces, 3000,
       "tarvok warning: gen.o: `split' has 3000 pieces of code; the first 16 are procedures\n"},
  };
  for (const Shape &s : shapes) {
    const Converted one = convert(s.make(s.n)), two = convert(s.make(2 * s.n));
    EXPECT_EQ(one.warnings, s.warning) << s.what;
    ASSERT_GT(one.steps, s.n / 2) << s.what;
    ASSERT_GT(one.used, 0u) << s.what;
    const double steps = static_cast<double>(two.steps) / static_cast<double>(one.steps);
    const double bytes = static_cast<double>(two.used) / static_cast<double>(one.used);
    EXPECT_LE(steps, 2.5) << s.what << ": " << one.steps << " steps, then " << two.steps;
    EXPECT_LE(bytes, 2.5) << s.what << ": " << one.used << " bytes, then " << two.used;
    std::printf("%-26s %7u: %9llu steps %10llu bytes; %7u: %9llu steps %10llu bytes (x%.2f, x%.2f)\n", s.what, s.n,
                static_cast<unsigned long long>(one.steps), static_cast<unsigned long long>(one.used), 2 * s.n,
                static_cast<unsigned long long>(two.steps), static_cast<unsigned long long>(two.used), steps, bytes);
  }
}

// A typedef name longer than the 255 characters of its record would be
// found by no lookup if cut: left out, and all such counted in one warning.
TEST(ElfDwarfHostile, OverlongTypedefNamesAreLeftOutWithOneWarning) {
  DwarfGen g;
  const std::uint32_t i = g.int_type();
  g.variable("a", g.typedef_of("count_t", i));
  g.variable("b", g.typedef_of(std::string(300, 'L'), i), 4);
  g.variable("c", g.typedef_of(std::string(400, 'M'), i), 8);
  Converted c = convert(g.object());
  EXPECT_EQ(c.hll.problems, std::vector<std::string>{});
  EXPECT_EQ(c.hll.typedefs, std::vector<std::string>{"count_t: int"});
  EXPECT_EQ(c.warnings,
            "tarvok warning: gen.o: 2 typedef names longer than the 255 characters of a typedef record left out (the longest: "
            "400)\n");
}

// ---- The memory budget ----

// Builds an object in a child process and writes it to `file`: a child
// starts with the resident memory its parent has when it forks, so the
// parent, which forks the converter to measure it, keeps none of them.
bool build_apart(const std::function<Bytes()> &object, const std::string &file) {
  pid_t pid = fork();
  if (pid == 0) {
    try {
      write_file(file, object());
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The peak resident memory of the converter run on `file` in a process of
// its own (0 when it could not be run).
long peak_kb(const std::string &file, const std::string &out) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execl(TARVOK_BINARY, TARVOK_BINARY, "-o", out.c_str(), file.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return ru.ru_maxrss;
}

TEST(ElfDwarfHostile, DebugInformationPastItsBudgetIsLeftOutWithOneWarning) {
  struct Case {
    const char *what;
    std::function<Bytes()> object;
    const char *warning;
    bool lines_kept;  // only the types and symbols are left out
  };
  const Case cases[] = {
      {"compressed sections that claim 900 MB each",
       [] {
         DwarfGen g;
         for (const char *name : {".debug_str", ".debug_loc", ".debug_ranges"})
           g.extra_section(name, DwarfGen::claiming(900u << 20, 900 << 10), 0x800);
         return g.object();
       },
       "compressed section `.debug_str' inflates to 943718400 bytes: the debug sections would inflate to more than 8 "
       "times the object's size",
       false},
      {"type units that claim 300 MB each",
       [] {
         DwarfGen g;
         for (int k = 0; k < 3; k++) g.extra_section(".debug_info", DwarfGen::claiming(300u << 20, 300 << 10), 0x800 | 0x200);
         return g.object();
       },
       "compressed section `.debug_info' inflates to 314572800 bytes", false},
      {"8 Mi one-byte DIEs, -gz", [] { return empty_dies(8 << 20, Packing::zlib); },
       "compressed section `.debug_info' inflates to", false},
      {"8 Mi one-byte DIEs, -gz=zlib-gnu", [] { return empty_dies(8 << 20, Packing::gnu); },
       "compressed section `.zdebug_info' inflates to", false},
      {"2 Mi one-byte DIEs, -gz, within 8 times the object",
       [] { return empty_dies(2 << 20, Packing::zlib, 300 << 10); },
       "DWARF .debug_info offset 0x", false},
      {"3 Mi one-byte DIEs", [] { return empty_dies(3 << 20); }, "DWARF .debug_info offset 0x", false},
      // A row per byte of the object: its table would pass the budget
      // however small a row's place.
      {"3 Mi line rows at one address", [] { return line_rows(3 << 20, true); },
       ".debug_line: its tables would take more than the ", false},
      {"an array of 400000 dimensions", [] { return dimensions(400000); },
       "the types and symbols made from .debug_info would take more than", true},
  };
  // Measured first, while this process is small.
  TempDir dir;
  const std::string out = (dir / "out.obj").string();
  ASSERT_TRUE(build_apart([] { return empty_dies(1); }, (dir / "tiny.o").string()));
  const long base_kb = peak_kb((dir / "tiny.o").string(), out);
  std::vector<long> peaks;
  for (std::size_t k = 0; k < std::size(cases); k++) {
    const std::string file = (dir / ("case" + std::to_string(k) + ".o")).string();
    ASSERT_TRUE(build_apart(cases[k].object, file)) << cases[k].what;
    peaks.push_back(peak_kb(file, out));
  }
  for (std::size_t k = 0; k < std::size(cases); k++) {
    const Case &c = cases[k];
    const Bytes object = slurp(dir / ("case" + std::to_string(k) + ".o"));
    const Converted r = convert(object);
    EXPECT_EQ(lines_of(r.warnings), 1u) << c.what << ": " << r.warnings;
    EXPECT_NE(r.warnings.find(c.warning), std::string::npos) << c.what << ": " << r.warnings;
    EXPECT_NE(r.warnings.find(c.lines_kept ? "; its DWARF procedures, variables and types are not converted\n"
                                           : "; its DWARF debugging information is not converted\n"),
              std::string::npos)
        << c.what << ": " << r.warnings;
    // The module is converted all the same, without what was left out.
    EXPECT_EQ(r.problems, std::vector<std::string>{}) << c.what;
    EXPECT_EQ(r.hll.problems, c.lines_kept ? std::vector<std::string>{}
                                           : std::vector<std::string>{"no $$TYPES and $$SYMBOLS segments"})
        << c.what;
    EXPECT_EQ(r.hll.type_count, 0u) << c.what;
    EXPECT_LE(r.used, r.limit) << c.what;
    if (!c.lines_kept) {
      EXPECT_TRUE(r.hll.lines.empty()) << c.what;
    }
    // At most 64 MB and 16 times the object, beyond what a tiny one takes.
    // (The sanitizers' own memory is no measure of the converter's.)
    EXPECT_GT(peaks[k], 0) << c.what;
#if defined(__SANITIZE_ADDRESS__)
    static_cast<void>(base_kb);
#else
    EXPECT_LE(peaks[k], base_kb + (64 << 10) + static_cast<long>(16 * object.size() / 1024))
        << c.what << ": " << peaks[k] << " KB for " << object.size() / 1024 << " KB";
#endif
    std::printf("%-50s %6zu KB: %6ld KB peak\n", c.what, object.size() / 1024, peaks[k]);
  }
}

// ---- Lists longer than a record holds ----

TEST(ElfDwarfHostile, ListsLongerThanARecordHoldsAreCutWithAWarning) {
  struct Case {
    const char *what;
    std::function<void(DwarfGen &, std::uint32_t int_type)> add;
    const char *warning;
    const char *listed;  // the start of the type's listing entry, or of its procedure's type
  };
  const Case cases[] = {
      {"a structure of 30000 members",
       [](DwarfGen &g, std::uint32_t i) {
         const std::uint32_t s = g.structure("wide", 120000);
         for (int k = 0; k < 30000; k++) g.member("m" + std::to_string(k), i, 4 * k);
         g.end();
         g.variable("v", s);
       },
       "structure `wide' has 30000 members, more than an HLL type record can list; the first 21844 are written\n",
       "struct wide, 120000 bytes, 21844 members: "},
      {"a class of 25000 members",
       [](DwarfGen &g, std::uint32_t i) {
         const std::uint32_t s = g.structure("wider", 100000, true);
         for (int k = 0; k < 25000; k++) g.member("m" + std::to_string(k), i, 4 * k);
         g.end();
         g.variable("v", s);
       },
       "class `wider' has 25000 members, more than an HLL type record can list; the first 21844 are written\n",
       "class wider, 100000 bytes, 21844 members: "},
      {"an enumeration of 20000 values",
       [](DwarfGen &g, std::uint32_t) {
         const std::uint32_t e = g.enumeration("many");
         for (int k = 0; k < 20000; k++) g.enumerator("e" + std::to_string(k), k);
         g.end();
         g.variable("v", e);
       },
       // 2 + 4 bytes for e0..e9, 5 for e10..e99, 6 for e100..e255, 7 for e256..e999, 8 for e1000..e9999
       // (with a 3-byte span from 256 on): the 65533 bytes end within e5000s.
       "enumeration `many' has 20000 values, more than an HLL type record can list; the first ",
       "enum many "},
      {"a function of 20000 parameters",
       [](DwarfGen &g, std::uint32_t i) {
         g.function("f", 0, 1);
         for (int k = 0; k < 20000; k++) g.parameter(i);
         g.end();
       },
       "function type of `f' has 20000 arguments, more than an HLL type record can list; the first 16383 are "
       "written\n",
       nullptr},
  };
  for (const Case &c : cases) {
    DwarfGen g;
    c.add(g, g.int_type());
    const Converted r = convert(g.object());
    EXPECT_EQ(lines_of(r.warnings), 1u) << c.what << ": " << r.warnings;
    EXPECT_EQ(r.warnings.rfind("tarvok warning: ", 0), 0u) << c.what;
    EXPECT_NE(r.warnings.find(c.warning), std::string::npos) << c.what << ": " << r.warnings;
    EXPECT_EQ(r.hll.problems, std::vector<std::string>{}) << c.what;
    if (c.listed) {
      EXPECT_EQ(types_like(r.hll, c.listed).size(), 1u) << c.what;
    } else {
      const HllProcedure *f = r.hll.procedure("f");
      ASSERT_NE(f, nullptr) << c.what;
      EXPECT_EQ(std::count(f->type.begin(), f->type.end(), ','), 16383 - 1) << c.what;
    }
  }
  // An enumeration's values are cut where the next one would not fit: the
  // record holds as many as the warning says, all of them in order.
  DwarfGen g;
  const std::uint32_t e = g.enumeration("many");
  for (int k = 0; k < 20000; k++) g.enumerator("e" + std::to_string(k), k);
  g.end();
  g.variable("v", e);
  const Converted r = convert(g.object());
  const std::size_t at = r.warnings.find("the first "), written = std::stoul(r.warnings.substr(at + 10));
  const std::vector<std::string> listed = types_like(r.hll, "enum many ");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].find("e" + std::to_string(written - 1) + "="), std::string::npos) << written;
  EXPECT_EQ(listed[0].find("e" + std::to_string(written) + "="), std::string::npos) << written;
}

// More types than 16-bit indexes number: those past the last are void,
// with one warning, and every index names a type.
TEST(ElfDwarfHostile, TypesPastTheLastIndexAreVoid) {
  DwarfGen g;
  const std::uint32_t i = g.int_type();
  for (int k = 0; k < 22000; k++) {  // three records each: structure, member list, member
    const std::uint32_t s = g.structure("s" + std::to_string(k), 4);
    g.member("m" + std::to_string(k), i, 0);
    g.end();
    g.variable("v" + std::to_string(k), s);
  }
  const Converted r = convert(g.object());
  EXPECT_EQ(r.warnings,
            "tarvok warning: More than 65024 HLL types, the most that 16-bit type indexes can number; the types past "
            "them are void\n");
  EXPECT_EQ(r.hll.problems, std::vector<std::string>{});
  // Whole structures only: the last one that fits ends within two records.
  EXPECT_LE(r.hll.type_count, 65024u);
  EXPECT_GE(r.hll.type_count, 65024u - 2);
  EXPECT_EQ(r.hll.file_scope.front().type, "struct s0");
  EXPECT_EQ(r.hll.file_scope.back().type, "void");
}

}  // namespace
}  // namespace tarvok::test
