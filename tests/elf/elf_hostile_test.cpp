// Hostile ELF images: every way out of the image gives a clear message,
// exit status 2 and no output object, never a read outside the file (the
// sanitizer build runs these too).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/image_builder.h"
#include "support/omf_reader.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

namespace fs = std::filesystem;

// Builds small i386 ELF objects in memory, writes them to a temporary directory and runs the
// converter on them. The table-driven test takes a fresh valid module for each case, lets the
// case's function spoil one aspect of it before the image is built, and compares status, standard
// error and output file with what is expected. The other two tests feed well-formed images: one is
// the control for the table, the other compares the converted code bytes with a relocation result
// computed in the test itself.
constexpr std::uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_REL = 9;
constexpr std::uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4, SHF_WRITE = 1;
constexpr std::uint8_t STB_GLOBAL = 1, STT_FUNC = 2, STT_OBJECT = 1;
constexpr std::uint8_t R_386_32 = 1, R_386_PC32 = 2;

// A small valid module: code calling an external, data pointing at code.
struct Module {
  ElfBuilder b;
  // Section header indices, counted from 1 because entry 0 of an ELF section table is the null
  // section. Here text is 1 and data is 2, which is why messages below speak of section 2
  // (`.data').
  int text, data;
  ElfBuilder::SymRef fn, ext;
  Module() {
    // A call opcode, its 32-bit displacement, a return and two bytes of padding, so fn covers 6 of
    // the 8 bytes. The displacement holds -4, the addend kept in place: the relocation counts from
    // the start of the field, the processor from its end.
    text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, from_hex("e8 fc ff ff ff c3 90 90"));
    data = b.add_section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, from_hex("00 00 00 00"));
    fn = b.add_symbol("fn", 0, 6, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text));
    // Section index 0 marks the symbol as undefined, which makes it an external.
    ext = b.add_symbol("ext", 0, 0, STB_GLOBAL, 0, 0);
    b.add_symbol("ptr", 0, 4, STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(data));
    // Offset 1 skips the call opcode, so the field is bytes 1 to 4.
    b.add_rel(text, 1, R_386_PC32, ext);
    b.add_rel(data, 0, R_386_32, fn);
  }
};

struct Case {
  const char *what;
  // Runs on the module before its image is built for the converter.
  std::function<void(Module &)> spoil;
  // The text after the "tarvok: bad.o: " prefix, without the newline; the whole of standard error
  // is compared, so the wording must match exactly.
  std::string message;
};

