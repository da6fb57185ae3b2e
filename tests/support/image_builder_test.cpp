/*
 * Checks three builders that assemble ELF objects, ar archives and a.out modules byte by byte for
 * other tests. A test describes an image through add calls, build() lays it out, and the bytes are
 * compared with literal values or handed to readelf, ar and nm as an independent reader. The tests
 * also pin down how builders carry state: overrides and edits are recorded first, take effect in
 * build(), and persist, so building again after further changes is allowed. Deliberately wrong
 * field values must reach the image without moving anything else.
 */
#include "support/image_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <sstream>

#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

// Numbers of the formats, written out here so that the builders are checked against the
// standard values rather than against themselves.
constexpr std::uint32_t PROGBITS = 1, NOBITS = 8;
// Sums of the standard section flag bits: write is 1, alloc is 2 and execute is 4, so 6 is alloc
// plus execute and 3 is write plus alloc. readelf prints them as AX and WA.
constexpr std::uint32_t ALLOC_EXEC = 6, WRITE_ALLOC = 3;
constexpr std::uint8_t LOCAL = 0, GLOBAL = 1, WEAK = 2;
constexpr std::uint8_t NOTYPE = 0, OBJECT = 1, FUNC = 2;
constexpr std::uint8_t R_386_32 = 1, R_386_PC32 = 2;

// readelf output with runs of blanks collapsed to one, one string per line.
std::vector<std::string> normalized_lines(const std::string &text) {
  // readelf pads its columns to fixed widths, so exact text would be brittle. After collapsing, an
  // empty column vanishes altogether: .stab has no flags, hence its expected line goes straight
  // from the entry size 0c to the link 7.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = std::regex_replace(line, std::regex("[ \t]+"), " ");
    if (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (!line.empty() && line.back() == ' ') line.pop_back();
    // Blank lines stay in the result as empty strings.
    lines.push_back(line);
  }
  return lines;
}

