// ELF relocation types: each one tarvok converts, with the field folded as
// OMF needs it and the fixup it gives; and the objects it must refuse,
// from the real toolchain, refused with one message and no output.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/image_builder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

// Runs the tarvok program on ELF objects and checks its exit status, its standard error and the
// OMF object it writes. Most tests build a small ELF image in memory, pass it through convert()
// into a fresh temporary directory, and examine the module that read_object() decodes; the others
// run tarvok directly on prebuilt objects from the test data. Refusals expect status 2, an exact
// message and no output file. Section and segment indexes follow the order in which a test adds
// its sections, so reordering the add_section() calls changes the expected numbers.
constexpr std::uint32_t SHT_PROGBITS = 1, SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY = 15;
constexpr std::uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4, SHF_WRITE = 1;
constexpr std::uint8_t STB_GLOBAL = 1, STT_FUNC = 2, STT_OBJECT = 1;

// TARVOK_TEST_DATA has to come from the build as a string; the explicit std::string makes the +
// below it a string concatenation instead of pointer arithmetic.
std::string elf_data(const std::string &name) { return std::string(TARVOK_TEST_DATA) + "/elf/" + name; }

// The outcome of one run. The module stays default-constructed when tarvok fails or the output
// holds no module, so check run before reading anything from module.
struct Converted {
  RunResult run;
  OmfModule module;
};

// Writes the image as in.o and has tarvok write in.obj beside it. The caller's options come first,
// then -o and the input. The output is read only after status 0, because a refused object leaves
// none. Reader problems are reported with EXPECT, since a gtest ASSERT cannot be used in a
// function that returns a value.
Converted convert(const TempDir &dir, const Bytes &image, std::vector<std::string> options = {}) {
  write_file((dir / "in.o").string(), image);
  options.insert(options.end(), {"-o", (dir / "in.obj").string(), (dir / "in.o").string()});
  Converted c;
  c.run = run_tarvok(options);
  if (c.run.status_is(0)) {
    OmfFile f = read_object(read_file((dir / "in.obj").string()));
    EXPECT_EQ(f.problems, std::vector<std::string>{});
    if (!f.modules.empty()) c.module = f.modules[0];
  }
  return c;
}

// Returns the module's fixup when there is exactly one over all its data records, and null both
// for none and for two or more. The pointer refers into m, so m must outlive it.
const OmfFixup *only_fixup(const OmfModule &m) {
  const OmfFixup *found = nullptr;
  for (const OmfData &d : m.data)
    for (const OmfFixup &f : d.fixups) {
      if (found) return nullptr;
      found = &f;
    }
  return found;
}

// .text holds the field at offset 2; the symbol is `var` at offset 0x10 of
// .data (a segment target) or the undefined `ext` (an external target).
struct FieldCase {
  const char *what;
  // The ELF relocation number, passed on to add_rel() unchanged.
  std::uint8_t type;
  bool external;
  std::string field;      // the implicit addend, as the assembler wrote it
  std::string folded;     // the field as the data record holds it
  std::uint8_t loc_type;  // OMF location
  // False for the PC-relative types, whose fixups are self-relative.
  bool segment_relative;
};

