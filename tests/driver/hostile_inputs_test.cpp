// Hostile inputs found by fuzzing, and the resource bounds of the converter.
//
// Every image of the table is run through the built binary (in the sanitizer
// build, through the instrumented one): it must end normally, with the
// status and message given, never by a signal.  The images are built here,
// reduced to what made the fault.
// The bounds: a 4 MB image never takes more than a small multiple of its
// size in memory, nor more than a second; a small one never allocates by a
// number it only states.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/image_builder.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_REL = 9;
constexpr std::uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4, SHF_WRITE = 1;
constexpr std::uint8_t STB_GLOBAL = 1, STT_FUNC = 2, STT_OBJECT = 1;
constexpr std::uint8_t R_386_32 = 1, R_386_GOT32 = 3;
constexpr std::uint8_t N_FUN = 0x24, N_SO = 0x64, N_LSYM = 0x80, N_EXT = 0x01, N_TEXT = 0x04;

const char *const kIntType = "int:t1=r1;-2147483648;2147483647;";

// An ELF module with one function `f` at `value` in a small .text, and the
// stabs that describe it.
Bytes elf_function_at(std::uint32_t value) {
  ElfBuilder b;
  int text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, from_hex("55 89 e5 83 ec 08 c9 c3"));
  b.add_symbol("f", value, 8, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text));
  b.stab_header("a.c");
  b.add_stab("a.c", N_SO, 0, 0, 0);
  b.add_stab(kIntType, N_LSYM, 0, 0, 0);
  b.add_stab("f:F1", N_FUN, 0, 0, 0);
  return b.build();
}

// An a.out module with a function `_f` at `value` and its stabs.
Bytes aout_function_at(std::uint32_t value) {
  AoutBuilder b;
  b.set_text(from_hex("55 89 e5 83 ec 08 c9 c3"));
  b.add_symbol("a.c", N_SO, 0, 0, 0);
  b.add_symbol(kIntType, N_LSYM, 0, 0, 0);
  b.add_symbol("f:F1", N_FUN, 0, 0, value);
  b.add_symbol("_f", N_TEXT | N_EXT, 0, 0, value);
  return b.build();
}

struct Hostile {
  const char *what;
  std::string file;                   // input name (its extension matters to no one)
  std::function<Bytes()> image;
  std::vector<std::string> options;   // before the input
  int status;
  std::string message;                // the whole standard error
};

class HostileInputs : public ::testing::Test {
 protected:
  TempDir dir;
  RunResult run(const std::vector<std::string> &args) const { return run_tarvok(args, {}, {}, dir.path().string()); }
};

TEST_F(HostileInputs, EndNormallyWithTheirMessage) {
  const Hostile cases[] = {
      // A function whose address is near 4 GB: the prologue search wrapped
      // round and read far outside the function's segment.
      {"ELF function at 0xFFFFFFFF", "prologue.o", [] { return elf_function_at(0xFFFFFFFF); }, {}, 0, ""},
      {"ELF function at 0xFFFFFFFE", "prologue2.o", [] { return elf_function_at(0xFFFFFFFE); }, {}, 0, ""},
      {"a.out function at 0xFFFFFFFF", "prologue3.o", [] { return aout_function_at(0xFFFFFFFF); }, {}, 0, ""},
      // More fixups for one data record than 64 KB of FIXUPP hold: the
      // subrecord offsets were 16 bits and wrapped, so splitting the record
      // for writing cut it at a wrong place and threw.
      {"ELF: 60000 fixups in one data record", "fixups.o",
       [] {
         ElfBuilder b;
         int text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(16, 0x90));
         auto x = b.add_symbol("x", 0, 0, STB_GLOBAL, 0, 0);
         for (int i = 0; i < 60000; i++) b.add_rel(text, static_cast<std::uint32_t>(i % 4) * 4, R_386_32, x);
         return b.build();
       },
       {}, 0, ""},
      // More externals than OMF indexes reach: the fixups cannot be
      // encoded, which was reported as a write error.
      {"ELF: 33000 externals referenced", "externals.o",
       [] {
         ElfBuilder b;
         int text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(16, 0x90));
         ElfBuilder::SymRef last;
         for (int i = 0; i < 33000; i++) last = b.add_symbol("e" + std::to_string(i), 0, 0, STB_GLOBAL, 0, 0);
         b.add_rel(text, 0, R_386_32, last);
         return b.build();
       },
       {}, 2, "tarvok: Cannot encode fixups of `externals.o'\n"},
      // A `.stab' that is also code is a segment too: its relocations went
      // unjudged, as only those of the stabs, and a type without OMF form
      // reached the field folding as a field of no bytes (an object and
      // status 0 for this one).
      {"ELF: a .stab section that is code, with a GOT32", "stabcode.o",
       [] {
         ElfBuilder b;
         int stab = b.add_section(".stab", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(24, 0));
         int stabstr = b.add_section(".stabstr", SHT_STRTAB, 0, Bytes{0});
         b.set_section_field(stab, ElfBuilder::Field::sh_link, static_cast<std::uint32_t>(stabstr));
         auto fn = b.add_symbol("fn", 0, 24, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(stab));
         b.add_rel(stab, 4, R_386_GOT32, fn);
         return b.build();
       },
       {}, 2,
       "tarvok: stabcode.o: relocation R_386_GOT32 at offset 0x4 of section `.stab' against `fn' cannot be "
       "converted; compile with -fno-pic -fno-pie\n"},
  };
  for (const Hostile &c : cases) {
    fs::path in = dir / c.file;
    write_file(in.string(), c.image());
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", "out.obj", c.file});
    RunResult r = run(args);
    EXPECT_TRUE(r.status_is(c.status)) << c.what << ": " << r;
    EXPECT_EQ(r.err, c.message) << c.what;
    EXPECT_EQ(fs::exists(dir / "out.obj"), c.status == 0) << c.what;
    fs::remove(dir / "out.obj");
  }
}