// The whole normalized line must be equal; a substring does not count. Expected strings therefore
// need single blanks and none at either end.
bool has_line(const std::vector<std::string> &lines, const std::string &want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// The image of one small module used by several tests.
struct SampleElf {
  // The handles are ElfBuilder::SymRef values rather than plain numbers because a symbol's final
  // index depends on how many locals exist. main is added first yet ends up at index 3, behind the
  // null entry and two locals. The section values, in contrast, are usable at once as section
  // numbers.
  ElfBuilder b;
  int text, data, bss;
  ElfBuilder::SymRef main_sym, puts_sym, local_sym, sec_sym, weak_sym;
  SampleElf() {
    // The last argument is the alignment, which makes .text start at 0x40 although the header ends
    // at 0x34. The sections below leave it out and get 4.
    text = b.add_section(".text", PROGBITS, ALLOC_EXEC, from_hex("e8 00 00 00 00 c3 90"), 0, 0, 0, 16);
    data = b.add_section(".data", PROGBITS, WRITE_ALLOC, from_hex("01 02 03 04 05 06 07 08"));
    bss = b.add_nobits(".bss", 0x20);
    // Globals are added before the locals: the table must still list the locals first.
    main_sym = b.add_symbol("main", 0, 6, GLOBAL, FUNC, static_cast<std::uint16_t>(text));
    puts_sym = b.add_symbol("puts", 0, 0, GLOBAL, NOTYPE, 0);
    local_sym = b.add_symbol("local_var", 4, 4, LOCAL, OBJECT, static_cast<std::uint16_t>(data));
    sec_sym = b.add_section_symbol(text);
    weak_sym = b.add_symbol("w", 8, 0, WEAK, OBJECT, static_cast<std::uint16_t>(bss));
    // The first relocation for a section brings its relocation section into being: .rel.text here,
    // .rela.data below. Offset 1 is the operand just after the e8 call opcode.
    b.add_rel(text, 1, R_386_PC32, puts_sym);
    // The rela form stores the addend in the entry itself, so readelf shows "main + 10" in hex,
    // and a negative addend such as the next one appears as ".text - 2".
    b.add_rela(data, 0, R_386_32, main_sym, 0x10);
    b.add_rela(data, 4, R_386_32, sec_sym, -2);
    // The header entry needs the number of later entries and the final string table size, here 2
    // and 17, so its values can only be settled once the entries below have been added.
    b.stab_header("hello.c");
    b.add_stab("hello.c", 0x64, 0, 0, 0);
    b.add_stab("main:F1", 0x24, 0, 3, 0);
  }
};

// Compares the layout twice, once through readelf and once through direct loads from the image.
// The symbol indices are queried before build(), so the locals-first order has to be known by
// then. Relocation info words combine that index with the type: puts is symbol 4 and R_386_PC32 is
// 2, giving 4 << 8 | 2 = 0x402.
TEST(ElfBuilder, ReadelfSeesSectionsSymbolsAndRelocations) {
  if (!have_program("readelf")) GTEST_SKIP() << "readelf not installed";
  SampleElf s;
  EXPECT_EQ(s.b.symbol_index(s.local_sym), 1u);
  EXPECT_EQ(s.b.symbol_index(s.sec_sym), 2u);
  EXPECT_EQ(s.b.symbol_index(s.main_sym), 3u);
  EXPECT_EQ(s.b.symbol_index(s.puts_sym), 4u);
  EXPECT_EQ(s.b.symbol_index(s.weak_sym), 5u);
  // none() maps to the null symbol, while raw() passes its number through unchecked: 77 is
  // accepted although the table has six entries. That lets a test build a relocation with an index
  // out of range.
  EXPECT_EQ(s.b.symbol_index(ElfBuilder::SymRef::none()), 0u);
  EXPECT_EQ(s.b.symbol_index(ElfBuilder::SymRef::raw(77)), 77u);

  Bytes image = s.b.build();
  TempDir dir;
  write_file((dir / "t.o").string(), image);
  RunResult r = run_program({"readelf", "-h", "-S", "-s", "-r", "-W", (dir / "t.o").string()});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "");  // readelf warns about anything inconsistent
  auto lines = normalized_lines(r.out);

  // Layout: header 0x34, .text aligned to 16 at 0x40 (7 bytes), .data at 0x48, .bss at 0x50
  // (no bytes), the relocation sections, .stab (3 entries), .stabstr
  // ("\0hello.c\0main:F1\0", 17 bytes), .symtab aligned to 4, .strtab, .shstrtab.
  for (const char *want : {
           "Type: REL (Relocatable file)",
           "Machine: Intel 80386",
           "Number of section headers: 11",
           "Section header string table index: 10",
           "[ 0] NULL 00000000 000000 000000 00 0 0 0",
           "[ 1] .text PROGBITS 00000000 000040 000007 00 AX 0 0 16",
           "[ 2] .data PROGBITS 00000000 000048 000008 00 WA 0 0 4",
           "[ 3] .bss NOBITS 00000000 000050 000020 00 WA 0 0 4",
           "[ 4] .rel.text REL 00000000 000050 000008 08 I 8 1 4",
           "[ 5] .rela.data RELA 00000000 000058 000018 0c I 8 2 4",
           "[ 6] .stab PROGBITS 00000000 000070 000024 0c 7 0 4",
           "[ 7] .stabstr STRTAB 00000000 000094 000011 00 0 0 1",
           "[ 8] .symtab SYMTAB 00000000 0000a8 000060 10 9 3 4",
           "[ 9] .strtab STRTAB 00000000 000108 000017 00 0 0 1",
           "1: 00000004 4 OBJECT LOCAL DEFAULT 2 local_var",
           "2: 00000000 0 SECTION LOCAL DEFAULT 1 .text",
           "3: 00000000 6 FUNC GLOBAL DEFAULT 1 main",
           "4: 00000000 0 NOTYPE GLOBAL DEFAULT UND puts",
           "5: 00000008 0 OBJECT WEAK DEFAULT 3 w",
           "Relocation section '.rel.text' at offset 0x50 contains 1 entry:",
           "00000001 00000402 R_386_PC32 00000000 puts",
           "Relocation section '.rela.data' at offset 0x58 contains 2 entries:",
           "00000000 00000301 R_386_32 00000000 main + 10",
           "00000004 00000201 R_386_32 00000000 .text - 2",
       })
    EXPECT_TRUE(has_line(lines, want)) << "missing: " << want << "\n" << r.out;

  // The builder's own layout queries agree with what readelf saw.
  EXPECT_EQ(s.b.section_index(".symtab"), 8);
  // An unknown name yields -1 rather than an exception, unlike a field override for an unknown
  // name, which makes build() throw.
  EXPECT_EQ(s.b.section_index(".nothing"), -1);
  EXPECT_EQ(s.b.section_offset(s.b.stab_section()), 0x70u);
  EXPECT_EQ(s.b.section_count(), 11);

  // .stab: the header entry (file name, count of the other entries, .stabstr size), then
  // the two entries, the repeated "hello.c" sharing its string.
  const std::uint32_t stab = 0x70;
  struct {
    std::uint32_t strx;
    std::uint8_t type;
    std::uint16_t desc;
    std::uint32_t value;
  } const want_stabs[] = {{1, 0, 2, 17}, {1, 0x64, 0, 0}, {9, 0x24, 3, 0}};
  // Each stab is 12 bytes: string offset at 0, type at 4, desc at 6, value at 8. String offset 0
  // is the empty string, so "hello.c" starts at 1 and, being 8 bytes with its terminator, puts
  // "main:F1" at 9.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(load_u32(image, stab + 12 * i), want_stabs[i].strx);
    EXPECT_EQ(load_u8(image, stab + 12 * i + 4), want_stabs[i].type);
    EXPECT_EQ(load_u16(image, stab + 12 * i + 6), want_stabs[i].desc);
    EXPECT_EQ(load_u32(image, stab + 12 * i + 8), want_stabs[i].value);
  }

  // A second build gives the same image (the automatic sections are not added twice).
  EXPECT_EQ(s.b.build(), image);
}

