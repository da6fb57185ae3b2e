// Tests of library reading, dictionary lookup and library search in the
// flat linker, on libraries built by hand here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/flat_linker.h"
#include "support/omf_reader.h"

namespace tarvok::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends in place, so the calls in build put the record bytes down in the order they are made.
void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// Rounds the size up and fills with zeros: with a multiple of 16, 17 bytes grow to 32, while 16
// bytes stay as they are.
void pad_to(Bytes &out, std::size_t multiple) { out.resize((out.size() + multiple - 1) / multiple * multiple, 0); }

// A module with one code segment TEXT32 in FLAT, its publics at the given
// offsets and self-relative 32-bit fixups to externals (by index).
struct CodeModule {
  std::string name;
  Bytes code;
  // The offsets are 16 bits wide because build writes the 16-bit form of PUBDEF, even though the
  // segment itself is a 32-bit one.
  std::vector<std::pair<std::string, std::uint16_t>> publics;
  std::vector<std::string> externs;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> calls;  // (offset of rel32, external index)
};

// Writes the records in the order in which they refer to each other: names before the segment and
// group that use them, both before the publics, and the fixups straight after the LEDATA they
// patch. The reader resolves an index against what it has read so far, so moving a record earlier
// makes its indexes undefined.
Bytes build(const CodeModule &m) {
  Bytes out;
  append(out, frame_record(omf::THEADR, omf_name(m.name)));
  // The order fixes the 1-based name indexes used below: 1 is the empty overlay name, 2 TEXT32, 3
  // CODE and 4 FLAT.
  Bytes lnames = omf_name("");
  append(lnames, omf_name("TEXT32"));
  append(lnames, omf_name("CODE"));
  append(lnames, omf_name("FLAT"));
  append(out, frame_record(omf::LNAMES, lnames));
  // The length is written as one byte and a zero high byte, so the code may hold at most 255
  // bytes. The last three values are the segment, class and overlay name indexes.
  append(out, frame_record(omf::SEGDEF, {0xA9, static_cast<std::uint8_t>(m.code.size()), 0, 2, 3, 1}));
  append(out, frame_record(omf::GRPDEF, {4}));
  if (!m.externs.empty()) {
    Bytes ext;
    for (const std::string &e : m.externs) {
      append(ext, omf_name(e));
      // Type index 0 ends the entry. The first external gets index 1, which is the number that
      // `calls` has to use.
      ext.push_back(0);
    }
    append(out, frame_record(omf::EXTDEF, ext));
  }
  // Base group 1 and base segment 1. As the segment is not 0, no frame number follows.
  Bytes pub = {1, 1};
  for (const auto &[name, offset] : m.publics) {
    append(pub, omf_name(name));
    // Offset with the low byte first, then type index 0.
    append(pub, {static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8), 0});
  }
  append(out, frame_record(omf::PUBDEF, pub));
  // Segment index 1 and a 16-bit offset of 0, so an offset in `calls` is both an offset into this
  // record and into the segment.
  Bytes data = {1, 0, 0};
  append(data, m.code);
  append(out, frame_record(omf::LEDATA, data));
  if (!m.calls.empty()) {
    Bytes fix;
    for (const auto &[offset, ext] : m.calls) append(fix, {0xA4, offset, 0x16, 1, ext});  // M=0 loc 9, F1 FLAT, T6
    append(out, frame_record(omf::FIXUPP32, fix));
  }
  // Module type 0 carries no start address.
  append(out, frame_record(omf::MODEND32, {0}));
  return out;
}

