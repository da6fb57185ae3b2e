// Hostile a.out images: every size, offset and index from the file is
// checked before use; the conversion stops with the message for it.
#include <gtest/gtest.h>

#include <functional>

#include "aout/aout_test_util.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

using H = AoutBuilder::Header;
using Reloc = AoutBuilder::Reloc;

// Holds the harness as a second base, so a test sets options directly and calls aout_convert() on
// a byte image without starting a process. gtest makes a new fixture for each TEST_F but not for
// each row of a table inside one, hence the extra aout_reset() in the loop below.
class AoutHostile : public ::testing::Test, public AoutHarness {
 protected:
  void SetUp() override { aout_reset(); }
  void TearDown() override { aout_release(); }
};

// The answer to an image that fails the first look: shorter than the 32-byte header, or with a
// magic number other than 0x0107.
const std::string kNotAout = "Input file `in.o' is not an a.out file";
// The answer once the header is accepted but something it leads to lies outside the image.
const std::string kMalformed = "Malformed a.out file `in.o'";

// A module that uses everything: text and data with relocations, named
// symbols of every kind that the symbol records read.
AoutBuilder base() {
  // The rows below each spoil one thing in this module, so it must itself convert. The text is 10
  // bytes long: an a1 instruction with its operand at 1 and an e8 call with its operand at 6.
  AoutBuilder b;
  b.set_text(from_hex("a1 08 00 00 00 e8 fb ff ff ff"));
  b.set_data(from_hex("00 00 00 00"));
  b.set_bss(4);
  b.add_symbol("_f", 0x05, 0, 0, 0);
  b.add_symbol("_ext", 0x01, 0, 0, 0);
  // Fields are address, symbol or section type, pc-relative, length as a power of two, external.
  // Here the four bytes at 1 are relocated by section type 6, the data section.
  b.add_text_reloc(Reloc{1, 6, false, 2, false, 0});
  // An external relocation counts symbols from 0 in the order they were added, so 1 is "_ext". A
  // test that adds a third symbol can refer to it as 2.
  b.add_text_reloc(Reloc{6, 1, true, 2, true, 0});
  return b;
}

TEST_F(AoutHostile, TableOfImages) {
  struct Case {
    const char *what;
    std::function<Bytes()> image;
    std::string error;  // empty: converts
  };
  // Values are chosen at the edge where they can be: 31 bytes is one short of a header, symbol
  // index 2 is the first past the two of base(), and a relocation at 10 starts just behind the 10
  // bytes of text. Rows with an empty error show what must stay accepted.
  const Case cases[] = {
      {"31 bytes", [this] { return Bytes(31, 0); }, kNotAout},
      {"magic 0x0108", [this] { Bytes b = base().build(); b[0] = 0x08; return b; }, kNotAout},
      {"magic 0x010B", [this] { Bytes b = base().build(); b[0] = 0x0B; return b; }, kNotAout},
      {"header only, upper bits of a_info set",
       [this] { Bytes b(32, 0); store_u32(b, 0, 0xABCD0107); return b; }, ""},
      {"text beyond the image", [this] { AoutBuilder b = base(); b.set_header(H::a_text, 0x1000); return b.build(); },
       kMalformed},
      {"text size wraps", [this] { AoutBuilder b = base(); b.set_header(H::a_text, 0xFFFFFFF0); return b.build(); },
       kMalformed},
      {"text plus data wrap 32 bits",
       [this] {
         AoutBuilder b = base();
         // Each size is far too large, but their 32-bit sum is 0; a check of the sum in 32 bits
         // would let both pass.
         b.set_header(H::a_text, 0x80000000);
         b.set_header(H::a_data, 0x80000000);
         return b.build();
       },
       kMalformed},
      {"data beyond the image", [this] { AoutBuilder b = base(); b.set_header(H::a_data, 0x1000); return b.build(); },
       kMalformed},
      {"text relocations beyond", [this] { AoutBuilder b = base(); b.set_header(H::a_trsize, 0x800); return b.build(); },
       kMalformed},
      {"data relocations beyond", [this] { AoutBuilder b = base(); b.set_header(H::a_drsize, 0x800); return b.build(); },
       kMalformed},
      {"symbol table beyond", [this] { AoutBuilder b = base(); b.set_header(H::a_syms, 0x1200); return b.build(); },
       kMalformed},
      {"no string table size word", [this] { AoutBuilder b = base(); b.omit_string_table(); return b.build(); },
       kMalformed},
      {"string table beyond", [this] { AoutBuilder b = base(); b.set_string_table_size(0x10000); return b.build(); },
       kMalformed},
      {"string table cut: names outside it",
       [this] { AoutBuilder b = base(); b.set_string_table_size(4); return b.build(); }, kMalformed},
      {"name without its NUL",
       [this] {
         AoutBuilder b = base();
         // Cuts the last byte of the image, which is the end of the string table. The size word is
         // then set to what is left, so the table itself fits and the missing NUL is the one thing
         // out of order.
         b.edits().truncate(b.build().size() - 1);
         b.set_string_table_size(static_cast<std::uint32_t>(b.build().size() - b.str_offset()));
         return b.build();
       },
       kMalformed},
      {"n_strx beyond the strings",
       [this] { AoutBuilder b = base(); b.add_symbol_strx(0x7000, 0x05, 0, 0, 0); return b.build(); }, kMalformed},
      {"negative n_strx",
       [this] { AoutBuilder b = base(); b.add_symbol_strx(0xFFFFFFFC, 0x01, 0, 0, 0); return b.build(); }, kMalformed},
      {"unnamed line entries are not read",
       [this] { AoutBuilder b = base(); b.add_symbol_strx(0x7000, 0x44, 0, 1, 0); return b.build(); }, ""},
      {"relocated field beyond the text",
       [this] { AoutBuilder b = base(); b.add_text_reloc(Reloc{8, 4, false, 2, false, 0}); return b.build(); },
       kMalformed},
      {"relocation at the end of the text",
       [this] { AoutBuilder b = base(); b.add_text_reloc(Reloc{10, 4, false, 0, false, 0}); return b.build(); },
       kMalformed},
      {"negative relocation address",
       [this] { AoutBuilder b = base(); b.add_text_reloc(Reloc{-4, 4, false, 2, false, 0}); return b.build(); },
       kMalformed},
      {"8-byte field", [this] { AoutBuilder b = base(); b.add_data_reloc(Reloc{0, 4, false, 3, false, 0}); return b.build(); },
       kMalformed},
      {"external relocation beyond the symbol table",
       [this] { AoutBuilder b = base(); b.add_data_reloc(Reloc{0, 2, false, 2, true, 0}); return b.build(); }, kMalformed},
      {"relocation in an empty data section",
       [this] {
         // A fresh builder rather than base(): with no data at all, even address 0 is outside the
         // section.
         AoutBuilder b;
         b.add_data_reloc(Reloc{0, 4, false, 2, false, 0});
         return b.build();
       },
       kMalformed},
      {"symbol table length not a multiple of 12",
       [this] {
         AoutBuilder b = base();
         Bytes img = b.build();
         // Move the string table one byte up and count that byte as symbols.
         std::size_t so = b.str_offset();
         img.insert(img.begin() + static_cast<long>(so), 0x77);
         // Offset 16 of the header is a_syms. Two entries of 12 bytes become 25 bytes: 25 / 12 is
         // still two entries, and the odd byte has to be skipped to find the strings.
         store_u32(img, 16, load_u32(img, 16) + 1);
         return img;
       },
       ""},
      {"relocation table length not a multiple of 8",
       [this] {
         AoutBuilder b = base();
         Bytes img = b.build();
         // The byte goes between the two relocation tables and is counted in a_trsize at header
         // offset 24, making 17 bytes: two entries of 8 and a remainder that is ignored.
         img.insert(img.begin() + static_cast<long>(b.drel_offset()), 0x55);
         store_u32(img, 24, load_u32(img, 24) + 1);
         return img;
       },
       ""},
  };
  for (const Case &c : cases) {
    // Options and results of the row before must not reach this one, least of all after a
    // conversion that stopped halfway.
    aout_reset();
    // The image in a buffer of its exact size, so that a read beyond it is
    // caught by the address sanitizer.
    Bytes img = c.image();
    AoutResult r = aout_convert(img);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.what << ": " << r.error;
      // A row that converts must also give an object that the reader finds no problems in.
      EXPECT_EQ(r.problems, std::vector<std::string>{}) << c.what;
    } else {
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.error, c.error) << c.what;
    }
  }
}