// Builds an unmodified image as reference, then applies one override at a time and demands that
// the remaining bytes be identical. This shows that an override replaces the stored field only and
// is not fed back into the layout: a .bss size of 0x7FFFFFFF leaves the image length alone.
TEST(ElfBuilder, OverridesChangeOnlyTheirFieldAndOmittedTablesAreAbsent) {
  SampleElf base;
  const Bytes baseline = base.b.build();
  const std::uint32_t sh = base.b.section_header_offset(0);
  // The section cases below compute their positions from sh, so a wrong table start must stop the
  // test here. A section header is 40 bytes; sh_link of section 8, for example, lies at sh + 8 *
  // 40 + 24.
  ASSERT_EQ(load_u32(baseline, 32), sh);  // e_shoff

  struct Change {
    std::size_t offset;
    int width;
    std::uint32_t value;
  };
  struct Case {
    const char *what;
    std::function<void(ElfBuilder &)> apply;
    Change change;
  };
  const Case cases[] = {
      {"e_type", [](ElfBuilder &b) { b.set_header(ElfBuilder::Header::e_type, 2); }, {16, 2, 2}},
      {"e_machine", [](ElfBuilder &b) { b.set_header(ElfBuilder::Header::e_machine, 62); }, {18, 2, 62}},
      {"e_shoff", [](ElfBuilder &b) { b.set_header(ElfBuilder::Header::e_shoff, 0x12345678); }, {32, 4, 0x12345678}},
      {"e_shnum", [](ElfBuilder &b) { b.set_header(ElfBuilder::Header::e_shnum, 0xFFFF); }, {48, 2, 0xFFFF}},
      {"e_shstrndx", [](ElfBuilder &b) { b.set_header(ElfBuilder::Header::e_shstrndx, 99); }, {50, 2, 99}},
      {"sh_name by index",
       [](ElfBuilder &b) { b.set_section_field(2, ElfBuilder::Field::sh_name, 0xFFFFFF); },
       {sh + 2 * 40 + 0, 4, 0xFFFFFF}},
      {"sh_type by name",
       [](ElfBuilder &b) { b.set_section_field(".data", ElfBuilder::Field::sh_type, 0x70000000); },
       {sh + 2 * 40 + 4, 4, 0x70000000}},
      {"sh_flags", [](ElfBuilder &b) { b.set_section_field(1, ElfBuilder::Field::sh_flags, 0); }, {sh + 40 + 8, 4, 0}},
      {"sh_offset",
       [](ElfBuilder &b) { b.set_section_field(".text", ElfBuilder::Field::sh_offset, 0xFFFFFFF0); },
       {sh + 40 + 16, 4, 0xFFFFFFF0}},
      {"sh_size",
       [](ElfBuilder &b) { b.set_section_field(".bss", ElfBuilder::Field::sh_size, 0x7FFFFFFF); },
       {sh + 3 * 40 + 20, 4, 0x7FFFFFFF}},
      {"sh_link of automatic .symtab",
       [](ElfBuilder &b) { b.set_section_field(".symtab", ElfBuilder::Field::sh_link, 0xFF00); },
       {sh + 8 * 40 + 24, 4, 0xFF00}},
      {"sh_info of automatic .rel.text",
       [](ElfBuilder &b) { b.set_section_field(".rel.text", ElfBuilder::Field::sh_info, 77); },
       {sh + 4 * 40 + 28, 4, 77}},
      {"patch", [](ElfBuilder &b) { b.edits().patch_u32(0x41, 0xDEADBEEF); }, {0x41, 4, 0xDEADBEEF}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sample for each case keeps overrides from piling up, since a builder remembers them
    // across builds.
    SampleElf s;
    c.apply(s.b);
    Bytes image = s.b.build();
    // Has to be an ASSERT: the loop below indexes baseline with positions taken from image and
    // would run past its end if the sizes differed.
    ASSERT_EQ(image.size(), baseline.size());
    std::uint32_t got = c.change.width == 2 ? load_u16(image, c.change.offset) : load_u32(image, c.change.offset);
    EXPECT_EQ(got, c.change.value);
    for (std::size_t i = 0; i < image.size(); ++i) {
      if (i < c.change.offset || i >= c.change.offset + c.change.width) {
        ASSERT_EQ(image[i], baseline[i]) << "byte " << i << " changed";
      }
    }
  }

  {
    SampleElf s;
    // Edits work on the finished image, so the result is an exact prefix of the baseline, 8 bytes
    // beyond the 52-byte ELF header, whose fields still describe the full file.
    s.b.edits().truncate(60);
    Bytes image = s.b.build();
    EXPECT_EQ(image, Bytes(baseline.begin(), baseline.begin() + 60));
  }
  {
    SampleElf s;
    // Recording the override must not throw; the name is looked up in build(). That delay is what
    // lets the cases above name .symtab, which the builder adds by itself.
    s.b.set_section_field(".nowhere", ElfBuilder::Field::sh_size, 1);
    EXPECT_THROW(s.b.build(), std::invalid_argument);
  }
  {
    // Without .symtab/.strtab/.shstrtab: 8 sections (null, 3 own, 2 relocation, 2 stab),
    // relocation sections link to 0, e_shstrndx 0, names all 0.
    SampleElf s;
    s.b.omit_symtab();
    s.b.omit_shstrtab();
    Bytes image = s.b.build();
    EXPECT_EQ(load_u16(image, 48), 8);
    EXPECT_EQ(load_u16(image, 50), 0);
    std::uint32_t shoff = load_u32(image, 32);
    // The section header table is the last thing in the image, with nothing after its eight
    // entries.
    EXPECT_EQ(shoff + 8 * 40, image.size());
    EXPECT_EQ(load_u32(image, shoff + 4 * 40 + 24), 0u);  // .rel.text sh_link
    // sh_info still names the section being relocated, .text at index 1, since it does not depend
    // on the symbol table.
    EXPECT_EQ(load_u32(image, shoff + 4 * 40 + 28), 1u);  // .rel.text sh_info
    for (int i = 0; i < 8; ++i) EXPECT_EQ(load_u32(image, shoff + 40 * i), 0u);
  }
}

// An ELF member for an archive that defines one global function.
Bytes member_object(const std::string &symbol, bool odd_size) {
  ElfBuilder b;
  int text = b.add_section(".text", PROGBITS, ALLOC_EXEC, from_hex("c3"));
  b.add_symbol(symbol, 0, 1, GLOBAL, FUNC, static_cast<std::uint16_t>(text));
  // The extra zero goes after the complete object. Offsets in ELF count from the start, so the
  // object stays readable while its length changes parity.
  if (odd_size) b.edits().append({0});
  return b.build();
}

// Covers the GNU rules for names. A slash ends the name inside the 16-byte field, so 15 characters
// still fit and 16 do not. Longer names go to a shared table and the header holds "/" plus the
// offset there. The first long name has 27 characters plus slash and newline, 29 bytes, so the
// next one is found at "/29".
TEST(ArBuilder, GnuFormReadByBinutils) {
  if (!have_program("ar") || !have_program("nm")) GTEST_SKIP() << "binutils not installed";
  const std::string names[] = {"a.o", "a_rather_long_member_name.o", "fifteen_chars.o", "sixteen_chars.oo"};
  std::vector<Bytes> members;
  ArBuilder ar;
  for (int i = 0; i < 4; ++i) {
    members.push_back(member_object("f" + std::to_string(i), i == 0));
    ar.add_gnu_member(names[i], members.back());
  }
  // Guards the padding checks further down, which would prove nothing if the first member had an
  // even size.
  ASSERT_EQ(members[0].size() % 2, 1u);
  // Added last, written first; the long-name table follows it.
  ar.add_gnu_symbol_table({{"f0", 0}, {"f1", 1}, {"f2", 2}, {"f3", 3}});
  Bytes image = ar.build();

  EXPECT_EQ(std::string(image.begin() + 8, image.begin() + 24), "/               ");
  EXPECT_EQ(std::string(image.begin() + ar.member_offset(0), image.begin() + ar.member_offset(0) + 16),
            "a.o/            ");
  EXPECT_EQ(std::string(image.begin() + ar.member_offset(1), image.begin() + ar.member_offset(1) + 16),
            "/0              ");
  EXPECT_EQ(std::string(image.begin() + ar.member_offset(2), image.begin() + ar.member_offset(2) + 16),
            "fifteen_chars.o/");
  EXPECT_EQ(std::string(image.begin() + ar.member_offset(3), image.begin() + ar.member_offset(3) + 16),
            "/29             ");
  EXPECT_EQ(ar.member_offset(1) % 2, 0u);  // after the odd-sized member, a pad byte
  EXPECT_EQ(image[ar.member_offset(1) - 1], '\n');

  TempDir dir;
  std::string path = (dir / "lib.a").string();
  write_file(path, image);
  RunResult t = run_program({"ar", "t", path});
  ASSERT_TRUE(t.status_is(0)) << t;
  EXPECT_EQ(t.out, "a.o\na_rather_long_member_name.o\nfifteen_chars.o\nsixteen_chars.oo\n");
  for (int i = 0; i < 4; ++i) {
    RunResult p = run_program({"ar", "p", path, names[i]});
    ASSERT_TRUE(p.status_is(0)) << p;
    // Output equal to the original bytes shows that the size field holds the true length, without
    // the pad byte that follows the odd-sized member.
    EXPECT_EQ(p.out, std::string(members[i].begin(), members[i].end())) << names[i];
  }
  // The armap's offsets lead nm to the right member for each symbol.
  RunResult nm = run_program({"nm", "--print-armap", path});
  ASSERT_TRUE(nm.status_is(0)) << nm;
  EXPECT_EQ(nm.err, "");
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(nm.out.find("f" + std::to_string(i) + " in " + names[i] + "\n"), std::string::npos) << nm.out;
}

// Returns a whole 60-byte ar header. The image must hold at least 60 bytes from offset on, as
// nothing is checked here.
std::string header_at(const Bytes &image, std::size_t offset) {
  return std::string(image.begin() + offset, image.begin() + offset + 60);
}

// Walks through the archive with at as a running offset, adding 60 for the header, the body length
// and a pad byte if that length is odd. ARFILENAMES lands before x.o even though its names come
// from members added later. Long names are stored as a blank plus the table offset; the first
// takes 21 characters and a newline, so the second is at 22.
TEST(ArBuilder, BsdFormAndRawHeaders) {
  ArBuilder ar;
  ar.add_bsd_symdef(from_hex("00 00 00 00"));
  ar.add_bsd_member("x.o", to_bytes("abc"));
  ar.add_bsd_member("longer_than_fifteen.o", to_bytes("1234"));
  ar.add_bsd_member("second_long_name.o", to_bytes("z"));
  // The given date and size are copied as text, even when size is no number. The body is still
  // written at its real 2 bytes, so the next header follows 62 bytes later.
  ar.add_member("verylongname1234", to_bytes("yy"), {.date = "12345", .size = "7x"});
  ar.add_member("nopad", to_bytes("q"), {.pad = false});
  ar.add_raw(to_bytes("short header"));
  Bytes image = ar.build();

  const std::string names = "longer_than_fifteen.o\nsecond_long_name.o\n";  // 41 bytes
  std::size_t at = 8;
  EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "!<arch>\n");
  EXPECT_EQ(header_at(image, at), "__.SYMDEF       0           0     0     644     4         `\n");
  at += 64;
  EXPECT_EQ(header_at(image, at), "ARFILENAMES/    0           0     0     644     41        `\n");
  EXPECT_EQ(std::string(image.begin() + at + 60, image.begin() + at + 101), names);
  EXPECT_EQ(image[at + 101], '\n');
  at += 102;
  // Index 1 is x.o because the symdef, added as an ordinary member, takes index 0, while the name
  // table is left out of the numbering.
  EXPECT_EQ(ar.member_offset(1), at);
  EXPECT_EQ(header_at(image, at), "x.o             0           0     0     644     3         `\n");
  at += 64;
  EXPECT_EQ(header_at(image, at), " 0              0           0     0     644     4         `\n");
  at += 64;
  EXPECT_EQ(header_at(image, at), " 22             0           0     0     644     1         `\n");
  at += 62;
  EXPECT_EQ(header_at(image, at), "verylongname123412345       0     0     644     7x        `\n");
  at += 62;
  EXPECT_EQ(header_at(image, at), "nopad           0           0     0     644     1         `\n");
  at += 61;  // no pad byte
  EXPECT_EQ(std::string(image.begin() + at, image.end()), "short header");

  ar.edits().truncate(at + 5);
  EXPECT_EQ(ar.build().size(), at + 5);

  // A long-name table placed before any member that uses it, and over-long fields.
  ArBuilder placed;
  placed.place_long_names(ArBuilder::LongNames::bsd);
  placed.add_bsd_member("a.o", to_bytes("1"));
  placed.add_bsd_member("name_of_sixteen_.o", to_bytes("2"));
  Bytes p = placed.build();
  EXPECT_EQ(header_at(p, 8).substr(0, 16), "ARFILENAMES/    ");
  // The table holds one name of 18 characters and a newline, 19 bytes, padded to 20, which puts
  // the next header at 8 + 60 + 20.
  EXPECT_EQ(header_at(p, 8 + 60 + 20).substr(0, 16), "a.o             ");
  // A name over 16 characters is refused as soon as it is added, whereas the 11-character size
  // below, too wide for its 10-character field, is noticed only in build().
  EXPECT_THROW(placed.add_member("seventeen_chars_x", {}), std::invalid_argument);
  ArBuilder bad;
  bad.add_member("a", {}, {.size = "12345678901"});
  EXPECT_THROW(bad.build(), std::invalid_argument);
}