// Each case converts an object with a single relocation and compares the whole code segment as
// well as the fixup, so a wrong fold and a wrong fixup show up separately.
TEST(ElfRelocations, EachConvertedTypeFoldsItsFieldAndGivesItsFixup) {
  // The folded value is the stored addend, plus 0x10 if the target is var, plus the field's width
  // if the type is PC-relative, as OMF counts from the end of the field. So R_386_32 to data gives
  // 4 + 0x10 = 0x14, R_386_PC32 to an external gives -4 + 4 = 0, and R_386_PC8 to data gives 0 + 1
  // + 0x10 = 0x11.
  const std::vector<FieldCase> cases = {
      {"R_386_32 to data", 1, false, "04 00 00 00", "14 00 00 00", 9, true},
      {"R_386_PC32 to an external", 2, true, "fc ff ff ff", "00 00 00 00", 9, false},
      {"R_386_PLT32 like R_386_PC32", 4, true, "fc ff ff ff", "00 00 00 00", 9, false},
      {"R_386_PLT32 to data", 4, false, "fc ff ff ff", "10 00 00 00", 9, false},
      {"R_386_16 to data", 20, false, "02 00", "12 00", 1, true},
      {"R_386_16 to an external", 20, true, "02 00", "02 00", 1, true},
      {"R_386_PC16 to an external", 21, true, "00 00", "02 00", 1, false},
      {"R_386_PC16 with a negative addend", 21, false, "fe ff", "10 00", 1, false},
      {"R_386_8 to data", 22, false, "05", "15", 0, true},
      {"R_386_PC8 to an external", 23, true, "ff", "00", 0, false},
      {"R_386_PC8 to data", 23, false, "00", "11", 0, false},
  };
  for (const FieldCase &c : cases) {
    ElfBuilder b;
    Bytes text = from_hex("90 90");
    Bytes field = from_hex(c.field);
    text.insert(text.end(), field.begin(), field.end());
    // The bytes on both sides of the field must come through unchanged, which catches a fold that
    // writes more bytes than the field has.
    text.insert(text.end(), {0x90, 0x90, 0x90, 0x90});
    int t = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text);
    // Added after .text, so it becomes the second segment, the index that the target datum is
    // compared with below.
    int d = b.add_section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, Bytes(0x20, 0));
    b.add_symbol("fn", 0, static_cast<std::uint32_t>(text.size()), STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(t));
    auto var = b.add_symbol("var", 0x10, 4, STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(d));
    // Section index 0 marks the symbol as undefined, which makes it an external in the OMF module.
    auto ext = b.add_symbol("ext", 0, 0, STB_GLOBAL, 0, 0);
    b.add_rel(t, 2, c.type, c.external ? ext : var);
    TempDir dir;
    Converted r = convert(dir, b.build(), {"-q"});
    ASSERT_TRUE(r.run.status_is(0)) << c.what << ": " << r.run;
    EXPECT_EQ(r.run.err, "") << c.what;
    Bytes expected = from_hex("90 90");
    Bytes folded = from_hex(c.folded);
    expected.insert(expected.end(), folded.begin(), folded.end());
    expected.insert(expected.end(), {0x90, 0x90, 0x90, 0x90});
    EXPECT_EQ(segment_contents(r.module, 1), expected) << c.what;
    const OmfFixup *f = only_fixup(r.module);
    // The ASSERT guards the dereferences below; when it fails, the remaining cases do not run
    // either.
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f->location, 2u) << c.what;
    EXPECT_EQ(f->loc_type, c.loc_type) << c.what;
    EXPECT_EQ(f->segment_relative, c.segment_relative) << c.what;
    // T6 external index, or T4 the SEGDEF of DATA32 (index 2).
    EXPECT_EQ(f->target_method & 3, c.external ? 2 : 0) << c.what;
    if (!c.external) {
      EXPECT_EQ(f->target_datum, 2u) << c.what;
    }
  }
}

// Tables written out of order, as no assembler writes them but a linker
// script or a tool may: .text's relocations from the end back, with the
// .data table between them in the file; or .text's relocations in two
// tables, each in order (a REL and a RELA one, the fields of the RELA half
// holding no addend of their own).  Each field still gets its fixup in the data record
// that holds it, folded once, whatever the order.
TEST(ElfRelocations, FixupsFollowTheFieldsWhateverTheTableOrder) {
  constexpr std::uint32_t FIELDS = 600;  // 2400 bytes: three data records
  for (const bool two_tables : {false, true}) {
    ElfBuilder b;
    Bytes text(FIELDS * 4, 0);
    for (std::uint32_t k = 0; k < FIELDS; k++)
      if (!two_tables || k >= FIELDS / 2) text[4 * k] = static_cast<std::uint8_t>(k);
    int t = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text);
    int d = b.add_section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, Bytes(0x20, 0));
    b.add_symbol("fn", 0, static_cast<std::uint32_t>(text.size()), STB_GLOBAL, STT_FUNC,
                 static_cast<std::uint16_t>(t));
    auto var = b.add_symbol("var", 0x10, 4, STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(d));
    if (two_tables) {
      // Each table in order: only together do they run backwards.
      for (std::uint32_t k = FIELDS / 2; k < FIELDS; k++) b.add_rel(t, 4 * k, 1, var);
      b.add_rel(d, 0, 1, var);
      for (std::uint32_t k = 0; k < FIELDS / 2; k++) b.add_rela(t, 4 * k, 1, var, 0);
    } else {
      for (std::uint32_t k = FIELDS; k-- > FIELDS / 2;) b.add_rel(t, 4 * k, 1, var);
      b.add_rel(d, 0, 1, var);
      for (std::uint32_t k = FIELDS / 2; k-- > 0;) b.add_rel(t, 4 * k, 1, var);
    }
    TempDir dir;
    Converted r = convert(dir, b.build(), {"-q"});
    ASSERT_TRUE(r.run.status_is(0)) << two_tables << ": " << r.run;
    std::vector<std::uint32_t> at;
    std::size_t text_records = 0;
    for (const OmfData &data : r.module.data) {
      if (data.segment != 1) continue;
      text_records++;
      for (const OmfFixup &f : data.fixups) {
        EXPECT_GE(f.location, data.offset) << two_tables;
        EXPECT_LT(f.location, data.offset + data.bytes.size()) << two_tables;
        at.push_back(f.location);
      }
    }
    EXPECT_GE(text_records, 3u) << two_tables;
    ASSERT_EQ(at.size(), FIELDS) << two_tables;
    for (std::uint32_t k = 0; k < FIELDS; k++) EXPECT_EQ(at[k], 4 * k) << two_tables << " " << k;
    const Bytes folded = segment_contents(r.module, 1);
    ASSERT_EQ(folded.size(), text.size()) << two_tables;
    for (std::uint32_t k = 0; k < FIELDS; k++)
      EXPECT_EQ(folded[4 * k], static_cast<std::uint8_t>(text[4 * k] + 0x10)) << two_tables << " " << k;
  }
}