TEST(ElfHostile, EveryFaultIsReportedAndLeavesNoOutput) {
  using F = ElfBuilder::Field;
  using H = ElfBuilder::Header;
  // The numbers in the messages follow from the module's layout: 8 section headers of 40 bytes
  // from 0xd8 end at 0x218, the size of the file. Changing Module's sections, symbols or contents
  // shifts them. Its symbols are the null one, fn, ext and ptr, so an added symbol is number 4,
  // and a relocation added to .text is number 1, after the call's.
  const std::vector<Case> cases = {
      {"header cut", [](Module &m) { m.b.edits().truncate(40); },
       "Truncated: the ELF header needs 52 bytes, the file has 40"},
      {"section table past the end", [](Module &m) { m.b.set_header(H::e_shoff, 0x7FFFFFF0); },
       "Truncated: the section header table (8 entries of 40 bytes at offset 0x7ffffff0) runs past the end of the "
       "file (0x218 bytes)"},
      {"section count wraps", [](Module &m) { m.b.set_header(H::e_shnum, 0xFFFF); },
       "Truncated: the section header table (65535 entries of 40 bytes at offset 0xd8) runs past the end of the "
       "file (0x218 bytes)"},
      {"section table cut", [](Module &m) { m.b.edits().truncate(m.b.build().size() - 20); },
       "Truncated: the section header table (8 entries of 40 bytes at offset 0xd8) runs past the end of the file "
       "(0x204 bytes)"},
      {"name table index", [](Module &m) { m.b.set_header(H::e_shstrndx, 200); },
       "Bad section name string table index 200"},
      {"section name offset", [](Module &m) { m.b.set_section_field(".data", F::sh_name, 0x10000); },
       "Bad section name offset"},
      {"name table without NUL",
       [](Module &m) {
         // A first build only to learn where the name table lies; the patches are applied when the
         // image is built again, with the same layout.
         Bytes img = m.b.build();
         int sh = m.b.section_index(".shstrtab");
         std::uint32_t off = m.b.section_offset(sh);
         // In a 32-bit section header the size field is at byte 20.
         std::uint32_t size = load_u32(img, m.b.section_header_offset(sh) + 20);
         // Overwrites the terminators too, so a name that starts inside the table has no end
         // within it.
         for (std::uint32_t i = 0; i < size; i++) m.b.edits().patch_u8(off + i, 'x');
       },
       "Bad section name offset"},
      {"contents past the end", [](Module &m) { m.b.set_section_field(".data", F::sh_size, 0x100000); },
       "Truncated: section 2 (`.data') (0x100000 bytes at offset 0x3c) runs past the end of the file (0x218 bytes)"},
      {"contents offset wraps",
       [](Module &m) {
         // In 32 bits, 0xfffffff0 + 0x20 wraps to 0x10, which would look like an end inside the
         // file. The relocation at 0xfffffffe below does the same: adding its 4 bytes gives 2,
         // within the 4 bytes of .data.
         m.b.set_section_field(".data", F::sh_offset, 0xFFFFFFF0);
         m.b.set_section_field(".data", F::sh_size, 0x20);
       },
       "Truncated: section 2 (`.data') (0x20 bytes at offset 0xfffffff0) runs past the end of the file (0x218 "
       "bytes)"},
      {"no symbol table but relocations", [](Module &m) { m.b.omit_symtab(); },
       "object has relocations but no symbol table (was it stripped?); it cannot be converted"},
      {"symbol string table index", [](Module &m) { m.b.set_section_field(".symtab", F::sh_link, 99); },
       "Bad string table index 99 in symbol table"},
      {"symbol name offset", [](Module &m) { m.b.set_symbol_name_offset(m.fn, 0x7FFFFFFF); },
       "Bad symbol name offset"},
      {"symbol section index",
       [](Module &m) { m.b.add_symbol("far", 0, 0, STB_GLOBAL, STT_OBJECT, 0x1234); },
       "Bad section index 4660 in symbol 4"},
      {"relocation symbol table", [](Module &m) { m.b.set_section_field(".rel.text", F::sh_link, 77); },
       "Bad symbol table index 77 in relocation section"},
      {"relocation symbol table is no table",
       [](Module &m) { m.b.set_section_field(".rel.text", F::sh_link, static_cast<std::uint32_t>(m.data)); },
       "Bad symbol table index 2 in relocation section"},
      {"relocation target section", [](Module &m) { m.b.set_section_field(".rel.text", F::sh_info, 50); },
       "Bad target section index 50 in relocation section"},
      {"relocation symbol index",
       [](Module &m) { m.b.add_rel(m.text, 2, R_386_32, ElfBuilder::SymRef::raw(0x123456)); },
       "Bad symbol index 1193046 in relocation 1"},
      {"relocation past its section", [](Module &m) { m.b.add_rel(m.data, 2, R_386_32, m.fn); },
       "Relocation at offset 0x2 reaches past the end of section `.data'"},
      {"relocation far past its section", [](Module &m) { m.b.add_rel(m.data, 0xFFFFFFFE, R_386_32, m.fn); },
       "Relocation at offset 0xfffffffe reaches past the end of section `.data'"},
      {"relocation without symbol", [](Module &m) { m.b.add_rel(m.text, 4, R_386_32, ElfBuilder::SymRef::none()); },
       "Relocation without symbol at offset 0x4 of section `.text'"},
      {"relocation table past the end", [](Module &m) { m.b.set_section_field(".rel.text", F::sh_size, 0x10000000); },
       "Truncated: section 3 (`.rel.text') (0x10000000 bytes at offset 0x40) runs past the end of the file (0x218 "
       "bytes)"},
  };
  for (const Case &c : cases) {
    // Built anew for each case, since the edits stay in the builder and would add up.
    Module m;
    c.spoil(m);
    TempDir dir;
    write_file((dir / "bad.o").string(), m.b.build());
    // Runs inside the directory with bare file names, so that the message begins with "bad.o" and
    // not with a temporary path.
    RunResult r = run_tarvok({"-o", "bad.obj", "bad.o"}, {}, {}, dir.path().string());
    EXPECT_TRUE(r.status_is(2)) << c.what << ": " << r;
    // One line that names the object.
    EXPECT_EQ(r.err, "tarvok: bad.o: " + c.message + "\n") << c.what;
    EXPECT_FALSE(fs::exists(dir / "bad.obj")) << c.what;
  }
}