// Enters a name as the library format stores it: hash to a block and bucket,
// probe by bucket_delta, move to the next block when this one is full.
bool dict_insert(Bytes &dict, unsigned blocks, const std::string &name, std::uint16_t page) {
  // `page` is what a lookup will return for the name. A name that is already there is not noticed
  // and gets a second entry.
  DictionaryHash h = dictionary_hash(name, blocks);
  unsigned block = h.block, bucket = h.bucket;
  do {
    std::uint8_t *blk = &dict[block * 512];
    for (unsigned probe = 0; probe < 37; ++probe) {
      if (blk[bucket] == 0) {
        // Byte 37 holds the free position divided by 2, so entries start at even offsets. The
        // first entry of an empty block goes to 19 * 2 = 38.
        std::size_t at = std::size_t{blk[37]} * 2;
        // An entry takes a length byte, the characters and two page bytes; the fourth byte leaves
        // room to round up to an even offset.
        if (blk[37] == 0xFF || at + name.size() + 4 > 512) {
          // The full mark tells a lookup that an empty bucket here does not prove the name absent.
          // Without it lib_lookup would stop in this block and miss the name placed in a later
          // one.
          blk[37] = 0xFF;
          break;
        }
        blk[at] = static_cast<std::uint8_t>(name.size());
        std::copy(name.begin(), name.end(), blk + at + 1);
        blk[at + 1 + name.size()] = static_cast<std::uint8_t>(page);
        blk[at + 2 + name.size()] = static_cast<std::uint8_t>(page >> 8);
        // Entries start at 38 or later, so the stored value is at least 19 and cannot be taken for
        // an empty bucket.
        blk[bucket] = static_cast<std::uint8_t>(at / 2);
        // Rounds up to an even offset: "_a" at 38 ends at 43, and (38 + 2 + 4) / 2 = 22 puts the
        // next entry at 44.
        std::size_t free = (at + name.size() + 4) / 2;
        // An entry that reaches the end of the block gives 256, which does not fit in the byte, so
        // the block is marked full instead.
        blk[37] = (free & 0xFF) == 0 ? 0xFF : static_cast<std::uint8_t>(free);
        return true;
      }
      // As 37 is prime and the delta is not 0, 37 probes visit each bucket once.
      bucket = (bucket + h.bucket_delta) % 37;
    }
    // `bucket` is not reset, because lib_lookup also carries it over to the next block.
    block = (block + h.block_delta) % blocks;
  } while (block != h.block);
  return false;
}

struct LibMember {
  Bytes bytes;
  std::vector<std::string> names;  // dictionary names, "stem!" included
};

// Header page, modules on page boundaries, LIBEND up to a multiple of 512,
// then the dictionary.
Bytes build_library(const std::vector<LibMember> &members, unsigned page_size, unsigned blocks, std::uint8_t flags = 1) {
  // Page 0 is kept for the header, whose fields are filled in last, when the offset of the
  // dictionary is known.
  Bytes out(page_size, 0);
  std::vector<std::pair<std::string, std::uint16_t>> names;
  for (const LibMember &m : members) {
    // The size is a multiple of the page size here, so the division is exact and the first member
    // gets page 1.
    auto page = static_cast<std::uint16_t>(out.size() / page_size);
    append(out, m.bytes);
    pad_to(out, page_size);
    for (const std::string &n : m.names) names.emplace_back(n, page);
  }
  std::size_t libend = out.size();
  // The outer remainder turns 512 into 0 when LIBEND already ends on a boundary. For LIBEND at 208
  // the padding is 512 - 211 = 301.
  std::size_t padding = (512 - (libend + 3) % 512) % 512;
  append(out, {omf::LIBEND, static_cast<std::uint8_t>(padding), static_cast<std::uint8_t>(padding >> 8)});
  out.resize(libend + 3 + padding, 0);
  std::size_t dict_offset = out.size();
  Bytes dict(blocks * 512, 0);
  // The first free byte is 38, just after the 37 buckets and the free pointer, and is stored as 38
  // / 2.
  for (unsigned b = 0; b < blocks; ++b) dict[b * 512 + 37] = 19;
  for (const auto &[name, page] : names) EXPECT_TRUE(dict_insert(dict, blocks, name, page)) << name;
  append(out, dict);
  out[0] = omf::LIBHDR;
  // The record length leaves out the three bytes of type and length, so 16-byte pages are stored
  // as 13.
  out[1] = static_cast<std::uint8_t>(page_size - 3);
  out[2] = static_cast<std::uint8_t>((page_size - 3) >> 8);
  for (int i = 0; i < 4; ++i) out[3 + i] = static_cast<std::uint8_t>(dict_offset >> (8 * i));
  out[7] = static_cast<std::uint8_t>(blocks);
  out[8] = static_cast<std::uint8_t>(blocks >> 8);
  out[9] = flags;
  return out;
}

// mov eax, 42 ; ret
const CodeModule kModuleB = {"b.obj", {0xB8, 42, 0, 0, 0, 0xC3}, {{"_b", 0}}, {}, {}};
// jmp _nothere ; ret
const CodeModule kModuleA = {"a.obj", {0xE9, 0, 0, 0, 0, 0xC3}, {{"_a", 0}}, {"_nothere"}, {{1, 1}}};

Bytes two_module_library(std::uint8_t flags = 1) {
  return build_library({{build(kModuleA), {"_a", "a!"}}, {build(kModuleB), {"_b", "b!"}}}, 16, 1, flags);
}

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