TEST(ElfRelocations, NoneIsSkippedWithoutAWord) {
  ElfBuilder b;
  int t = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, from_hex("90 90 90 90"));
  auto fn = b.add_symbol("fn", 0, 4, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(t));
  b.add_rel(t, 0, 0 /* R_386_NONE */, fn);
  // This entry has no symbol, and a field wider than one byte at offset 3 would run past the
  // 4-byte section, so the type has to be recognised before symbol or range matter.
  b.add_rel(t, 3, 0, ElfBuilder::SymRef::none());
  TempDir dir;
  // Runs without -q, so the empty standard error below is not owed to that option.
  Converted r = convert(dir, b.build());
  ASSERT_TRUE(r.run.status_is(0)) << r.run;
  EXPECT_EQ(r.run.err, "");
  EXPECT_EQ(only_fixup(r.module), nullptr);
  EXPECT_EQ(segment_contents(r.module, 1), from_hex("90 90 90 90"));
}

// A 16- or 8-bit field whose folded offset does not fit is refused, and
// so is a short field at the very end of its section that would not.
TEST(ElfRelocations, ShortFieldsThatCannotHoldTheOffsetAreRefused) {
  struct Case {
    const char *what;
    std::uint8_t type;
    std::uint32_t var_offset;
    std::string field;
    std::string message;
  };
  // The limit applies to the folded value, not to the symbol's offset alone: 0xFC + 4 = 256 is one
  // too many for 8 bits, and in the PC-relative case 0x200 - 128 + 1 = 385.
  const std::vector<Case> cases = {
      {"R_386_16 beyond 64 KiB", 20, 0x10000, "00 00",
       "relocation R_386_16 at offset 0x2 of section `.text' against `var': offset 65536 does not fit in the 16-bit "
       "field"},
      {"R_386_8 beyond 255", 22, 0xFC, "04",
       "relocation R_386_8 at offset 0x2 of section `.text' against `var': offset 256 does not fit in the 8-bit field"},
      {"R_386_PC8 far away", 23, 0x200, "80",
       "relocation R_386_PC8 at offset 0x2 of section `.text' against `var': offset 385 does not fit in the 8-bit "
       "field"},
  };
  for (const Case &c : cases) {
    ElfBuilder b;
    Bytes text = from_hex("90 90");
    Bytes field = from_hex(c.field);
    text.insert(text.end(), field.begin(), field.end());
    int t = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text);
    // Large enough to hold the 4-byte var even at offset 0x10000, so the only thing wrong with the
    // object is the narrow field.
    int d = b.add_section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, Bytes(0x10010, 0));
    auto var = b.add_symbol("var", c.var_offset, 4, STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(d));
    b.add_rel(t, 2, c.type, var);
    TempDir dir;
    Converted r = convert(dir, b.build());
    EXPECT_TRUE(r.run.status_is(2)) << c.what << ": " << r.run;
    // Compares all of standard error, so a second message would fail the test too.
    EXPECT_EQ(r.run.err, "tarvok: " + (dir / "in.o").string() + ": " + c.message + "\n") << c.what;
    EXPECT_FALSE(fs::exists(dir / "in.obj")) << c.what;
  }
  // A 1-byte field in the last byte of its section is whole.
  ElfBuilder b;
  int t = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, from_hex("eb 00"));
  auto fn = b.add_symbol("fn", 0, 2, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(t));
  // Offset 1 plus a width of 1 equals the section size of 2, and fn at 0 plus a stored 0 folds to
  // 0, which fits.
  b.add_rel(t, 1, 22, fn);
  TempDir dir;
  EXPECT_TRUE(convert(dir, b.build()).run.status_is(0));
}

