// Hand-made DWARF 4 in an i386 ELF object, for shapes that no compiler
// writes (many dimensions, many structures of one name, millions of DIEs
// or line rows): a fixed table of abbreviations, DIEs written one after
// another, one line table, and the object around them, its debug sections
// plain or compressed as gcc -gz (ELF compression headers) or
// -gz=zlib-gnu (.zdebug_*) writes them.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/image_builder.h"

namespace tarvok::test {

class DwarfGen {
 public:
  enum class Packing { none, zlib, gnu };

  DwarfGen() {
    // code, tag, children, then (attribute, form) pairs
    abbrev(CU, 0x11, true, {{0x03, 0x08}, {0x10, 0x17}});                  // name string, stmt_list sec_offset
    abbrev(BASE, 0x24, false, {{0x0b, 0x0b}, {0x3e, 0x0b}, {0x03, 0x08}});  // byte_size, encoding, name
    abbrev(VARIABLE, 0x34, false, {{0x03, 0x08}, {0x49, 0x13}, {0x02, 0x18}});  // name, type ref4, exprloc
    abbrev(ARRAY, 0x01, true, {{0x49, 0x13}});
    abbrev(SUBRANGE, 0x21, false, {{0x2f, 0x0f}});                              // upper_bound udata
    abbrev(STRUCT, 0x13, true, {{0x03, 0x08}, {0x0b, 0x0f}});                   // name, byte_size udata
    abbrev(MEMBER, 0x0d, false, {{0x03, 0x08}, {0x49, 0x13}, {0x38, 0x0f}});    // name, type, location udata
    abbrev(EMPTY, 0x24, false, {});
    abbrev(ENUM, 0x04, true, {{0x03, 0x08}, {0x0b, 0x0b}});
    abbrev(ENUMERATOR, 0x28, false, {{0x03, 0x08}, {0x1c, 0x0f}});  // name, const_value udata
    abbrev(FUNCTION, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}});  // name, low_pc, high_pc data4
    abbrev(PARAMETER, 0x05, false, {{0x49, 0x13}});
    abbrev(CLASS, 0x02, true, {{0x03, 0x08}, {0x0b, 0x0f}});
    // name, low_pc, high_pc data4, frame_base exprloc
    abbrev(CFA_FUNCTION, 0x2e, true, {{0x03, 0x08}, {0x11, 0x01}, {0x12, 0x06}, {0x40, 0x18}});
    abbrev(TYPEDEF, 0x16, false, {{0x03, 0x08}, {0x49, 0x13}});  // name, type ref4
    abbrev(RANGES_FUNCTION, 0x2e, true, {{0x03, 0x08}, {0x55, 0x17}});  // name, ranges sec_offset
    abbrev_.push_back(0);
    info_ = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 4};  // length (patched), version 4, abbrev offset 0, address size 4
    die(CU);
    str("gen.c");
    u32(0);  // the line table at offset 0
  }

  // The offset of the next DIE, for references to it (the unit starts at 0).
  std::uint32_t here() const { return static_cast<std::uint32_t>(info_.size()); }

  std::uint32_t base_type(std::string_view name, unsigned size, unsigned encoding) {
    const std::uint32_t at = die(BASE);
    info_.push_back(static_cast<std::uint8_t>(size));
    info_.push_back(static_cast<std::uint8_t>(encoding));
    str(name);
    return at;
  }
  std::uint32_t int_type() { return base_type("int", 4, 5); }
  // A global of that type at .data + offset.
  void variable(std::string_view name, std::uint32_t type, std::uint32_t offset = 0) {
    die(VARIABLE);
    str(name);
    u32(type);
    uleb(5);
    info_.push_back(0x03);  // DW_OP_addr
    data_relocs_.push_back(here());
    u32(offset);
  }
  // Then its dimensions, and end().
  std::uint32_t array(std::uint32_t element) {
    const std::uint32_t at = die(ARRAY);
    u32(element);
    return at;
  }
  void dimension(std::uint64_t upper) {
    die(SUBRANGE);
    uleb(upper);
  }
  // Then its members, and end().  A class (DW_TAG_class_type) is one in HLL too.
  std::uint32_t structure(std::string_view name, std::uint64_t size, bool is_class = false) {
    const std::uint32_t at = die(is_class ? CLASS : STRUCT);
    str(name);
    uleb(size);
    return at;
  }
  void member(std::string_view name, std::uint32_t type, std::uint64_t offset) {
    die(MEMBER);
    str(name);
    u32(type);
    uleb(offset);
  }
  // Then its enumerators, and end().
  std::uint32_t enumeration(std::string_view name) {
    const std::uint32_t at = die(ENUM);
    str(name);
    info_.push_back(4);
    return at;
  }
  void enumerator(std::string_view name, std::uint64_t value) {
    die(ENUMERATOR);
    str(name);
    uleb(value);
  }
  // A function of `size` bytes at .text + offset, its frame base the CFA
  // (DW_OP_call_frame_cfa) when asked; then its parameters, and end().
  void function(std::string_view name, std::uint32_t offset, std::uint32_t size, bool cfa_frame_base = false) {
    die(cfa_frame_base ? CFA_FUNCTION : FUNCTION);
    str(name);
    text_relocs_.push_back(here());
    u32(offset);
    u32(size);
    if (cfa_frame_base) {
      uleb(1);
      info_.push_back(0x9c);
    }
  }
  // A function in pieces (offset and size in .text each, a list of
  // .debug_ranges); then its children, and end().
  void function_in_pieces(std::string_view name, const std::vector<std::pair<std::uint32_t, std::uint32_t>> &pieces) {
    die(RANGES_FUNCTION);
    str(name);
    u32(static_cast<std::uint32_t>(ranges_.size()));
    for (const auto &[offset, size] : pieces) {
      range_relocs_.push_back(static_cast<std::uint32_t>(ranges_.size()));
      put_u32(ranges_, offset);
      range_relocs_.push_back(static_cast<std::uint32_t>(ranges_.size()));
      put_u32(ranges_, offset + size);
    }
    put_u32(ranges_, 0);
    put_u32(ranges_, 0);
  }
  std::uint32_t typedef_of(std::string_view name, std::uint32_t type) {
    const std::uint32_t at = die(TYPEDEF);
    str(name);
    u32(type);
    return at;
  }
  // A .debug_frame section; the 32-bit fields at `text_fields` are
  // relocated against .text (the FDEs' initial locations).
  void debug_frame(const Bytes &bytes, std::vector<std::uint32_t> text_fields) {
    frame_ = bytes;
    frame_relocs_ = std::move(text_fields);
  }
  // .text of at least that many bytes (nops).
  void text_size(std::size_t n) { text_size_ = n; }
  void parameter(std::uint32_t type) {
    die(PARAMETER);
    u32(type);
  }
  // A DIE of one byte: no attributes, no children.
  void empty() { info_.push_back(EMPTY); }
  void end() { info_.push_back(0); }

  // One row per byte of code from .text + 0, each a line further on.
  // n statement rows, each a byte of code on; with `one_address`, each a
  // line on at the same address (a row per byte of .debug_line, and no
  // code to go with them).
  void line_rows(std::uint32_t n, bool one_address = false) {
    rows_ = n;
    rows_at_one_address_ = one_address;
  }
  // Bytes of .data beside the variables (a larger object, the same DWARF).
  void pad_data(std::size_t n) { data_size_ = n; }
  // A section of its own after the debug sections (flags as given).
  void extra_section(const std::string &name, const Bytes &bytes, std::uint32_t flags) {
    extras_.push_back({name, bytes, flags});
  }
  // The bytes of a section compressed as -gz packs it that claims to
  // inflate to `size`, its stream `packed` bytes of no use: a claim that a
  // reader must refuse before it allocates anything for it.
  static Bytes claiming(std::uint32_t size, std::size_t packed) {
    Bytes b;
    put_u32(b, 1);
    put_u32(b, size);
    put_u32(b, 1);
    b.resize(12 + packed, 0x5A);
    return b;
  }

  Bytes object(Packing packing = Packing::none) const {
    Bytes info = info_;
    info.push_back(0);  // the end of the unit DIE's children
    store_u32(info, 0, static_cast<std::uint32_t>(info.size() - 4));
    ElfBuilder b;
    const int text =
        b.add_section(".text", 1, 6,
                      Bytes(std::max<std::size_t>({16, rows_at_one_address_ ? 0 : rows_ + 1, text_size_}), 0x90), 0,
                      0, 0, 16);
    const int data = b.add_section(".data", 1, 3, Bytes(std::max<std::size_t>(16, data_size_), 0));
    const auto text_sym = b.add_section_symbol(text), data_sym = b.add_section_symbol(data);
    debug_section(b, ".debug_abbrev", abbrev_, packing);
    const int info_index = debug_section(b, ".debug_info", info, packing);
    std::uint32_t address_at = 0;
    const int line = debug_section(b, ".debug_line", line_table(address_at), packing);
    for (std::uint32_t at : data_relocs_) b.add_rel(info_index, at, 1, data_sym);
    for (std::uint32_t at : text_relocs_) b.add_rel(info_index, at, 1, text_sym);
    b.add_rel(line, address_at, 1, text_sym);
    if (!ranges_.empty()) {
      const int ranges = debug_section(b, ".debug_ranges", ranges_, packing);
      for (std::uint32_t at : range_relocs_) b.add_rel(ranges, at, 1, text_sym);
    }
    if (!frame_.empty()) {
      const int frame = b.add_section(".debug_frame", 1, 0, frame_, 0, 0, 0, 4);
      for (std::uint32_t at : frame_relocs_) b.add_rel(frame, at, 1, text_sym);
    }
    for (const Extra &e : extras_) b.add_section(e.name, 1, e.flags, e.bytes, 0, 0, 0, 4);
    return b.build();
  }

  // A debug section's bytes as -gz or -gz=zlib-gnu packs them.
  static Bytes packed(const Bytes &bytes, Packing packing) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Bytes z(size);
    if (compress2(z.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), 9) != Z_OK)
      throw std::runtime_error("compress2");
    z.resize(size);
    Bytes out;
    if (packing == Packing::gnu) {
      put_string(out, "ZLIB");
      for (int k = 7; k >= 0; k--) put_u8(out, static_cast<std::uint8_t>(std::uint64_t{bytes.size()} >> (8 * k)));
    } else {
      put_u32(out, 1);  // ELFCOMPRESS_ZLIB
      put_u32(out, static_cast<std::uint32_t>(bytes.size()));
      put_u32(out, 1);
    }
    put_bytes(out, z);
    return out;
  }
  // The section of that name (".debug_x") with those bytes, packed so.
  static int debug_section(ElfBuilder &b, const std::string &name, const Bytes &bytes, Packing packing,
                           std::uint32_t flags = 0) {
    if (packing == Packing::none) return b.add_section(name, 1, flags, bytes, 0, 0, 0, 1);
    if (packing == Packing::gnu) return b.add_section(".z" + name.substr(1), 1, flags, packed(bytes, packing), 0, 0, 0, 1);
    return b.add_section(name, 1, flags | 0x800, packed(bytes, packing), 0, 0, 0, 4);
  }

 private:
  enum : std::uint8_t {
    CU = 1, BASE, VARIABLE, ARRAY, SUBRANGE, STRUCT, MEMBER, EMPTY, ENUM, ENUMERATOR, FUNCTION, PARAMETER, CLASS,
    CFA_FUNCTION, TYPEDEF, RANGES_FUNCTION
  };

  void abbrev(unsigned code, unsigned tag, bool children, std::initializer_list<std::pair<unsigned, unsigned>> attrs) {
    abbrev_.push_back(static_cast<std::uint8_t>(code));
    abbrev_.push_back(static_cast<std::uint8_t>(tag));
    abbrev_.push_back(children ? 1 : 0);
    for (const auto &[name, form] : attrs) {
      abbrev_.push_back(static_cast<std::uint8_t>(name));
      abbrev_.push_back(static_cast<std::uint8_t>(form));
    }
    abbrev_.push_back(0);
    abbrev_.push_back(0);
  }
  std::uint32_t die(std::uint8_t code) {
    const std::uint32_t at = here();
    info_.push_back(code);
    return at;
  }
  void str(std::string_view s) { put_string(info_, s, true); }
  void u32(std::uint32_t v) { put_u32(info_, v); }
  void uleb(std::uint64_t v) {
    do {
      const auto b = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
      info_.push_back(v ? b | 0x80 : b);
    } while (v);
  }
  // DWARF 4, one file; one sequence from .text + 0 (its address field, to
  // be relocated, at `address_at`), a row per byte, all at line 1.
  Bytes line_table(std::uint32_t &address_at) const {
    Bytes header;
    // min_inst, max_ops, default_is_stmt, line_base -5, line_range 14, opcode_base 13, standard lengths
    for (unsigned v : {1u, 1u, 1u, 0xFBu, 14u, 13u, 0u, 1u, 1u, 1u, 1u, 0u, 0u, 0u, 1u, 0u, 0u, 1u})
      put_u8(header, static_cast<std::uint8_t>(v));
    put_u8(header, 0);                  // no include directories
    put_string(header, "gen.c", true);  // the file, in no directory, of no time or size
    for (unsigned v : {0u, 0u, 0u, 0u}) put_u8(header, static_cast<std::uint8_t>(v));
    Bytes program = {0, 5, 2, 0, 0, 0, 0};  // DW_LNE_set_address
    // The special opcode that adds 1 to the address and 0 to the line:
    // (0 - line_base) + line_range * 1 + opcode_base; or 0 to the address
    // and 1 to the line: (1 - line_base) + opcode_base.
    program.insert(program.end(), rows_, rows_at_one_address_ ? 19 : 32);
    for (unsigned v : {0u, 1u, 1u}) program.push_back(static_cast<std::uint8_t>(v));  // DW_LNE_end_sequence
    Bytes body;
    put_u16(body, 4);
    put_u32(body, static_cast<std::uint32_t>(header.size()));
    put_bytes(body, header);
    put_bytes(body, program);
    Bytes table;
    put_u32(table, static_cast<std::uint32_t>(body.size()));
    put_bytes(table, body);
    address_at = static_cast<std::uint32_t>(4 + 2 + 4 + header.size() + 3);
    return table;
  }

  struct Extra {
    std::string name;
    Bytes bytes;
    std::uint32_t flags;
  };
  Bytes abbrev_, info_;
  std::vector<Extra> extras_;
  std::vector<std::uint32_t> data_relocs_, text_relocs_, frame_relocs_, range_relocs_;
  Bytes frame_, ranges_;
  std::size_t text_size_ = 0;
  std::uint32_t rows_ = 0;
  bool rows_at_one_address_ = false;
  std::size_t data_size_ = 0;
};

}  // namespace tarvok::test