// ---------------------------------------------------------------------------------
// Resource bounds

constexpr std::size_t kBig = 4u << 20;

struct Usage {
  bool exited = false;
  int status = -1;
  long max_rss_kb = 0;
  double seconds = 0;
};

// Runs the binary with its output thrown away, measuring the peak resident
// memory of that one child (wait4) and the wall time.
Usage measure(const std::vector<std::string> &args, const std::string &cwd) {
  std::vector<std::string> all = {TARVOK_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto &v : kTarvokEnvironment) unsetenv(v.c_str());
    execv(argv[0], argv.data());
    _exit(127);
  }
  Usage u;
  if (pid < 0) return u;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return u;
  u.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  u.exited = WIFEXITED(status);
  u.status = u.exited ? WEXITSTATUS(status) : -1;
  u.max_rss_kb = ru.ru_maxrss;
  return u;
}

// Builds an image in a child process and writes it to `file`: a child
// starts with the resident memory its parent has when it forks, so the
// parent keeps none of the images.
bool build_apart(const std::function<Bytes()> &image, const std::string &file) {
  pid_t pid = fork();
  if (pid == 0) {
    try {
      write_file(file, image());
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void pad_to(Bytes &b, std::size_t size) { b.resize(std::max(b.size(), size), 0); }

// An ELF header with a section table at `shoff` of `shnum` entries, the
// image padded to 4 MB.
Bytes elf_header(std::uint32_t shoff, std::uint16_t shnum, std::uint16_t shstrndx) {
  Bytes b = from_hex("7f 45 4c 46 01 01 01 00 00 00 00 00 00 00 00 00");
  put_u16(b, 1);   // ET_REL
  put_u16(b, 3);   // EM_386
  put_u32(b, 1);   // version
  put_u32(b, 0);   // entry
  put_u32(b, 0);   // phoff
  put_u32(b, shoff);
  put_u32(b, 0);   // flags
  put_u16(b, 52);  // ehsize
  put_u16(b, 0);   // phentsize
  put_u16(b, 0);   // phnum
  put_u16(b, 40);  // shentsize
  put_u16(b, shnum);
  put_u16(b, shstrndx);
  return b;
}

// A valid module whose one table fills the 4 MB: `fill` adds it.
Bytes elf_with(const std::function<void(ElfBuilder &, int text)> &fill) {
  ElfBuilder b;
  int text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(16, 0x90));
  fill(b, text);
  Bytes img = b.build();
  pad_to(img, kBig);
  return img;
}

Bytes aout_with(const std::function<void(AoutBuilder &)> &fill) {
  AoutBuilder b;
  b.set_text(Bytes(16, 0x90));
  fill(b);
  Bytes img = b.build();
  pad_to(img, kBig);
  return img;
}

struct Bound {
  const char *what;
  const char *file;
  std::function<Bytes()> image;
  std::vector<std::string> options;
};

TEST_F(HostileInputs, FourMegabyteImagesStayWithinBounds) {
  const Bound cases[] = {
      {"ELF: 65535 section headers", "shnum.o",
       [] {
         Bytes b = elf_header(64, 0xFFFF, 0);
         pad_to(b, kBig);
         return b;
       }, {}},
      {"ELF: symbol table claims 4 GB", "symtab.o",
       [] {
         return elf_with([](ElfBuilder &b, int) { b.set_section_field(".symtab", ElfBuilder::Field::sh_size, 0xFFFFFFF0); });
       }, {}},
      {"ELF: a symbol table of 4 MB", "symbols.o",
       [] {
         return elf_with([](ElfBuilder &b, int text) {
           for (int i = 0; i < 250000; i++) b.add_symbol("", 0, 0, STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(text));
         });
       }, {}},
      {"ELF: relocations of 4 MB", "relocs.o",
       [] {
         return elf_with([](ElfBuilder &b, int text) {
           auto s = b.add_symbol("x", 0, 0, STB_GLOBAL, 0, 0);
           for (int i = 0; i < 500000; i++) b.add_rel(text, static_cast<std::uint32_t>(i % 4) * 4, R_386_32, s);
         });
       }, {}},
      {"ELF: stabs of 4 MB", "stabs.o",
       [] {
         return elf_with([](ElfBuilder &b, int) {
           b.stab_header("a.c");
           b.add_stab("a.c", N_SO, 0, 0, 0);
           for (int i = 0; i < 300000; i++) b.add_stab(kIntType, N_LSYM, 0, 0, 0);
         });
       }, {}},
      {"ELF: one stab nested 1 MB deep", "deep.o",
       [] {
         return elf_with([](ElfBuilder &b, int) {
           std::string s = "p:G";
           for (int i = 1; i <= 250000; i++) s += std::to_string(i) + "=*";
           s += "1";
           b.stab_header("a.c");
           b.add_stab("a.c", N_SO, 0, 0, 0);
           b.add_stab(s, 0x20 /* N_GSYM */, 0, 0, 0);
           b.add_symbol("p", 0, 4, STB_GLOBAL, STT_OBJECT, 0xFFF2 /* SHN_COMMON */);
         });
       }, {}},
      {"ELF: a chain of 130000 pointer types", "chain.o",
       [] {
         // Each type a pointer to the next, defined last to first in
         // entries of their own, then used: a type graph as deep as the
         // table is long.  Built raw: the builder's string sharing is slow.
         constexpr int n = 130000;
         Bytes stab, str(1, 0);
         auto entry = [&](const std::string &text, std::uint8_t type) {
           put_u32(stab, static_cast<std::uint32_t>(str.size()));
           put_u8(stab, type);
           put_u8(stab, 0);
           put_u16(stab, 0);
           put_u32(stab, 0);
           put_string(str, text, true);
         };
         entry("a.c", N_SO);
         entry("int:t" + std::to_string(n) + "=r" + std::to_string(n) + ";-2147483648;2147483647;", N_LSYM);
         for (int i = n - 1; i >= 1; i--)
           entry("p" + std::to_string(i) + ":t" + std::to_string(i) + "=*" + std::to_string(i + 1), N_LSYM);
         entry("v:G1", 0x20 /* N_GSYM */);
         return elf_with([&](ElfBuilder &b, int) {
           int st = b.add_section(".stab", SHT_PROGBITS, 0, stab, 0, 0, 12);
           int ss = b.add_section(".stabstr", 3 /* SHT_STRTAB */, 0, str, 0, 0, 0, 1);
           b.set_section_field(st, ElfBuilder::Field::sh_link, static_cast<std::uint32_t>(ss));
           b.add_symbol("v", 0, 4, STB_GLOBAL, STT_OBJECT, 0xFFF2 /* SHN_COMMON */);
         });
       }, {}},
      {"ELF, small: one stabs type numbered 1000000", "typeno.o",
       [] {
         ElfBuilder b;
         b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(16, 0x90));
         b.stab_header("a.c");
         b.add_stab("a.c", N_SO, 0, 0, 0);
         b.add_stab("big:t1000000=r1000000;-128;127;", N_LSYM, 0, 0, 0);
         b.add_stab("v:G1000000", 0x20 /* N_GSYM */, 0, 0, 0);
         b.add_symbol("v", 0, 1, STB_GLOBAL, STT_OBJECT, 0xFFF2 /* SHN_COMMON */);
         return b.build();
       }, {}},
      {"a.out: symbol table claims 4 GB", "syms.o",
       [] { return aout_with([](AoutBuilder &b) { b.set_header(AoutBuilder::Header::a_syms, 0xFFFFFFF0); }); }, {}},
      {"a.out: a symbol table of 4 MB", "asyms.o",
       [] {
         return aout_with([](AoutBuilder &b) {
           for (int i = 0; i < 300000; i++) b.add_symbol_strx(4, N_TEXT | N_EXT, 0, 0, 0);
           b.add_string("_x");
         });
       }, {}},
      {"a.out: relocations of 4 MB", "arelocs.o",
       [] {
         return aout_with([](AoutBuilder &b) {
           b.add_symbol("_x", N_EXT, 0, 0, 0);
           for (int i = 0; i < 500000; i++)
             b.add_text_reloc(AoutBuilder::Reloc{(i % 4) * 4, 0, false, 2, true, 0});
         });
       }, {}},
      {"archive: member claims 999999999 bytes", "huge.a",
       [] {
         ArBuilder ar;
         ar.add_member("m.o/", Bytes(kBig, 0), ArHeader{.size = "999999999"});
         return ar.build();
       }, {}},
      {"archive: 60000 tiny members", "many.a",
       [] {
         ArBuilder ar;
         for (int i = 0; i < 60000; i++) ar.add_member("m" + std::to_string(i) + ".o/", Bytes(8, 1));
         Bytes b = ar.build();
         return b;
       }, {"-q"}},
      {"archive: long-name table of 4 MB", "names.a",
       [] {
         ArBuilder ar;
         Bytes names;
         while (names.size() < kBig) put_string(names, "a_long_member_name.o/\n");
         ar.add_member("ARFILENAMES/", names);
         return ar.build();
       }, {}},
      {"archive: 60000 members naming one long name", "gnunames.a",
       [] {
         ArBuilder ar;
         ar.add_member("//", to_bytes(std::string(4096, 'n') + "/\n"));
         for (int i = 0; i < 60000; i++) ar.add_member("/0", Bytes(2, 1));
         return ar.build();
       }, {"-q"}},
      {"archive: \"//\" table of 4 MB", "gnutable.a",
       [] {
         ArBuilder ar;
         std::string names;
         std::vector<std::size_t> starts;
         while (names.size() < kBig) {
           starts.push_back(names.size());
           names += "a_long_member_name_" + std::to_string(names.size()) + ".o/\n";
         }
         ar.add_member("//", to_bytes(names));
         for (std::size_t i = 0; i < 20000; i++)
           ar.add_member("/" + std::to_string(starts[i * starts.size() / 20000]), Bytes(2, 1));
         return ar.build();
       }, {"-q"}},
  };
  TempDir out;
  // What the binary takes for a tiny input: the base the bound adds to.
  ASSERT_TRUE(build_apart([] { return elf_function_at(0); }, (dir / "tiny.o").string()));
  Usage base = measure({"-o", (out / "tiny.obj").string(), "tiny.o"}, dir.path().string());
  ASSERT_TRUE(base.exited && base.status == 0);
  for (const Bound &c : cases) {
    const std::string file = (dir / c.file).string();
    ASSERT_TRUE(build_apart(c.image, file)) << c.what;
    const std::uintmax_t size = fs::file_size(file);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-o", (out / "out").string(), c.file});
    Usage u = measure(args, dir.path().string());
    EXPECT_TRUE(u.exited && (u.status == 0 || u.status == 2)) << c.what << ": status " << u.status;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own memory and time are no measure of the converter.
    static_cast<void>(base);
#else
    // The model keeps a record per table entry (a 48-byte relocation for
    // an 8-byte one, a type node of some 150 bytes for a 30-byte stab), so a
    // module made only of one table grows to ten or fifteen times its size;
    // what must never happen is memory that follows a count, size or
    // number that the image only claims.
    const long limit_kb = base.max_rss_kb + static_cast<long>(16 * std::max<std::uintmax_t>(size, 64 << 10) / 1024);
    EXPECT_LE(u.max_rss_kb, limit_kb) << c.what << ": " << u.max_rss_kb << " KB for " << size / 1024
                                      << " KB of input";
    EXPECT_LT(u.seconds, 1.0) << c.what;
#endif
    std::printf("%-44s %5ju KB: status %d, %6ld KB peak, %.3f s\n", c.what, size / 1024, u.status, u.max_rss_kb,
                u.seconds);
    fs::remove(dir / c.file);
  }
}

}  // namespace
}  // namespace tarvok::test