// Every type without an OMF form refuses the object, also under -q: one
// message that names the first such relocation and counts the others.
TEST(ElfRelocations, TypesWithoutOmfFormRefuseTheObject) {
  struct Case {
    const char *what;
    std::uint8_t type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GOTOFF", 9, "relocation R_386_GOTOFF at offset 0x4 of section `.text' against `fn' cannot be converted (and 1 "
                    "more that cannot be converted); compile with -fno-pic -fno-pie"},
      {"GOT32X", 43, "relocation R_386_GOT32X at offset 0x4 of section `.text' against `fn' cannot be converted (and "
                     "1 more that cannot be converted); compile with -fno-pic -fno-pie"},
      {"TLS_IE", 15, "relocation R_386_TLS_IE at offset 0x4 of section `.text' against `fn' cannot be converted (and "
                     "1 more that cannot be converted); thread-local variables have no OMF form; compile with "
                     "-fno-pic -fno-pie and without __thread or thread_local"},
      {"unknown number", 200, "relocation type 200 at offset 0x4 of section `.text' against `fn' cannot be converted "
                              "(and 1 more that cannot be converted); compile with -fno-pic -fno-pie"},
  };
  for (const Case &c : cases) {
    // The message must be the same with and without -q, since it is an error.
    for (bool quiet : {false, true}) {
      ElfBuilder b;
      int t = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(16, 0x90));
      auto fn = b.add_symbol("fn", 0, 16, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(t));
      // A convertible relocation comes first, so the message has to name offset 0x4 and not simply
      // the first entry. The two that follow give the "1 more" in the count.
      b.add_rel(t, 0, 2 /* R_386_PC32 */, fn);
      b.add_rel(t, 4, c.type, fn);
      b.add_rel(t, 8, c.type, fn);
      TempDir dir;
      // Both arms spell out the vector type because a braced list cannot be an operand of the
      // conditional operator.
      Converted r = convert(dir, b.build(), quiet ? std::vector<std::string>{"-q"} : std::vector<std::string>{});
      EXPECT_TRUE(r.run.status_is(2)) << c.what << ": " << r.run;
      EXPECT_EQ(r.run.err, "tarvok: " + (dir / "in.o").string() + ": " + c.message + "\n") << c.what;
      EXPECT_FALSE(fs::exists(dir / "in.obj")) << c.what;
    }
  }
}

