// Library writer: page layout, module starts and padding, which modules are
// entered by name, the dictionary's size, hash and probing, and the limits.
// Libraries are read back with a small dictionary lookup written here from
// the library format, not with the writer's own hash.
#include "omf/omflib.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarvok {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const char *text) {
  Bytes out;
  unsigned v = 0;
  int digits = 0;
  for (const char *p = text; *p; ++p) {
    if (*p == ' ') continue;
    v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (*p | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<std::uint8_t>(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

Bytes read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes slice(const Bytes &b, std::size_t off, std::size_t len) {
  if (off > b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(std::min(b.size(), off + len)));
}

unsigned u16(const Bytes &b, std::size_t off) { return b[off] | b[off + 1] << 8; }
unsigned long u32(const Bytes &b, std::size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<unsigned long>(b[off + 3]) << 24;
}

struct Rec {
  std::uint8_t type;
  Bytes data;
};

const Rec kModend{0x8A, {0x00}};

// Writes one module; returns the page the writer reported.
std::uint16_t module(omflib &lib, const std::string &name, const std::vector<Rec> &recs) {
  std::string msg;
  std::uint16_t page = 0xBEEF;
  EXPECT_EQ(omflib_write_module(lib, name, &page, msg), 0) << msg;
  for (const auto &r : recs)
    EXPECT_EQ(omflib_write_record(lib, r.type, static_cast<std::uint16_t>(r.data.size()), r.data.data(), 1, msg), 0)
        << msg;
  return page;
}

std::unique_ptr<omflib> create(const std::filesystem::path &path, int page_size) {
  std::string msg;
  auto lib = omflib_create(path.string(), page_size, msg);
  EXPECT_TRUE(lib) << msg;
  if (lib) {
    EXPECT_EQ(omflib_header(*lib, msg), 0) << msg;
  }
  return lib;
}

Bytes finish_and_read(std::unique_ptr<omflib> lib, const std::filesystem::path &path) {
  std::string msg;
  EXPECT_EQ(omflib_finish(*lib, msg), 0) << msg;
  EXPECT_EQ(omflib_close(*lib, msg), 0) << msg;
  return read_file(path);
}

// The library as a reader sees it: header fields and the dictionary.
struct Library {
  Bytes file;
  unsigned long dict_offset = 0;
  unsigned blocks = 0;

  explicit Library(Bytes bytes) : file(std::move(bytes)) {
    if (file.size() < 10) return;
    dict_offset = u32(file, 3);
    blocks = u16(file, 7);
  }
  const std::uint8_t *block(unsigned i) const { return file.data() + dict_offset + 512ul * i; }
  bool dictionary_in_file() const { return blocks > 0 && dict_offset + 512ul * blocks == file.size(); }

  // The dictionary hash of the OMF library format, walking the name from
  // both ends at once.
  struct Hash {
    unsigned block, block_delta, bucket, bucket_delta;
  };
  Hash hash(const std::string &name) const {
    auto rol = [](unsigned v) { return ((v << 2) | (v >> 14)) & 0xFFFF; };
    auto ror = [](unsigned v) { return ((v >> 2) | (v << 14)) & 0xFFFF; };
    const std::size_t len = name.size();
    unsigned block_x = (len | 0x20), bucket_d = (len | 0x20), block_d = 0, bucket_x = 0;
    const char *front = name.data(), *back = name.data() + len;
    for (std::size_t left = len; left > 0;) {
      const unsigned cback = static_cast<unsigned char>(*--back) | 0x20;
      bucket_x = ror(bucket_x) ^ cback;
      block_d = rol(block_d) ^ cback;
      if (--left == 0) break;
      const unsigned cfront = static_cast<unsigned char>(*front++) | 0x20;
      block_x = rol(block_x) ^ cfront;
      bucket_d = ror(bucket_d) ^ cfront;
    }
    if (len == 0) block_x = bucket_d = 0;
    Hash h{block_x % blocks, block_d % blocks, bucket_x % 37, bucket_d % 37};
    if (h.block_delta == 0) h.block_delta = 1;
    if (h.bucket_delta == 0) h.bucket_delta = 1;
    return h;
  }

  // The page recorded for `name`, found the way a linker searches.
  std::optional<unsigned> lookup(const std::string &name) const {
    const Hash h = hash(name);
    unsigned blk = h.block, bkt = h.bucket;
    for (unsigned visited = 0; visited < blocks; ++visited) {
      const std::uint8_t *b = block(blk);
      for (int probe = 0; probe < 37; ++probe) {
        const unsigned slot = b[bkt];
        if (slot == 0) {
          if (b[37] != 0xFF) return std::nullopt;  // insertion would have stopped here
          break;
        }
        const std::uint8_t *e = b + 2 * slot;
        if (e[0] == name.size() && std::memcmp(e + 1, name.data(), name.size()) == 0)
          return e[1 + e[0]] | e[2 + e[0]] << 8;
        bkt = (bkt + h.bucket_delta) % 37;
      }
      blk = (blk + h.block_delta) % blocks;
    }
    return std::nullopt;
  }

  // Every entry of every block, checked for its place in the block.
  std::size_t entry_count() const {
    std::size_t n = 0;
    for (unsigned i = 0; i < blocks; ++i) {
      const std::uint8_t *b = block(i);
      for (int k = 0; k < 37; ++k) {
        if (b[k] == 0) continue;
        EXPECT_GE(2 * b[k], 38) << "block " << i;
        EXPECT_LE(2 * b[k] + b[2 * b[k]] + 3, 512) << "block " << i;
        if (b[37] != 0xFF) {
          EXPECT_LE(2 * b[k] + b[2 * b[k]] + 3, 2 * b[37]) << "block " << i;
        }
        ++n;
      }
    }
    return n;
  }
};

class OmflibTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path path = dir / "t.lib";
};

// --- creation -------------------------------------------------------------

TEST_F(OmflibTest, PageSizeMustBeAPowerOfTwoFrom16To32768) {
  const struct {
    int page_size;
    bool ok;
  } cases[] = {{8, false}, {24, false}, {65536, false}, {0, false}, {-16, false}, {48, false},
               {16, true},  {4096, true}, {32768, true}};
  for (const auto &c : cases) {
    std::filesystem::remove(path);
    std::string msg;
    auto lib = omflib_create(path.string(), c.page_size, msg);
    EXPECT_EQ(lib != nullptr, c.ok) << c.page_size;
    if (!c.ok) {
      EXPECT_EQ(msg, "Invalid page size") << c.page_size;
    }
    EXPECT_EQ(std::filesystem::exists(path), c.ok) << c.page_size;
  }
}

TEST_F(OmflibTest, UncreatableFileGivesTheSystemMessage) {
  std::string msg;
  EXPECT_EQ(omflib_create((dir / "no" / "such.lib").string(), 16, msg), nullptr);
  EXPECT_EQ(msg, std::strerror(ENOENT));
}

// --- layout -----------------------------------------------------------------

// One module foo.obj with page size 16, every byte of the file.
TEST_F(OmflibTest, SmallLibraryBytes) {
  auto lib = create(path, 16);
  EXPECT_EQ(module(*lib, "foo.obj", {kModend}), 1);
  const Bytes file = finish_and_read(std::move(lib), path);
  ASSERT_EQ(file.size(), 512u + 3 * 512u);

  // LIBHDR: length 13, dictionary at 0x200, 3 blocks, flags 1.
  EXPECT_EQ(slice(file, 0, 16), hex("F0 0D00 00020000 0300 01 000000000000"));
  // THEADR foo.obj at the first page, MODEND, zeros to offset 48.
  EXPECT_EQ(slice(file, 16, 17), hex("80 0900 07 666F6F2E6F626A C3  8A 0200 00 74"));
  EXPECT_EQ(slice(file, 33, 15), Bytes(15, 0));
  // LIBEND: 512 - 51 = 461 = 0x1CD bytes of filler.
  EXPECT_EQ(slice(file, 48, 3), hex("F1 CD01"));
  EXPECT_EQ(slice(file, 51, 461), Bytes(461, 0));

  // "foo!" hashes to block 1, bucket 27 of 3; the entry is at byte 38 (19 * 2),
  // the free pointer moves to byte 46 (23 * 2).
  Bytes empty_block(512, 0);
  empty_block[37] = 0x13;
  Bytes block1 = empty_block;
  block1[27] = 0x13;
  block1[37] = 0x17;
  const Bytes entry = hex("04 666F6F21 0100");
  std::copy(entry.begin(), entry.end(), block1.begin() + 38);
  EXPECT_EQ(slice(file, 512, 512), empty_block);
  EXPECT_EQ(slice(file, 1024, 512), block1);
  EXPECT_EQ(slice(file, 1536, 512), empty_block);
}

// MODEND and MODEND32 pad to the page size; a module that ends on a page
// boundary gets no padding, and the next module starts at the padded end.
TEST_F(OmflibTest, ModuleEndPadsToThePageSize) {
  const struct {
    int page_size;
    std::vector<Rec> recs;
    std::size_t record_end;  // after the end record
    std::size_t padded_end;
  } cases[] = {
      // header 16, THEADR a.obj 10, MODEND with 2 data bytes 6: exactly 32
      {16, {{0x8A, {0x00, 0x00}}}, 32, 32},
      {16, {{0x8B, {0x00}}}, 31, 32},
      {512, {{0x8A, {0x00}}}, 527, 1024},
      // LEDATA32 of 1000 bytes (1004 with header and checksum) before MODEND32
      {32768, {{0xA1, Bytes(1000, 0x55)}, {0x8B, {0x00}}}, 32768 + 10 + 1004 + 5, 65536},
  };
  for (const auto &c : cases) {
    auto lib = create(path, c.page_size);
    module(*lib, "a.obj", c.recs);
    EXPECT_EQ(std::ftell(lib->file), static_cast<long>(c.padded_end)) << c.page_size;
    EXPECT_EQ(module(*lib, "b.obj", {kModend}), c.padded_end / c.page_size) << c.page_size;
    const Bytes file = finish_and_read(std::move(lib), path);
    EXPECT_EQ(slice(file, c.record_end, c.padded_end - c.record_end), Bytes(c.padded_end - c.record_end, 0));
    EXPECT_EQ(slice(file, c.padded_end, 9), hex("80 0700 05 622E6F626A")) << c.page_size;  // THEADR b.obj
  }
}

TEST(OmflibPad, PadsToAMultipleOrForcesAWholeBlock) {
  const struct {
    long start, size;
    int force;
    long end;
  } cases[] = {
      {0, 16, 0, 0},       {0, 16, 1, 16},     {5, 16, 0, 16},         {5, 16, 1, 16},
      {512, 512, 0, 512},  {512, 512, 1, 1024}, {1, 32768, 0, 32768},  {0, 65536, 1, 65536},
      {70000, 32768, 0, 98304},
  };
  for (const auto &c : cases) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const Bytes lead(static_cast<std::size_t>(c.start) + 1, 0x11);
    std::fwrite(lead.data(), 1, lead.size() - 1, f);
    std::string msg;
    EXPECT_EQ(omflib_pad(f, c.size, c.force, msg), 0) << msg;
    EXPECT_EQ(std::ftell(f), c.end) << c.start << " " << c.size << " " << c.force;
    Bytes tail(static_cast<std::size_t>(c.end - c.start), 0xEE);
    std::fseek(f, c.start, SEEK_SET);
    EXPECT_EQ(std::fread(tail.data(), 1, tail.size(), f), tail.size());
    EXPECT_EQ(tail, Bytes(tail.size(), 0));
    std::fclose(f);
  }
}

// The dictionary starts at a multiple of 512, right where LIBEND's filler
// ends, and the LIBHDR fills the header page.
TEST_F(OmflibTest, LibendEndsWhereTheDictionaryStarts) {
  const struct {
    int page_size;
    int modules;
    int ledata;  // data bytes of one LEDATA per module
  } cases[] = {{16, 0, 1}, {16, 1, 1}, {16, 3, 490}, {32, 2, 1020}, {512, 1, 100}, {1024, 4, 700}, {32768, 1, 1}};
  for (const auto &c : cases) {
    auto lib = create(path, c.page_size);
    for (int m = 0; m < c.modules; ++m)
      module(*lib, "m" + std::to_string(m) + ".obj", {{0xA0, Bytes(static_cast<std::size_t>(c.ledata), 1)}, kModend});
    const long modules_end = std::ftell(lib->file);
    const Library l(finish_and_read(std::move(lib), path));
    const auto &f = l.file;
    SCOPED_TRACE(testing::Message() << c.page_size << "/" << c.modules);
    EXPECT_EQ(f[0], 0xF0);
    EXPECT_EQ(u16(f, 1), static_cast<unsigned>(c.page_size - 3));
    EXPECT_EQ(f[9], 1);
    EXPECT_EQ(slice(f, 10, static_cast<std::size_t>(c.page_size) - 10), Bytes(static_cast<std::size_t>(c.page_size) - 10, 0));
    EXPECT_EQ(l.dict_offset % 512, 0u);
    ASSERT_EQ(f[static_cast<std::size_t>(modules_end)], 0xF1);
    EXPECT_EQ(modules_end + 3 + u16(f, static_cast<std::size_t>(modules_end) + 1), static_cast<long>(l.dict_offset));
    EXPECT_LT(u16(f, static_cast<std::size_t>(modules_end) + 1), 512u);
    EXPECT_TRUE(l.dictionary_in_file());
  }
}

// --- module names -----------------------------------------------------------

TEST_F(OmflibTest, ModuleNames) {
  const std::string s251(251, 'm'), s252(252, 'm'), s254(254, 'm'), s255(255, 'm');
  const struct {
    std::string name;
    int result;
    std::string module_name;
    bool in_dictionary;  // module_name + "!"
  } cases[] = {
      {"foo.obj", 0, "foo", true},
      {"dir/sub\\c:foo.x.obj", 0, "foo", true},
      {"a:b", 0, "b", true},
      {"noext", 0, "noext", true},
      {s251 + ".obj", 0, s251, true},
      {s254, 0, s254, true},
      // A 255-character stem fits the THEADR but its "!" entry would not.
      {s255, 0, s255, false},
      // Longer than an OMF name: refused, not cut.
      {s252 + ".obj", -1, s252, false},
      {s255 + "m", -1, s255, false},
      {"d/" + s255 + "mm.obj", -1, s255, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 24));
    auto lib = create(path, 16);
    std::string msg;
    std::uint16_t page = 7;
    EXPECT_EQ(omflib_write_module(*lib, c.name, &page, msg), c.result);
    EXPECT_EQ(lib->module_name, c.module_name);
    if (c.result != 0) {
      EXPECT_EQ(msg, "Module name too long");
      EXPECT_EQ(std::ftell(lib->file), 16) << "nothing written";
      continue;
    }
    EXPECT_EQ(page, 1);
    ASSERT_EQ(omflib_write_record(*lib, 0x8A, 1, kModend.data.data(), 1, msg), 0);
    const Library l(finish_and_read(std::move(lib), path));
    EXPECT_EQ(l.file[16 + 3], static_cast<std::uint8_t>(c.name.size()));
    EXPECT_EQ(slice(l.file, 16 + 4, c.name.size()), Bytes(c.name.begin(), c.name.end()));
    EXPECT_EQ(l.lookup(c.module_name + "!").has_value(), c.in_dictionary);
    EXPECT_EQ(l.entry_count(), c.in_dictionary ? 1u : 0u);
  }
}