// Checks the a.out image in file order: 32-byte header, text, data, text relocations, data
// relocations, symbols, strings. The parts follow one another without padding, so data starts at
// the odd offset 32 + 5 = 37. The header's table sizes are in bytes: four symbols of 12 bytes give
// 48, two relocations of 8 give 16.
TEST(AoutBuilder, HeaderSectionsRelocationsSymbolsAndStrings) {
  AoutBuilder a;
  a.set_text(from_hex("e8 fc ff ff ff"));
  a.set_data(from_hex("0a 0b 0c"));
  a.set_bss(16);
  a.set_entry(0x1234);
  a.add_text_reloc({.address = 1, .symbolnum = 2, .pcrel = true, .length = 2, .external = true});
  a.add_text_reloc({.address = -1, .symbolnum = 0xFFFFFF, .length = 1});
  // Length is left at its default of 2, so the top byte is 0xF0 for pad plus 2 << 1 for length,
  // giving the f4 expected below.
  a.add_data_reloc({.address = 0, .symbolnum = 4, .pad = 0xF});
  EXPECT_EQ(a.add_symbol("_main", 0x05, 0, 0, 0), 0);
  // An empty name gets string offset 0 and adds nothing to the string table. The desc of -2 is
  // stored as the 16-bit value fe ff.
  EXPECT_EQ(a.add_symbol("", 0x44, 1, -2, 3), 1);
  EXPECT_EQ(a.add_symbol("_puts", 0x01, 0, 0, 0), 2);
  // The offset is taken as given. Strings start after the 4-byte size word, so "_main" is at 4 and
  // "_puts" at 4 + 6 = 10.
  EXPECT_EQ(a.add_symbol_strx(4, 0x07, 0, 0, 5), 3);  // shares "_main"
  Bytes image = a.build();

  // exec header
  const std::uint32_t want_header[] = {0x0107, 5, 3, 16, 48, 0x1234, 16, 8};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(load_u32(image, 4 * i), want_header[i]) << "header word " << i;
  EXPECT_EQ(a.data_offset(), 37u);
  EXPECT_EQ(a.trel_offset(), 40u);
  EXPECT_EQ(a.drel_offset(), 56u);
  EXPECT_EQ(a.sym_offset(), 64u);
  EXPECT_EQ(a.str_offset(), 112u);
  EXPECT_EQ(Bytes(image.begin() + 32, image.begin() + 40), from_hex("e8 fc ff ff ff 0a 0b 0c"));

  // relocation_info: address, then symbolnum | pcrel << 24 | length << 25 | extern << 27 | pad << 28
  EXPECT_EQ(Bytes(image.begin() + 40, image.begin() + 64),
            from_hex("01 00 00 00 02 00 00 0d"
                     "ff ff ff ff ff ff ff 02"
                     "00 00 00 00 04 00 00 f4"));

  // nlist entries and the string table ("\0\0\0\0" size word, "_main\0_puts\0")
  EXPECT_EQ(Bytes(image.begin() + 64, image.begin() + 112),
            from_hex("04 00 00 00 05 00 00 00 00 00 00 00"
                     "00 00 00 00 44 01 fe ff 03 00 00 00"
                     "0a 00 00 00 01 00 00 00 00 00 00 00"
                     "04 00 00 00 07 00 00 00 05 00 00 00"));
  // The size word counts itself: 4 + 6 + 6 = 16, hence 10 in hex.
  EXPECT_EQ(Bytes(image.begin() + 112, image.end()), from_hex("10 00 00 00 5f 6d 61 69 6e 00 5f 70 75 74 73 00"));

  // Overrides for hostile images.
  a.set_header(AoutBuilder::Header::a_info, 0x0108);
  // Only the header word changes. The symbols keep their real 48 bytes, so the string table size
  // is still found at 112.
  a.set_header(AoutBuilder::Header::a_syms, 0xFFFFFFF4);
  a.set_string_table_size(0x7FFFFFFF);
  Bytes bad = a.build();
  EXPECT_EQ(load_u32(bad, 0), 0x0108u);
  EXPECT_EQ(load_u32(bad, 16), 0xFFFFFFF4u);
  EXPECT_EQ(load_u32(bad, 112), 0x7FFFFFFFu);
  EXPECT_EQ(bad.size(), image.size());
  a.omit_string_table();
  // Dropping the table removes its size word too, so the image ends where the symbols end.
  EXPECT_EQ(a.build().size(), 112u);
  // One byte less than the 32-byte exec header, which leaves its last word incomplete.
  a.edits().truncate(31);
  EXPECT_EQ(a.build().size(), 31u);

  // An empty module: header and the 4-byte string table only.
  EXPECT_EQ(AoutBuilder().build(), from_hex("07 01 00 00" + std::string(7 * 8, '0') + "04 00 00 00"));
}

}  // namespace
}  // namespace tarvok::test