// What gcc 12 writes by default (position-independent code), for
// thread-local variables, and with -flto (gcc's intermediate code without
// machine code, clang's LLVM bitcode).
TEST(ElfRelocations, RealObjectsWithoutOmfFormAreRefused) {
  struct Case {
    const char *file;
    std::string message;
  };
  // The first two files are refused for a relocation, the last two for what the file is as a
  // whole, so those messages name no section or symbol.
  const std::vector<Case> cases = {
      {"refused/pie.o", "relocation R_386_GOTPC at offset 0x8 of section `.text' against `_GLOBAL_OFFSET_TABLE_' cannot be "
                "converted (and 1 more that cannot be converted); compile with -fno-pic -fno-pie"},
      {"refused/tls.o", "relocation R_386_TLS_LE at offset 0x2 of section `.text' against `per_thread' cannot be converted; "
                "thread-local variables have no OMF form; compile with -fno-pic -fno-pie and without __thread or "
                "thread_local"},
      {"refused/lto.o", "GCC LTO intermediate code (-flto) without machine code; compile without -flto or with "
                        "-ffat-lto-objects"},
      {"refused/bitcode.o", "LLVM bitcode (clang -flto), not an object file; compile without -flto"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    // The output goes to the temporary directory, so the test data directory is not written to.
    RunResult r = run_tarvok({"-q", "-o", (dir / "out.obj").string(), elf_data(c.file)});
    EXPECT_TRUE(r.status_is(2)) << c.file << ": " << r;
    EXPECT_EQ(r.err, "tarvok: " + elf_data(c.file) + ": " + c.message + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.obj")) << c.file;
  }
}

// Relocations of sections that become no segment are never written, so
// their types do not matter (DWARF of thread-local variables, say).
TEST(ElfRelocations, RelocationsOfSectionsWithoutSegmentAreNotJudged) {
  ElfBuilder b;
  int t = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(4, 0x90));
  // With flags 0 the section lacks SHF_ALLOC, so it takes no memory in the program and becomes no
  // segment.
  int info = b.add_section(".debug_info", SHT_PROGBITS, 0, Bytes(8, 0));
  auto fn = b.add_symbol("fn", 0, 4, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(t));
  b.add_rel(info, 0, 32 /* R_386_TLS_LDO_32 */, fn);
  TempDir dir;
  Converted r = convert(dir, b.build());
  EXPECT_TRUE(r.run.status_is(0)) << r.run;
}

TEST(ElfRelocations, ObjectWithoutSymbolTableConvertsToItsSegments) {
  TempDir dir;
  RunResult r = run_tarvok({"-o", (dir / "out.obj").string(), elf_data("nosym.o")});
  ASSERT_TRUE(r.status_is(0)) << r;
  EXPECT_EQ(r.err, "");
  OmfFile f = read_object(read_file((dir / "out.obj").string()));
  ASSERT_EQ(f.problems, std::vector<std::string>{});
  ASSERT_EQ(f.modules.size(), 1u);
  const OmfModule &m = f.modules[0];
  EXPECT_TRUE(m.externs.empty());
  EXPECT_TRUE(m.publics.empty());
  // OMF segment indexes start at 1, which leaves 0 free to mean that the segment was not found.
  unsigned rodata = 0;
  for (unsigned i = 0; i < m.segdefs.size(); i++)
    if (m.segdefs[i].name == "CONST32_RO") rodata = i + 1;
  ASSERT_NE(rodata, 0u);
  // The four 32-bit values 1 to 4, in little-endian order.
  EXPECT_EQ(segment_contents(m, rodata), from_hex("01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"));
}

// Constructor and destructor lists become data segments with their
// fixups; a list with a priority joins the list without.
TEST(ElfRelocations, ConstructorListsBecomeSegmentsWithFixups) {
  ElfBuilder b;
  int t = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, Bytes(8, 0xC3));
  int init = b.add_section(".init_array", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, from_hex("00 00 00 00"));
  int prio = b.add_section(".init_array.00200", SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, from_hex("04 00 00 00"));
  int fini = b.add_section(".fini_array", SHT_FINI_ARRAY, SHF_ALLOC | SHF_WRITE, from_hex("00 00 00 00"));
  // The lists refer to the section itself, so the stored addend alone is the offset into .text: 0
  // for two of them and 4 for the one with a priority.
  auto text = b.add_section_symbol(t);
  b.add_rel(init, 0, 1, text);
  b.add_rel(prio, 0, 1, text);
  b.add_rel(fini, 0, 1, text);
  TempDir dir;
  Converted r = convert(dir, b.build());
  ASSERT_TRUE(r.run.status_is(0)) << r.run;
  std::vector<std::string> names, classes;
  for (const OmfSegdef &s : r.module.segdefs) {
    names.push_back(s.name);
    classes.push_back(s.class_name);
  }
  // Both constructor lists keep a SEGDEF of their own, in section order, but share name and class,
  // which is what lets a linker combine them.
  EXPECT_EQ(names, (std::vector<std::string>{"TEXT32", "_init_array", "_init_array", "_fini_array"}));
  EXPECT_EQ(classes, (std::vector<std::string>{"CODE", "_init_array", "_init_array", "_fini_array"}));
  std::size_t fixups = 0;
  for (const OmfData &d : r.module.data) {
    // Segment 1 is the code, which has no relocations here.
    if (d.segment == 1) continue;
    ASSERT_EQ(d.fixups.size(), 1u);
    EXPECT_EQ(d.fixups[0].loc_type, 9);
    EXPECT_EQ(d.fixups[0].target_datum, 1u);  // TEXT32
    fixups++;
  }
  // Without this count the loop would also pass if the lists had produced no data records.
  EXPECT_EQ(fixups, 3u);
  // Segment 3 is the list with the priority; its addend stays 4 because .text is the target from
  // its start.
  EXPECT_EQ(segment_contents(r.module, 3), from_hex("04 00 00 00"));
}

}  // namespace
}  // namespace tarvok::test