// Only a module consisting of one import definition or one alias stays out
// of the dictionary; its name is found through the imported name instead.
TEST_F(OmflibTest, ImportAndAliasOnlyModulesGetNoModuleEntry) {
  const Rec impdef{0x88, hex("00 A0 01 01 03 5F6661 03 444C4C 0100")};
  const Rec expdef{0x88, hex("00 A0 02 00 03 5F6661 00")};
  const Rec omfext_short{0x88, hex("00 A0")};
  const Rec other_comment{0x88, hex("00 A1 01")};
  const Rec alias{0xC6, hex("03 5F6661 03 5F6662")};
  const Rec lnames{0x96, hex("00")};
  const struct {
    const char *what;
    std::vector<Rec> recs;
    bool entered;
  } cases[] = {
      {"import definition", {impdef}, false},
      {"alias", {alias}, false},
      {"import definition in MODEND32 module", {impdef, {0x8B, {0x00}}}, false},
      {"nothing but THEADR", {}, true},
      {"export definition", {expdef}, true},
      {"OMF extension comment of two bytes", {omfext_short}, true},
      {"other comment class", {other_comment}, true},
      {"two import definitions", {impdef, impdef}, true},
      {"import definition and alias", {impdef, alias}, true},
      {"two aliases", {alias, alias}, true},
      {"LNAMES before the import definition", {lnames, impdef}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto lib = create(path, 16);
    std::vector<Rec> recs = c.recs;
    if (recs.empty() || (recs.back().type != 0x8A && recs.back().type != 0x8B)) recs.push_back(kModend);
    module(*lib, "foo.obj", recs);
    // The next module starts afresh.
    module(*lib, "bar.obj", {lnames, kModend});
    const Library l(finish_and_read(std::move(lib), path));
    EXPECT_EQ(l.lookup("foo!").has_value(), c.entered);
    EXPECT_TRUE(l.lookup("bar!").has_value());
  }
}

// --- public names -----------------------------------------------------------

TEST_F(OmflibTest, DuplicateNames) {
  const struct {
    const char *what;
    std::vector<std::pair<std::string, std::vector<std::string>>> modules;  // name, publics
    int result;
    std::string message;
  } cases[] = {
      {"public in two modules", {{"a.obj", {"_main"}}, {"b.obj", {"_x", "_main"}}}, -1,
       "Symbol multiply defined: _main"},
      {"public twice in one module", {{"a.obj", {"_f", "_f"}}}, -1, "Symbol multiply defined: _f"},
      {"names differing in case", {{"a.obj", {"_main", "_Main", "_MAIN"}}}, 0, ""},
      {"two modules of the same stem", {{"foo.obj", {"_a"}}, {"x/foo.o.obj", {"_b"}}}, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto lib = create(path, 16);
    std::string msg;
    for (const auto &[name, pubs] : c.modules) {
      std::uint16_t page = 0;
      ASSERT_EQ(omflib_write_module(*lib, name, &page, msg), 0);
      for (const auto &p : pubs) ASSERT_EQ(omflib_add_pub(*lib, p, page, msg), 0);
      ASSERT_EQ(omflib_write_record(*lib, 0x8A, 1, kModend.data.data(), 1, msg), 0);
    }
    EXPECT_EQ(omflib_finish(*lib, msg), c.result);
    if (c.result != 0) {
      EXPECT_EQ(msg, c.message);
    }
  }
}

TEST_F(OmflibTest, DuplicateModuleNameIsEnteredOnceWithTheFirstPage) {
  auto lib = create(path, 16);
  EXPECT_EQ(module(*lib, "foo.obj", {kModend}), 1);
  EXPECT_EQ(module(*lib, "foo.obj", {kModend}), 3);
  const Library l(finish_and_read(std::move(lib), path));
  EXPECT_EQ(l.lookup("foo!"), 1u);
  EXPECT_EQ(l.entry_count(), 1u);
}

TEST_F(OmflibTest, PostNamesAreIgnored) {
  auto lib = create(path, 16);
  std::string msg;
  std::uint16_t page = module(*lib, "m.obj", {kModend});
  for (const char *name : {"__POST$init", "__POST$", "__POST", "_POST$x", "x__POST$"})
    EXPECT_EQ(omflib_add_pub(*lib, name, page, msg), 0);
  const Library l(finish_and_read(std::move(lib), path));
  EXPECT_FALSE(l.lookup("__POST$init"));
  EXPECT_FALSE(l.lookup("__POST$"));
  EXPECT_EQ(l.lookup("__POST"), 1u);
  EXPECT_EQ(l.lookup("_POST$x"), 1u);
  EXPECT_EQ(l.lookup("x__POST$"), 1u);
  EXPECT_EQ(l.entry_count(), 4u);
}

TEST_F(OmflibTest, SymbolNameLongerThan255IsRefusedWhenFinishing) {
  const struct {
    std::size_t length;
    int result;
  } cases[] = {{255, 0}, {256, -1}};
  for (const auto &c : cases) {
    auto lib = create(path, 16);
    std::string msg;
    ASSERT_EQ(omflib_add_pub(*lib, std::string(c.length, 's'), 1, msg), 0);
    EXPECT_EQ(omflib_finish(*lib, msg), c.result) << c.length;
    ASSERT_EQ(omflib_close(*lib, msg), 0);
    if (c.result != 0) {
      EXPECT_EQ(msg, "Symbol name too long");
    } else {
      EXPECT_EQ(Library(read_file(path)).lookup(std::string(c.length, 's')), 1u);
    }
  }
}

// --- dictionary -------------------------------------------------------------

TEST(OmflibHash, HandComputedValues) {
  // "A": L = 1, f = s[0] | 0x20 = 0x21, b = s[1] | 0x20 = 0x61; one step from 0.
  // "ab": block 0x22 -> rol2 ^ 0x61 = 0xE9; block_delta 0x62 -> 0x188 ^ 0x61 = 0x1E9;
  //   bucket 0x62 -> ror2 = 0x8018 ^ 0x61 = 0x8079; bucket_delta 0x22 -> 0x8008 ^ 0x61 = 0x8069.
  // "ua": bucket_delta 0x22 -> 0x8008 ^ 0x75 = 0x807D = 37 * 889; block_delta
  //   0x75 -> 0x1D4 ^ 0x25 = 0x1F1 = 7 * 71: both deltas fold from 0 to 1.
  const struct {
    const char *name;
    int dict_blocks;
    int block, block_delta, bucket, bucket_delta;
  } cases[] = {
      {"A", 2, 0x21 % 2, 0x61 % 2, 0x61 % 37, 0x21 % 37},
      {"a", 2, 1, 1, 23, 33},  // bit 5 makes the case irrelevant
      {"A", 97, 33, 1, 23, 33},
      {"ab", 7, 0xE9 % 7, 0x1E9 % 7, 0x8079 % 37, 0x8069 % 37},
      {"ua", 7, 0xFD % 7, 1, 0x406D % 37, 1},
      {"", 5, 0, 1, 0, 1},
  };
  for (const auto &c : cases) {
    omflib lib;
    lib.dict_blocks = c.dict_blocks;
    std::uint8_t counted[256] = {static_cast<std::uint8_t>(std::strlen(c.name))};
    std::memcpy(counted + 1, c.name, std::strlen(c.name));
    omflib_hash(lib, counted);
    EXPECT_EQ(lib.block, c.block) << c.name;
    EXPECT_EQ(lib.block_delta, c.block_delta) << c.name;
    EXPECT_EQ(lib.bucket, c.bucket) << c.name;
    EXPECT_EQ(lib.bucket_delta, c.bucket_delta) << c.name;
  }
}

std::string generated_name(int i, int length) {
  if (length == 1) return std::string(1, static_cast<char>(i + 1));
  std::string digits = std::to_string(i);
  return "n" + std::string(static_cast<std::size_t>(length - 1) - digits.size(), '0') + digits;
}

// Block count: the smallest prime above n + n/4 + 1 where n = ceil(T / 512),
// T the sum of (length + 3); the next larger prime while the names do not
// fit, which they cannot in fewer blocks than their count / 37.
TEST_F(OmflibTest, DictionaryBlockCount) {
  const struct {
    int count, length;
    unsigned blocks;
  } cases[] = {
      {0, 0, 2},       // candidate 1
      {1, 5, 3},       // n 1, candidate 2
      {200, 10, 11},   // T 2600, n 6, candidate 8
      {1000, 20, 59},  // T 23000, n 45, candidate 57
      // T 512, n 1: 3 blocks hold 111 entries at most, 5 hold all 128.
      {128, 1, 5},
      // T 15688, n 31, candidate 39: 41, 43 and 47 blocks have fewer than
      // 1961 buckets; 53 have exactly as many, and every one is filled.
      {1961, 5, 53},
  };
  for (const auto &c : cases) {
    auto lib = create(path, 16);
    std::string msg;
    for (int i = 0; i < c.count; ++i) ASSERT_EQ(omflib_add_pub(*lib, generated_name(i, c.length), 1, msg), 0);
    const Library l(finish_and_read(std::move(lib), path));
    EXPECT_EQ(l.blocks, c.blocks) << c.count << "x" << c.length;
    EXPECT_TRUE(l.dictionary_in_file());
    EXPECT_EQ(l.entry_count(), static_cast<std::size_t>(c.count));
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(l.lookup(generated_name(i, c.length)), 1u) << i;
  }
}

// Two long names that hash to block 1, bucket 27 of 3 blocks.  An entry needs
// 2 * free pointer + length + 4 <= 512; the first ends at byte 276.
TEST_F(OmflibTest, FullBlocks) {
  const std::string first(234, 'a');
  const struct {
    std::string second;
    unsigned second_block, second_bucket;  // where the second lands
    std::uint8_t free_after;               // block 1's free pointer
  } cases[] = {
      // 276 + 232 + 4 = 512: fits, free pointer 256 becomes "full".
      // Bucket 27 is taken, so it goes to 27 + 11.
      {std::string(230, 'b') + "ck", 1, (27 + 11) % 37, 0xFF},
      // 276 + 233 + 4 = 513: does not fit; block 1 is marked full and the name
      // goes to block 1 + 2 at the bucket the probe stood at, 27 + 8.
      {std::string(231, 'b') + "cm", 0, 27 + 8, 0xFF},
  };
  for (const auto &c : cases) {
    auto lib = create(path, 16);
    std::string msg;
    ASSERT_EQ(omflib_add_pub(*lib, first, 1, msg), 0);
    ASSERT_EQ(omflib_add_pub(*lib, c.second, 2, msg), 0);
    const Library l(finish_and_read(std::move(lib), path));
    ASSERT_EQ(l.blocks, 3u);
    const std::uint8_t *b1 = l.block(1);
    EXPECT_EQ(b1[27], 19);
    EXPECT_EQ(b1[38], 234);
    EXPECT_EQ(b1[37], c.free_after);
    const std::uint8_t *b = l.block(c.second_block);
    const unsigned slot = b[c.second_bucket];
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(slot, c.second_block == 1 ? 138u : 19u);
    EXPECT_EQ(b[2 * slot], static_cast<std::uint8_t>(c.second.size()));
    const std::uint8_t *page = b + 2 * slot + 1 + c.second.size();
    EXPECT_EQ(page[0] | page[1] << 8, 2);
    EXPECT_EQ(l.lookup(first), 1u);
    EXPECT_EQ(l.lookup(c.second), 2u);
  }
}

TEST_F(OmflibTest, TooManyDictionaryBlocks) {
  // T = 104018 * 258 gives n = 52416, candidate 65521, next prime 65537.
  auto lib = create(path, 16);
  std::string msg;
  const std::string name(255, 'x');
  for (int i = 0; i < 104018; ++i) ASSERT_EQ(omflib_add_pub(*lib, name, 1, msg), 0);
  EXPECT_EQ(omflib_finish(*lib, msg), -1);
  EXPECT_EQ(msg, "Too many dictionary blocks");
}

// Many modules and publics: every name is found at its module's page, where
// the module's THEADR is.
TEST_F(OmflibTest, ManyPublicsAreAllFound) {
  constexpr int kModules = 300, kPublics = 5000;
  auto lib = create(path, 16);
  std::string msg;
  std::vector<std::uint16_t> pages;
  int next_pub = 0;
  for (int m = 0; m < kModules; ++m) {
    const std::string name = "mod" + std::to_string(m) + ".obj";
    std::uint16_t page = 0;
    ASSERT_EQ(omflib_write_module(*lib, name, &page, msg), 0);
    pages.push_back(page);
    const Bytes pubdef(static_cast<std::size_t>(m % 50 + 1), 0x42);
    ASSERT_EQ(omflib_write_record(*lib, 0x90, static_cast<std::uint16_t>(pubdef.size()), pubdef.data(), 1, msg), 0);
    for (; next_pub < (m + 1) * kPublics / kModules; ++next_pub)
      ASSERT_EQ(omflib_add_pub(*lib, "_sym" + std::to_string(next_pub) + "_" + std::to_string(m % 7), page, msg), 0);
    ASSERT_EQ(omflib_write_record(*lib, 0x8A, 1, kModend.data.data(), 1, msg), 0);
  }
  const Library l(finish_and_read(std::move(lib), path));
  ASSERT_TRUE(l.dictionary_in_file());
  EXPECT_EQ(l.entry_count(), static_cast<std::size_t>(kModules + kPublics));
  int m = 0;
  for (int p = 0; p < kPublics; ++p) {
    while (p >= (m + 1) * kPublics / kModules) ++m;
    EXPECT_EQ(l.lookup("_sym" + std::to_string(p) + "_" + std::to_string(m % 7)), pages[static_cast<std::size_t>(m)]) << p;
  }
  for (m = 0; m < kModules; ++m) {
    const std::string obj = "mod" + std::to_string(m) + ".obj";
    ASSERT_EQ(l.lookup("mod" + std::to_string(m) + "!"), pages[static_cast<std::size_t>(m)]) << m;
    const std::size_t at = pages[static_cast<std::size_t>(m)] * 16ul;
    EXPECT_EQ(l.file[at], 0x80);
    EXPECT_EQ(slice(l.file, at + 4, obj.size()), Bytes(obj.begin(), obj.end()));
  }
  EXPECT_FALSE(l.lookup("_sym0_1"));
  EXPECT_FALSE(l.lookup("mod300!"));
}

// --- limits and failures ----------------------------------------------------

// Page 65535 is the last a module may start at: with page size 16 a module
// that would start at offset 1 MiB is refused; with page size 32 the same
// modules fit.
TEST_F(OmflibTest, LibraryTooBig) {
  // Record sizes (with header and checksum) that take module a.obj, started
  // at offset 16 with its THEADR of 10 bytes, to 1 MiB - 16 with its MODEND.
  std::vector<long> sizes;
  for (long left = (1L << 20) - 16 - 5 - 26; left > 0;) {
    long n = std::min(left, 1024L);
    if (left - n > 0 && left - n < 5) n -= 5;  // leave room for one more record
    sizes.push_back(n);
    left -= n;
  }
  const struct {
    int page_size;
    unsigned b_page;
    int c_result;
    unsigned c_page;
  } cases[] = {{16, 65535, -1, 0}, {32, 32768, 0, 32769}};
  const Bytes data(1020, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.page_size);
    auto lib = create(path, c.page_size);
    std::string msg;
    std::uint16_t page = 0;
    ASSERT_EQ(omflib_write_module(*lib, "a.obj", &page, msg), 0);
    for (long n : sizes)
      ASSERT_EQ(omflib_write_record(*lib, 0xA0, static_cast<std::uint16_t>(n - 4), data.data(), 1, msg), 0);
    ASSERT_EQ(omflib_write_record(*lib, 0x8A, 1, kModend.data.data(), 1, msg), 0);
    // b.obj: THEADR (10) and MODEND (5) within one page.
    ASSERT_EQ(omflib_write_module(*lib, "b.obj", &page, msg), 0);
    EXPECT_EQ(page, c.b_page);
    ASSERT_EQ(omflib_write_record(*lib, 0x8A, 1, kModend.data.data(), 1, msg), 0);
    page = 0;
    EXPECT_EQ(omflib_write_module(*lib, "c.obj", &page, msg), c.c_result);
    if (c.c_result != 0) {
      EXPECT_EQ(msg, "Library too big -- increase page size");
    } else {
      EXPECT_EQ(page, c.c_page);
    }
  }
}

TEST_F(OmflibTest, WriteFailureGivesTheSystemMessage) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string msg;
  auto lib = omflib_create("/dev/full", 16, msg);
  ASSERT_TRUE(lib) << msg;
  // The stream is buffered; the failure shows at the first flush at the latest.
  int rc = omflib_header(*lib, msg);
  std::uint16_t page = 0;
  if (rc == 0) rc = omflib_write_module(*lib, "a.obj", &page, msg);
  if (rc == 0) rc = omflib_write_record(*lib, 0x8A, 1, kModend.data.data(), 1, msg);
  if (rc == 0) rc = omflib_finish(*lib, msg);
  if (rc == 0) rc = omflib_close(*lib, msg);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(msg, std::strerror(ENOSPC));
}

// A run that ends with a fatal error drops the handle without finishing: the
// file stays as far as it was written.
TEST_F(OmflibTest, DroppedHandleClosesTheFile) {
  {
    auto lib = create(path, 16);
    module(*lib, "a.obj", {kModend});
  }
  EXPECT_EQ(read_file(path), hex("00000000000000000000000000000000"
                                 "80 0700 05 612E6F626A AA  8A 0200 00 74  00"));
}

}  // namespace
}  // namespace tarvok
