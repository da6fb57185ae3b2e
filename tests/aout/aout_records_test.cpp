// The a.out record writer: field encoders, limits, framing, and the two
// destinations (object file, library).
#include <gtest/gtest.h>

#include "aout/aoutrec.h"
#include "aout/aout_test_util.h"
#include "omf/omflib.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

using namespace tarvok::aout;

// Checks the record writer at two depths: the encoders by looking at the record buffer before it
// is written, and the framing by reading back the bytes that reach the destination. A test opens a
// record with init_rec, fills it with the put_ calls, and either inspects out_data() and out_idx()
// or lets write_rec send it off. All state sits in the harness base: conv holds the destination,
// options the settings, and the captured text the warnings. Errors arrive as Exit exceptions,
// which error_of turns into strings.
class AoutRecords : public ::testing::Test, public AoutHarness {
 protected:
  void SetUp() override {
    aout_reset();
    // Has to follow aout_reset, which replaces conv as a whole and would drop the name and the
    // stream.
    conv.out_fname = "out.obj";
    conv.out_file = std::tmpfile();
  }
  void TearDown() override {
    if (conv.out_file) std::fclose(conv.out_file);
    // The harness destructor closes out_file too when it is set, so it is cleared here to avoid a
    // second close.
    conv.out_file = nullptr;
    aout_release();
  }
  // The bytes written so far; the file stays open for more.
  Bytes written() {
    std::fflush(conv.out_file);
    // Records are only appended, so the position is also the size; reading exactly that many bytes
    // puts it back at the end.
    long pos = std::ftell(conv.out_file);
    std::rewind(conv.out_file);
    Bytes out(static_cast<std::size_t>(pos));
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), conv.out_file), out.size());
    return out;
  }
  // One record built by `fill`, as written.
  template <class F>
  Bytes record(int type, F fill) {
    init_rec(type);
    fill();
    write_rec();
    return written();
  }
  // Gives the message of the Exit that `f` throws, or an empty string when it returns normally;
  // other exceptions pass through and fail the test.
  template <class F>
  std::string error_of(F f) {
    try {
      f();
    } catch (const Exit &e) {
      return e.message;
    }
    return "";
  }
};

TEST_F(AoutRecords, FramingAndChecksum) {
  // All bytes of a record, checksum included, add up to 0 modulo 256.
  EXPECT_EQ(hex(record(0x88, [this] {
              // The length 04 counts three data bytes and the checksum. The bytes before the
              // checksum add up to 0x16F, and 0x6F + 0x91 = 0x100.
              put_8(0x40);
              put_8(0xA2);
              put_8(0x01);
            })),
            "88 04 00 40 a2 01 91");
}

TEST_F(AoutRecords, NumbersLeastSignificantFirst) {
  EXPECT_EQ(hex(record(0xA0, [this] {
              put_16(0x1234);
              put_24(0xABCDEF);
              put_32(0x89ABCDEF);
              put_mem("xy", 2);
            })),
            "a0 0c 00 34 12 ef cd ab ef cd ab 89 78 79 c6");
}

TEST_F(AoutRecords, Indexes) {
  struct Case {
    int index;
    const char *bytes;
  };
  // Up to 127 an index takes one byte. Above that the high byte comes first with its top bit set:
  // 300 is 0x12C, giving 81 2c, and 32767 is the largest that fits.
  const Case cases[] = {{0, "00"}, {127, "7f"}, {128, "80 80"}, {300, "81 2c"}, {32767, "ff ff"}};
  for (const Case &c : cases) {
    init_rec(0x96);
    put_idx(c.index);
    EXPECT_EQ(hex(Bytes(out_data(), out_data() + out_idx())), c.bytes) << c.index;
  }
  EXPECT_EQ(error_of([this] { put_idx(32768); }), "Index too large");
}

TEST_F(AoutRecords, NameHash) {
  EXPECT_EQ(name_hash_text("a"), "!_2B606");
  EXPECT_EQ(name_hash_text("abc"), "!_B885C8B");
  EXPECT_EQ(name_hash_text(std::string(256, 'x')), "!_432FAD05");
  // As a signed character 0xE9 is -23, 120 below 'a' (97), and the hash is lower by the same 120:
  // 0x2B606 - 0x78 = 0x2B58E.
  EXPECT_EQ(name_hash_text("\xE9"), "!_2B58E");  // characters are signed bytes
}