// The control for the table above: as the untouched module converts, a failure there comes from
// the spoiling and not from the module.
TEST(ElfHostile, TheUnspoiledModuleConverts) {
  Module m;
  TempDir dir;
  write_file((dir / "ok.o").string(), m.b.build());
  RunResult r = run_tarvok({"-o", (dir / "ok.obj").string(), (dir / "ok.o").string()});
  EXPECT_TRUE(r.status_is(0)) << r;
}

// Two relocated fields that overlap, the second at the end of the first
// data record, where the first field runs into the next record: both are
// folded in order, as if in one copy of the section.
TEST(ElfHostile, OverlappingFieldsAcrossADataRecordAreFoldedInOrder) {
  ElfBuilder b;
  // Where v lies in .data, and so what each field gains; the 4 bytes of v fit in the section's
  // 0x20.
  const std::uint32_t value = 0x10;
  int text = b.add_section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, std::vector<std::uint8_t>(1100, 0));
  int data = b.add_section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, std::vector<std::uint8_t>(0x20, 0));
  b.add_symbol("fn", 0, 1100, STB_GLOBAL, STT_FUNC, static_cast<std::uint16_t>(text));
  auto v = b.add_symbol("v", value, 4, STB_GLOBAL, STT_OBJECT, static_cast<std::uint16_t>(data));
  // The fields are bytes 1014 to 1017 and 1016 to 1019, with 1016 and 1017 in both.
  b.add_rel(text, 1014, R_386_32, v);
  b.add_rel(text, 1016, R_386_32, v);
  TempDir dir;
  write_file((dir / "o.o").string(), b.build());
  RunResult r = run_tarvok({"-o", (dir / "o.obj").string(), (dir / "o.o").string()});
  ASSERT_TRUE(r.status_is(0)) << r;
  OmfFile f = read_object(read_file((dir / "o.obj").string()));
  ASSERT_EQ(f.modules.size(), 1u);
  std::vector<std::uint8_t> expected(1100, 0);
  // Adds v's offset to the little-endian word at the given place, as the relocation does with its
  // in-place addend. It reads what earlier calls left in the buffer, so a shared byte carries over
  // to the next field.
  auto add32 = [&](std::size_t at) {
    std::uint32_t x = 0;
    for (int k = 0; k < 4; k++) x |= std::uint32_t{expected[at + k]} << (8 * k);
    x += value;
    for (int k = 0; k < 4; k++) expected[at + k] = static_cast<std::uint8_t>(x >> (8 * k));
  };
  // Same order as the relocations. From zeros, the first call leaves 0x10 at 1014 and the second
  // 0x10 at 1016; the other bytes stay zero.
  add32(1014);
  add32(1016);
  // Compares the whole section, so a stray change outside the two fields fails as well.
  EXPECT_EQ(segment_contents(f.modules[0], 1), expected);
}

}  // namespace
}  // namespace tarvok::test