TEST(OmfLibrary, HashMatchesHandComputedValues) {
  // "ab" is hashed as the bytes 02 61 62 (bit 5 OR-ed in while hashing).
  DictionaryHash h = dictionary_hash("ab", 7);
  EXPECT_EQ(h.block, 2);         // 0x00E9 % 7
  EXPECT_EQ(h.block_delta, 6);   // 0x01E9 % 7
  EXPECT_EQ(h.bucket, 33);       // 0x8079 % 37
  EXPECT_EQ(h.bucket_delta, 17); // 0x8069 % 37
  DictionaryHash one = dictionary_hash("ab", 1);
  EXPECT_EQ(one.block, 0);
  EXPECT_EQ(one.block_delta, 1);  // a delta of 0 becomes 1
}

TEST(OmfLibrary, ReadsModulesAndLooksUpNames) {
  Bytes image = two_module_library();
  OmfLibrary lib = read_library(image);
  ASSERT_EQ(lib.problems, std::vector<std::string>{});
  EXPECT_EQ(lib.page_size, 16u);
  EXPECT_EQ(lib.dictionary_blocks, 1);
  EXPECT_EQ(lib.dictionary_offset % 512, 0u);
  ASSERT_EQ(lib.modules.size(), 2u);
  EXPECT_EQ(lib.modules[0].name, "a.obj");
  EXPECT_EQ(lib.modules[0].offset, 16u);
  // a.obj takes 100 bytes from offset 16, so b.obj starts at 128, which is page 8.
  std::uint16_t page_b = static_cast<std::uint16_t>(lib.modules[1].offset / 16);
  EXPECT_EQ(lib_lookup(lib, "_a"), 1);
  EXPECT_EQ(lib_lookup(lib, "a!"), 1);
  EXPECT_EQ(lib_lookup(lib, "_b"), page_b);
  EXPECT_EQ(lib_lookup(lib, "b!"), page_b);
  EXPECT_EQ(lib_lookup(lib, "_c"), std::nullopt);
  EXPECT_EQ(lib_lookup(lib, "_A"), std::nullopt);  // flags bit 0: compared with case
  EXPECT_EQ(lib.module_at_page(page_b)->name, "b.obj");

  std::vector<std::string> names;
  for (const DictionaryEntry &e : all_dictionary_names(lib)) names.push_back(e.name);
  // The names come back in bucket order, which depends on the hash, so they are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_a", "_b", "a!", "b!"}));
}

TEST(OmfLibrary, LookupWithoutCaseWhenFlagClear) {
  OmfLibrary lib = read_library(two_module_library(0));
  ASSERT_EQ(lib.problems, std::vector<std::string>{});
  // Hashing folds the case, so both spellings reach the same bucket and the flag decides the
  // comparison.
  EXPECT_EQ(lib_lookup(lib, "_A"), 1);
  EXPECT_EQ(lib_lookup(lib, "B!"), lib_lookup(lib, "b!"));
}

TEST(OmfLibrary, WalksFullBlocksAndBuckets) {
  // 200 names in 7 blocks: buckets collide and blocks fill up, so many names
  // live away from their first block and bucket.
  std::vector<std::string> names;
  // The longest names have 11 characters and take 14 bytes, so a block holds about 33 of them and
  // runs out of bytes before it runs out of its 37 buckets.
  for (int i = 0; i < 200; ++i) names.push_back("_sym" + std::to_string(i * 7919));
  OmfLibrary lib = read_library(build_library({{build(kModuleB), names}}, 16, 7));
  ASSERT_EQ(lib.problems, std::vector<std::string>{});
  for (const std::string &n : names) EXPECT_EQ(lib_lookup(lib, n), 1) << n;
  EXPECT_EQ(all_dictionary_names(lib).size(), names.size());
  int away = 0;
  for (const DictionaryEntry &e : all_dictionary_names(lib)) {
    DictionaryHash h = dictionary_hash(e.name, 7);
    if (e.block != h.block) ++away;
  }
  EXPECT_GT(away, 0);
  for (const char *absent : {"_sym1", "_none", "x"}) EXPECT_EQ(lib_lookup(lib, absent), std::nullopt) << absent;
}

