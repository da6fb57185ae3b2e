// A checking decoder for IBM HLL debugging information, for tests.
//
// Written from the HLL record layouts, independently of the converter: it
// walks $$TYPES, $$SYMBOLS (with the fixups of its address fields) and the
// line-number tables of the LINNUM32 records, checks record lengths, type
// index references, scope nesting and fixup placement, and lists what it
// finds with types written out as C declarations would name them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/omf_reader.h"

namespace tarvok::test {

// A fixup of a field in $$SYMBOLS.
struct HllFixup {
  std::uint32_t location = 0;  // offset in $$SYMBOLS
  std::uint8_t loc_type = 0;   // 1 16-bit offset, 2 segment base, 9 32-bit offset
  std::string target;          // segment name, or "ext:NAME"
  std::string frame;           // group name, or "?"
};

struct HllVariable {
  std::string kind;   // "auto", "static", "register", "regrel", "based"
  std::string name;
  std::string type;   // the type as a C declaration names it
  std::string where;  // "[frame+8]", "DATA32+0x4", "ebx", "[esp+12]", "*[frame-4]+4"
  int depth = 0;      // scope depth: 1 the procedure's outer block
};

struct HllProcedure {
  std::string name;
  std::string type;
  std::string address;
  std::uint32_t length = 0, prologue = 0, body_end = 0;
  bool method = false;
  std::string class_type;  // methods: the class
  std::vector<HllVariable> vars;
  int blocks = 0;          // begin records inside the procedure
};

struct HllLine {
  std::string segment;
  std::uint32_t offset = 0;
  int line = 0;
  unsigned file = 0;  // from 1
};

struct HllDecoded {
  std::vector<std::string> types_listing;
  std::vector<std::string> symbols_listing;
  std::vector<std::string> lines_listing;
  std::vector<std::string> problems;

  std::vector<HllProcedure> procedures;
  std::vector<HllVariable> file_scope;  // variables outside procedures
  std::vector<std::string> tags;        // "0x203 node"
  std::vector<std::string> typedefs;    // "u32: unsigned int"
  std::vector<std::string> files;
  std::vector<HllLine> lines;
  unsigned type_count = 0;

  const HllProcedure *procedure(const std::string &name) const;
  std::string listing() const;  // all three listings, one item a line
};

// Decodes the HLL information of a converted module.
HllDecoded decode_hll(const OmfModule &module);

// The pieces, for tables made without a module.  Segment and external
// names are used to describe fixup targets.
HllDecoded decode_hll_tables(std::span<const std::uint8_t> types, std::span<const std::uint8_t> symbols,
                             const std::vector<HllFixup> &fixups, bool check_fixups);

// Renders the C name of an HLL type index given the $$TYPES bytes.
std::string hll_type_name(std::span<const std::uint8_t> types, unsigned index);

}  // namespace tarvok::test