TEST_F(AoutHostile, ListingChecksNamesToo) {
  // With this listing on, the 0x3C entry's name is needed for output. Its string offset 0x7000
  // must then be refused as for any other entry, in contrast to the 0x44 row of the table, whose
  // bad offset is never followed.
  options.unknown_stabs = 1;
  AoutBuilder b = base();
  b.add_symbol_strx(0x7000, 0x3C, 0, 0, 0);
  EXPECT_EQ(aout_convert(b.build()).error, kMalformed);
}

TEST_F(AoutHostile, ArchiveMemberNamedInTheMessage) {
  // The message names the input as the driver does: archive and member.
  TempDir dir;
  AoutBuilder b = base();
  // The damage is in the member, not in the archive around it, so the archive opens normally and
  // the error arises in the conversion of "bad.o".
  b.set_header(H::a_text, 0x1000);
  ArBuilder ar;
  ar.add_bsd_member("bad.o", b.build());
  write_file((dir / "lib.a").string(), ar.build());
  RunResult r = run_tarvok({"-x", "-O", dir.path().string(), (dir / "lib.a").string()});
  EXPECT_TRUE(r.status_is(2)) << r;
  // The whole error output is compared, so a second message would fail the test too.
  EXPECT_EQ(r.err, "tarvok: Malformed a.out file `" + (dir / "lib.a").string() + "(bad.o)'\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.obj"));
}

TEST_F(AoutHostile, CommandLineStatusAndOutput) {
  TempDir dir;
  AoutBuilder b = base();
  // The third symbol, index 2, is an absolute external one. The relocation added next refers to
  // it, and the conversion has no way to express that.
  b.add_symbol("_abs", 0x03, 0, 0, 0);
  b.add_text_reloc(Reloc{0, 2, false, 2, true, 0});
  write_file((dir / "x.o").string(), b.build());
  // The last argument is the working directory, which lets the names be relative and the expected
  // message stay free of the temporary path.
  RunResult r = run_tarvok({"-o", "x.obj", "x.o"}, {}, {}, dir.path().string());
  EXPECT_TRUE(r.status_is(2)) << r;
  EXPECT_EQ(r.err, "tarvok: x.o: write_seg: Invalid symbol type (0x03)\n");
  // The output is renamed into place only by a successful run, so a failed one must leave no
  // object behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.obj"));
}

}  // namespace
}  // namespace tarvok::test