TEST_F(AoutRecords, LongNamesAreShortenedWithTheirHash) {
  AoutWarnings &w = fresh_warnings();
  const std::string n255(255, 'n');
  init_rec(0x96);
  put_str(n255);
  // One length byte plus 255 characters; this is the longest name that is kept whole.
  EXPECT_EQ(out_idx(), 256);
  EXPECT_EQ(out_data()[0], 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out_data()) + 1, 255), n255);
  EXPECT_EQ(w.text, "");

  // The differing last character lies beyond the cut, so only a hash of the full name can carry it
  // into the shortened form.
  const std::string n256 = std::string(255, 'y') + "z";
  const std::string h = name_hash_text(n256);
  init_rec(0x96);
  put_str(n256);
  ASSERT_EQ(out_idx(), 256);
  EXPECT_EQ(out_data()[0], 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out_data()) + 1, 255), std::string(255 - h.size(), 'y') + h);
  // The name is shown in 80 characters.
  const std::string warned =
      "tarvok warning: Symbol length truncated to 255 characters (from 256) for `" + std::string(77, 'y') + "...'\n";
  EXPECT_EQ(w.text, warned);
  // The same name again, in another record: written the same, no second warning.
  init_rec(0x8C);
  // The captured text is not cleared in between, so comparing it with the single warning shows
  // that nothing was added.
  put_str(n256);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out_data()) + 1, 255), std::string(255 - h.size(), 'y') + h);
  EXPECT_EQ(w.text, warned);
}

TEST_F(AoutRecords, SymbolsLoseOneUnderscoreUnderZ) {
  auto sym = [this](const char *s) {
    init_rec(0x8C);
    put_sym(s);
    return std::string(reinterpret_cast<const char *>(out_data()) + 1, out_data()[0]);
  };
  EXPECT_EQ(sym("_foo"), "_foo");
  options.opt_rmunder = 1;
  // The leading underscore goes only once per name, and a name without one is unchanged.
  EXPECT_EQ(sym("_foo"), "foo");
  EXPECT_EQ(sym("__foo"), "_foo");
  EXPECT_EQ(sym("foo"), "foo");
}

TEST_F(AoutRecords, RecordOf1020DataBytes) {
  Bytes b = record(0xA0, [this] { put_mem(Bytes(1020, 0x5A).data(), 1020); });
  // Three bytes of type and length, 1020 of data and one checksum.
  ASSERT_EQ(b.size(), 1024u);
  EXPECT_EQ(b[1], 0xFD);  // length 1021: the data and the checksum
  EXPECT_EQ(b[2], 0x03);
  init_rec(0xA0);
  put_mem(Bytes(1020, 0).data(), 1020);
  EXPECT_EQ(error_of([this] { put_8(0); }), "Record too long");
  init_rec(0xA0);
  put_mem(Bytes(1018, 0).data(), 1018);
  // The limit applies to the whole value: 1018 + 3 = 1021 is refused although two bytes would
  // still fit.
  EXPECT_EQ(error_of([this] { put_24(0); }), "Record too long");
}

TEST_F(AoutRecords, WriteErrorNamesTheOutputFile) {
  TempDir dir;
  write_file((dir / "ro").string(), std::string("x"));
  std::fclose(conv.out_file);
  // A read-only stream makes the write fail. The message still names out.obj, because it uses
  // conv.out_fname and not the path opened here.
  conv.out_file = std::fopen((dir / "ro").string().c_str(), "rb");
  init_rec(0x88);
  put_8(0);
  EXPECT_EQ(error_of([this] {
              write_rec();
              std::fflush(conv.out_file);
            }),
            "Write error on output file `out.obj': Bad file descriptor");
}

TEST_F(AoutRecords, LibraryGetsTheRecordsWithTheirChecksum) {
  TempDir dir;
  std::string msg;
  auto lib = omflib_create((dir / "x.lib").string(), 16, msg);
  ASSERT_TRUE(lib) << msg;
  ASSERT_EQ(omflib_header(*lib, msg), 0) << msg;
  std::uint16_t page = 0;
  ASSERT_EQ(omflib_write_module(*lib, "m.obj", &page, msg), 0) << msg;
  // While out_lib is set, write_rec sends records to the library; it is cleared again before the
  // library is finished and closed.
  conv.out_lib = lib.get();
  conv.mod_name = "m.c";
  write_theadr();  // the library writer has written the module's THEADR
  write_pass2();
  init_rec(0x8B);
  put_8(0);
  write_rec();
  conv.out_lib = nullptr;
  ASSERT_EQ(omflib_finish(*lib, msg), 0) << msg;
  ASSERT_EQ(omflib_close(*lib, msg), 0) << msg;
  EXPECT_EQ(written(), Bytes{});  // nothing went to the object file

  OmfLibrary l = read_library(read_file((dir / "x.lib").string()));
  EXPECT_EQ(l.problems, std::vector<std::string>{});
  ASSERT_EQ(l.modules.size(), 1u);
  const OmfModule &m = l.modules[0];
  EXPECT_EQ(m.name, "m.obj");
  // The THEADR, the 0x88 record and the 0x8B record: write_theadr added none of its own, and the
  // module keeps the name m.obj rather than m.c.
  ASSERT_EQ(m.records.size(), 3u);
  EXPECT_EQ(m.records[1].type, 0x88);
  EXPECT_EQ(hex(m.records[1].data), "40 a2 01");
  EXPECT_EQ(m.link_pass_separators, 1);
}

}  // namespace
}  // namespace tarvok::test