TEST(OmfLibrary, ReportsLayoutAndDictionaryFaults) {
  struct Case {
    const char *what;
    void (*edit)(Bytes &, const OmfLibrary &, std::size_t libend);
    const char *problem;
  };
  const std::vector<Case> cases = {
      {"dictionary offset not a multiple of 512",
       [](Bytes &b, const OmfLibrary &, std::size_t) { b[3] += 1; }, "is not a multiple of 512"},
      {"LIBEND shorter than the way to the dictionary",
       [](Bytes &b, const OmfLibrary &, std::size_t libend) { b[libend + 1] -= 1; }, "LIBEND ends at"},
      {"entry page where no module starts",
       [](Bytes &b, const OmfLibrary &l, std::size_t) {
         // The page number follows the name of the first entry of the block.
         std::size_t entry = l.dictionary_offset + 38;
         // Skips the length byte and the name to the low page byte. Page 2 is offset 32, which
         // lies inside a.obj.
         b[entry + 1 + b[entry]] = 2;
       },
       "where no module starts"},
      {"entry in a bucket its hash does not lead to",
       [](Bytes &b, const OmfLibrary &l, std::size_t) {
         std::uint8_t *blk = &b[l.dictionary_offset];
         // "_a" was the first name entered, so it sits in the first bucket its hash gives.
         unsigned from = dictionary_hash("_a", 1).bucket;
         unsigned to = (from + 1) % 37;
         while (blk[to] != 0) to = (to + 1) % 37;
         blk[to] = blk[from];
         // The emptied bucket ends the search at the first probe, as the block is not marked full.
         blk[from] = 0;
       },
       "\"_a\" in block 0 bucket"},
      {"bucket pointing outside its block",
       [](Bytes &b, const OmfLibrary &l, std::size_t) { b[l.dictionary_offset + dictionary_hash("_b", 1).bucket] = 2; },
       "points outside its block"},
      {"bad checksum in a module",
       [](Bytes &b, const OmfLibrary &, std::size_t) { b[16 + 3 + 5] ^= 1; }, "module at page 1: 0x10 THEADR: bad checksum"},
      {"non-zero padding", [](Bytes &b, const OmfLibrary &l, std::size_t) { b[l.modules[0].offset + l.modules[0].size] = 1; },
       "non-zero padding"},
  };
  const Bytes good = two_module_library();
  const OmfLibrary layout = read_library(good);
  ASSERT_EQ(layout.problems, std::vector<std::string>{});
  ASSERT_NE(layout.modules[0].size % 16, 0u);  // module a.obj is followed by padding
  // Rounds the end of b.obj up to the next page, where LIBEND starts.
  std::size_t libend = (layout.modules[1].offset + layout.modules[1].size + 15) / 16 * 16;
  ASSERT_EQ(good[libend], omf::LIBEND);
  for (const Case &c : cases) {
    Bytes b = good;
    c.edit(b, layout, libend);
    OmfLibrary lib = read_library(b);
    EXPECT_NE(joined(lib.problems).find(c.problem), std::string::npos)
        << c.what << ": expected \"" << c.problem << "\" in:\n"
        << joined(lib.problems);
  }
}

std::uint32_t rel32_at(const LinkResult &r, std::uint32_t address) {
  // Turns a linked address into an offset in the image; `at` throws if the field lies outside it.
  std::size_t off = address - LinkOptions{}.base_address;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{r.image.at(off + i)} << (8 * i);
  return v;
}

TEST(OmfLibrary, LinkerPullsOnlyTheModulesNeeded) {
  // call _b ; mov ebx, eax ; mov eax, 1 ; int 0x80
  const CodeModule main = {"main.c", {0xE8, 0, 0, 0, 0, 0x89, 0xC3, 0xB8, 1, 0, 0, 0, 0xCD, 0x80},
                           {{"_start", 0}}, {"_b"}, {{1, 1}}};
  LinkResult r = link_flat({{"main.obj", build(main)}, {"lib.lib", two_module_library()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.modules, (std::vector<std::string>{"main.c", "b.obj"}));
  EXPECT_EQ(r.symbols.count("_a"), 0u);
  ASSERT_EQ(r.symbols.count("_b"), 1u);
  EXPECT_EQ(r.entry, r.symbols["_start"]);
  // The call's displacement counts from the end of its 4-byte field.
  EXPECT_EQ(rel32_at(r, r.symbols["_start"] + 1), r.symbols["_b"] - (r.symbols["_start"] + 5));

  // Asking for _a as well loads a.obj, whose own external is then missing.
  CodeModule both = main;
  // Becomes external 2, as "_b" already holds index 1.
  both.externs.push_back("_a");
  both.calls.push_back({1, 2});
  // Drops the fixup to "_b", so that just one fixup applies to the call's field.
  both.calls.erase(both.calls.begin());
  LinkResult r2 = link_flat({{"main.obj", build(both)}, {"lib.lib", two_module_library()}});
  EXPECT_FALSE(r2.ok);
  EXPECT_EQ(r2.error, "undefined symbols: _nothere");
}

}  // namespace
}  // namespace tarvok::test
