// Range lists, location lists and location expressions.
#include "dwarf/dwarfdefs.h"
#include "dwarf/dwarfread.h"

namespace tarvok {

namespace {

// Moves an address within its section. Only the low 32 bits of n count, so a negative distance
// given as a large unsigned number still works: 0x20 plus 0xFFFFFFF0 gives 0x10.
DwarfAddr plus(DwarfAddr a, std::uint64_t n) { return DwarfAddr{a.section, a.offset + static_cast<std::uint32_t>(n)}; }

}  // namespace

// Turns a list index into a section offset by way of the offset table at base, whose 4-byte
// entries count from base themselves. With base 12 and index 2 the entry is read at 20; if it
// holds 0x30, the list starts at 0x3C. The result is not compared with the section here:
// read_rnglists and read_loclists do that. `at` serves only the message.
std::uint64_t Dwarf::list_offset(const DwarfUnit &u, DwarfSect s, std::uint64_t base, std::uint64_t index,
                                 std::uint64_t at) const {
  (void)u;
  const Section &sec = sect(s);
  // The division bounds the index before it is multiplied. Without it an index of 2^62 would wrap
  // to 0 in index * 4 and pass as the first entry.
  if (index >= sec.size() / 4 || !sec.bytes.contains(base + index * 4, 4))
    fail(DwarfSect::info, at, "list index %llu outside %s", static_cast<unsigned long long>(index), dwarf_sect_name(s));
  return base + sec.bytes.u32(base + index * 4);
}

// Picks the reader from the attribute's decoded kind. An index must first go through list_offset,
// while an offset is used directly and the unit's version decides which section it refers to.
std::vector<DwarfRange> Dwarf::ranges(const DwarfUnit &u, const DwarfAttr &a) const {
  switch (a.kind) {
    case DwarfValue::rnglist_index:
      // Without DW_AT_rnglists_base: just past the first list header.
      return read_rnglists(
          u, list_offset(u, DwarfSect::rnglists, u.has_rnglists_base ? u.rnglists_base : 12, a.u, a.offset));
    case DwarfValue::section_offset:
    // Before DWARF 4 a section offset was written in the plain constant forms data4 and data8, so
    // a constant has to be taken as an offset too.
    case DwarfValue::unsigned_constant:
      return u.version >= 5 ? read_rnglists(u, a.u) : read_ranges(u, a.u);
    default:
      fail(DwarfSect::info, a.offset, "DW_AT_ranges of form 0x%x is not a range list", a.form);
  }
}

// Gives the same result type for a lone expression and for a list, so callers need not tell them
// apart: a lone expression becomes one default entry.
std::vector<DwarfLocation> Dwarf::locations(const DwarfUnit &u, const DwarfAttr &a) const {
  switch (a.kind) {
    case DwarfValue::exprloc:
    case DwarfValue::block: {
      DwarfLocation l;
      // The entry has no bounds of its own; begin and end must not be read as a range.
      // read_loclists marks DW_LLE_default_location the same way.
      l.is_default = true;
      l.expr = a.bytes();
      return {l};
    }
    case DwarfValue::loclist_index:
      return read_loclists(
          u, list_offset(u, DwarfSect::loclists, u.has_loclists_base ? u.loclists_base : 12, a.u, a.offset));
    case DwarfValue::section_offset:
    case DwarfValue::unsigned_constant:
      return u.version >= 5 ? read_loclists(u, a.u) : read_loc(u, a.u);
    default:
      fail(DwarfSect::info, a.offset, "attribute 0x%x of form 0x%x is not a location", a.name, a.form);
  }
}

// Before DWARF 5: pairs of addresses.  In a relocatable object either may
// carry a relocation, so the terminating pair (0, 0) is one without any,
// and a pair whose begin is relocated stands for itself, not relative to
// the base address.
namespace {

struct Pair {
  bool end = false, base = false;
  DwarfAddr begin, last;
};

}  // namespace

// Reads 8-byte pairs up to the terminator. Plain values count from a base that starts as the
// unit's low_pc: with 0x1000 there, the pair (0x10, 0x20) gives 0x1010 to 0x1020. A list that
// reaches the section's end without a terminator faults in need().
std::vector<DwarfRange> Dwarf::read_ranges(const DwarfUnit &u, std::uint64_t offset) const {
  const DwarfSect S = DwarfSect::ranges;
  // An offset equal to the size is refused here, since the cursor would accept it as an empty
  // range.
  if (offset >= sect(S).size()) fail(S, offset, "range list outside the section (size 0x%zx)", sect(S).size());
  const Section &sec = sect(S);
  Cursor c(*this, S, offset);
  std::vector<DwarfRange> out;
  DwarfAddr base = u.low_pc;
  for (;;) {
    std::uint64_t at = c.pos();
    c.need(8, "range list entry");
    charge(S, 8, at);
    // address() applies a relocation without telling that there was one, so both are looked up
    // separately. A relocated begin whose value comes to 0 is a real address and must not end the
    // list.
    const DwarfReloc *rb = sec.reloc_at(at), *re = sec.reloc_at(at + 4);
    DwarfAddr b = c.address("range begin"), e = c.address("range end");
    if (!rb && !re && b.offset == 0 && e.offset == 0) break;
    // A base selection adds no range. Its second word may be relocated, in which case the new base
    // carries that section into the pairs that follow.
    if (!rb && b.offset == 0xFFFFFFFFu) {
      base = e;
      continue;
    }
    DwarfRange r;
    // Each bound is settled by itself: a relocated one is final, a plain one is added to the base.
    r.begin = rb ? b : plus(base, b.offset);
    r.end = re ? e : plus(base, e.offset);
    if (r.begin.section != r.end.section) c.fail(at, "range ends in another section than it begins");
    // With the last argument true, room() takes nothing from the budget and only tests that the
    // growth fits it. It reserves at least twice the old capacity, so the push_back does not
    // reallocate.
    room(out, 1, S, at, true);
    out.push_back(r);
  }
  return out;
}

// Each entry is a kind byte followed by operands that depend on the kind. The only normal way out
// is DW_RLE_end_of_list; at the section's end c.u8 faults instead.
std::vector<DwarfRange> Dwarf::read_rnglists(const DwarfUnit &u, std::uint64_t offset) const {
  const DwarfSect S = DwarfSect::rnglists;
  if (offset >= sect(S).size()) fail(S, offset, "range list outside the section (size 0x%zx)", sect(S).size());
  Cursor c(*this, S, offset);
  std::vector<DwarfRange> out;
  DwarfAddr base = u.low_pc;
  for (;;) {
    std::uint64_t at = c.pos();
    std::uint8_t kind = c.u8("range list entry");
    DwarfRange r;
    switch (kind) {
      case DW_RLE_end_of_list:
        charge(S, c.pos() - at, at);
        return out;
      case DW_RLE_base_addressx:
        // Changes only the base for later offset pairs; the continue below keeps the untouched r
        // out of the result.
        base = indexed_address(u, c.uleb("address index"), S, at);
        break;
      case DW_RLE_startx_endx:
        r.begin = indexed_address(u, c.uleb("address index"), S, at);
        r.end = indexed_address(u, c.uleb("address index"), S, at);
        break;
      case DW_RLE_startx_length:
        r.begin = indexed_address(u, c.uleb("address index"), S, at);
        // The end is derived from the begin and so shares its section. Begin 0x200 with length
        // 0x18 ends at 0x218.
        r.end = plus(r.begin, c.uleb("length"));
        break;
      case DW_RLE_offset_pair:
        // Both offsets count from the current base, not from each other: base 0x400 with offsets
        // 0x10 and 0x30 gives 0x410 to 0x430.
        r.begin = plus(base, c.uleb("offset"));
        r.end = plus(base, c.uleb("offset"));
        break;
      case DW_RLE_base_address:
        base = c.address("base address");
        break;
      case DW_RLE_start_end:
        r.begin = c.address("range begin");
        r.end = c.address("range end");
        break;
      case DW_RLE_start_length:
        r.begin = c.address("range begin");
        r.end = plus(r.begin, c.uleb("length"));
        break;
      default:
        // An unknown kind cannot be skipped, because the length of its operands is not known.
        c.fail(at, "unknown range list entry 0x%x", kind);
    }
    charge(S, c.pos() - at, at);
    // This comes after the charge, so that base entries are counted although they yield no range.
    if (kind == DW_RLE_base_addressx || kind == DW_RLE_base_address) continue;
    if (r.begin.section != r.end.section) c.fail(at, "range ends in another section than it begins");
    room(out, 1, S, at, true);
    out.push_back(r);
  }
}

// Works as read_ranges does, but a bounded entry goes on with a 2-byte length and an expression.
// With 3 bytes of expression it takes 8 + 2 + 3 = 13 bytes, so the charge waits until that size is
// known.
std::vector<DwarfLocation> Dwarf::read_loc(const DwarfUnit &u, std::uint64_t offset) const {
  const DwarfSect S = DwarfSect::loc;
  if (offset >= sect(S).size()) fail(S, offset, "location list outside the section (size 0x%zx)", sect(S).size());
  const Section &sec = sect(S);
  Cursor c(*this, S, offset);
  std::vector<DwarfLocation> out;
  DwarfAddr base = u.low_pc;
  for (;;) {
    std::uint64_t at = c.pos();
    c.need(8, "location list entry");
    const DwarfReloc *rb = sec.reloc_at(at), *re = sec.reloc_at(at + 4);
    DwarfAddr b = c.address("range begin"), e = c.address("range end");
    if (!rb && !re && b.offset == 0 && e.offset == 0) {
      charge(S, 8, at);
      break;
    }
    if (!rb && b.offset == 0xFFFFFFFFu) {
      // No length or expression follows a base selection; reading one would swallow the start of
      // the next entry.
      charge(S, 8, at);
      base = e;
      continue;
    }
    DwarfLocation l;
    l.begin = rb ? b : plus(base, b.offset);
    l.end = re ? e : plus(base, e.offset);
    if (l.begin.section != l.end.section) c.fail(at, "range ends in another section than it begins");
    std::uint16_t len = c.u16("expression length");
    c.need(len, "expression");
    // The expression is not copied or decoded, only noted by section, offset and length. The
    // need() above ensures that this stretch lies inside the section.
    l.expr = DwarfBytes{S, static_cast<std::uint32_t>(c.pos()), len};
    c.skip(len, "expression");
    charge(S, c.pos() - at, at);
    room(out, 1, S, at, true);
    out.push_back(l);
  }
  return out;
}

// The switch sets the bounds or the base, then one shared tail reads the expression. Entries
// without an expression clear has_expr and add nothing to the result.
std::vector<DwarfLocation> Dwarf::read_loclists(const DwarfUnit &u, std::uint64_t offset) const {
  const DwarfSect S = DwarfSect::loclists;
  if (offset >= sect(S).size()) fail(S, offset, "location list outside the section (size 0x%zx)", sect(S).size());
  Cursor c(*this, S, offset);
  std::vector<DwarfLocation> out;
  DwarfAddr base = u.low_pc;
  for (;;) {
    std::uint64_t at = c.pos();
    std::uint8_t kind = c.u8("location list entry");
    DwarfLocation l;
    bool has_expr = true;
    switch (kind) {
      case DW_LLE_end_of_list:
        charge(S, 1, at);
        return out;
      case DW_LLE_base_addressx:
        base = indexed_address(u, c.uleb("address index"), S, at);
        has_expr = false;
        break;
      case DW_LLE_startx_endx:
        l.begin = indexed_address(u, c.uleb("address index"), S, at);
        l.end = indexed_address(u, c.uleb("address index"), S, at);
        break;
      case DW_LLE_startx_length:
        l.begin = indexed_address(u, c.uleb("address index"), S, at);
        l.end = plus(l.begin, c.uleb("length"));
        break;
      case DW_LLE_offset_pair:
        l.begin = plus(base, c.uleb("offset"));
        l.end = plus(base, c.uleb("offset"));
        break;
      case DW_LLE_default_location:
        // There are no bounds to compare, so the section check is skipped, but an expression still
        // follows.
        l.is_default = true;
        break;
      case DW_LLE_base_address:
        base = c.address("base address");
        has_expr = false;
        break;
      case DW_LLE_start_end:
        l.begin = c.address("range begin");
        l.end = c.address("range end");
        break;
      case DW_LLE_start_length:
        l.begin = c.address("range begin");
        l.end = plus(l.begin, c.uleb("length"));
        break;
      case DW_LLE_GNU_view_pair:
        // Location views of the entry that follows: not needed here.
        c.uleb("view");
        // Both operands must be consumed, or the next kind byte would be read from the middle of
        // this entry.
        c.uleb("view");
        has_expr = false;
        break;
      default:
        c.fail(at, "unknown location list entry 0x%x", kind);
    }
    if (has_expr) {
      if (!l.is_default && l.begin.section != l.end.section) c.fail(at, "range ends in another section than it begins");
      // Here the length is a ULEB128, not the 2-byte field of read_loc. need() must see all 64
      // bits before the cast below narrows them.
      std::uint64_t len = c.uleb("expression length");
      c.need(len, "expression");
      l.expr = DwarfBytes{S, static_cast<std::uint32_t>(c.pos()), static_cast<std::uint32_t>(len)};
      c.skip(len, "expression");
      room(out, 1, S, at, true);
      out.push_back(l);
    }
    charge(S, c.pos() - at, at);
  }
}

// ---- Expressions ----

DwarfExpr Dwarf::decode(const DwarfUnit &u, const DwarfBytes &expr) const {
  DwarfExpr out;
  decode(u, expr, out);
  return out;
}

// Decodes into a flat list without evaluating anything. The cursor ends with the expression, so an
// operand that runs over faults instead of reading the bytes behind it. An unknown operation stops
// the decoding but keeps the operations before it.
void Dwarf::decode(const DwarfUnit &u, const DwarfBytes &expr, DwarfExpr &out) const {
  Cursor c(*this, expr.sect, expr.offset, static_cast<std::uint64_t>(expr.offset) + expr.size);
  // The storage survives clear(), so a DwarfExpr used again for a shorter expression needs no new
  // memory.
  out.ops.clear();
  // An operation takes a byte at least: room for as many as the bytes, if
  // they fit beside what is taken.
  if (out.ops.capacity() < expr.size) room(out.ops, expr.size, expr.sect, expr.offset, true);
  out.complete = true;
  out.unknown_code = 0;
  out.unknown_offset = 0;
  auto block = [&](std::uint64_t len) {
    c.need(len, "operand block");
    DwarfBytes b{expr.sect, static_cast<std::uint32_t>(c.pos()), static_cast<std::uint32_t>(len)};
    c.skip(len, "operand block");
    return b;
  };
  while (!c.at_end()) {
    // Made where it is kept (the room is there: an operation takes a byte
    // at least), not assembled field by field on the stack and copied.
    DwarfOp &op = out.ops.emplace_back();
    // Counted from the start of the section: an operation at 0x124 in an expression at 0x120 is 4
    // bytes into it.
    op.offset = static_cast<std::uint32_t>(c.pos());
    op.code = c.u8("operation");
    const std::uint8_t k = op.code;
    // Signed operands are kept as 64-bit two's complement: -8 is stored as 0xFFFFFFFFFFFFFFF8, and
    // a cast back to a signed type restores it.
    auto s = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    // The literal or register number is part of the code, as in k - DW_OP_lit0, and is not copied
    // to op.a.
    if ((k >= DW_OP_lit0 && k <= DW_OP_lit31) || (k >= DW_OP_reg0 && k <= DW_OP_reg31)) {
      // no operand
    } else if (k >= DW_OP_breg0 && k <= DW_OP_breg31) {
      op.a = s(c.sleb("offset"));
    } else {
      switch (k) {
        case DW_OP_addr: op.addr = c.address("address"); break;
        case DW_OP_addrx:
        case DW_OP_GNU_addr_index:
          op.a = c.uleb("address index");
          // The index stays in op.a beside the address it resolves to.
          op.addr = indexed_address(u, op.a, expr.sect, op.offset);
          break;
        case DW_OP_const1u: case DW_OP_pick: case DW_OP_deref_size: case DW_OP_xderef_size:
          op.a = c.u8("operand");
          break;
        case DW_OP_const1s: op.a = s(static_cast<std::int8_t>(c.u8("operand"))); break;
        case DW_OP_const2u: case DW_OP_call2: op.a = c.u16("operand"); break;
        // The narrow cast extends the sign: 0xFFFD becomes -3, a jump backwards. Without it the
        // jump would be 65533.
        case DW_OP_const2s: case DW_OP_bra: case DW_OP_skip: op.a = s(static_cast<std::int16_t>(c.u16("operand"))); break;
        case DW_OP_const4u: case DW_OP_call4: case DW_OP_call_ref: case DW_OP_GNU_parameter_ref:
        case DW_OP_GNU_variable_value:
          op.a = c.u32("operand");
          break;
        case DW_OP_const4s: op.a = s(static_cast<std::int32_t>(c.u32("operand"))); break;
        case DW_OP_const8u: case DW_OP_const8s: op.a = c.u64("operand"); break;
        case DW_OP_constu: case DW_OP_plus_uconst: case DW_OP_regx: case DW_OP_piece: case DW_OP_constx:
        case DW_OP_convert: case DW_OP_reinterpret: case DW_OP_GNU_convert: case DW_OP_GNU_reinterpret:
        case DW_OP_GNU_const_index:
          op.a = c.uleb("operand");
          break;
        case DW_OP_consts: case DW_OP_fbreg: op.a = s(c.sleb("operand")); break;
        case DW_OP_bregx:
          op.a = c.uleb("register");
          op.b = s(c.sleb("offset"));
          break;
        case DW_OP_bit_piece: case DW_OP_regval_type: case DW_OP_GNU_regval_type:
          op.a = c.uleb("operand");
          op.b = c.uleb("operand");
          break;
        case DW_OP_deref_type: case DW_OP_xderef_type: case DW_OP_GNU_deref_type:
          op.a = c.u8("size");
          op.b = c.uleb("type");
          break;
        case DW_OP_implicit_pointer: case DW_OP_GNU_implicit_pointer:
          op.a = c.u32("reference");
          op.b = s(c.sleb("offset"));
          break;
        case DW_OP_implicit_value:
          op.a = c.uleb("length");
          op.block = block(op.a);
          break;
        case DW_OP_entry_value: case DW_OP_GNU_entry_value:
          op.a = c.uleb("length");
          // The block is itself an expression and is left undecoded. Decode it into another
          // DwarfExpr, since decoding into this one clears the operation that holds the block.
          op.block = block(op.a);
          break;
        case DW_OP_const_type: case DW_OP_GNU_const_type:
          op.a = c.uleb("type");
          op.b = c.u8("size");
          op.block = block(op.b);
          break;
        // These have no operand bytes, but must be listed or they would count as unknown.
        case DW_OP_deref: case DW_OP_dup: case DW_OP_drop: case DW_OP_over: case DW_OP_swap: case DW_OP_rot:
        case DW_OP_xderef: case DW_OP_abs: case DW_OP_and: case DW_OP_div: case DW_OP_minus: case DW_OP_mod:
        case DW_OP_mul: case DW_OP_neg: case DW_OP_not: case DW_OP_or: case DW_OP_plus: case DW_OP_shl:
        case DW_OP_shr: case DW_OP_shra: case DW_OP_xor: case DW_OP_eq: case DW_OP_ge: case DW_OP_gt:
        case DW_OP_le: case DW_OP_lt: case DW_OP_ne: case DW_OP_nop: case DW_OP_push_object_address:
        case DW_OP_form_tls_address: case DW_OP_call_frame_cfa: case DW_OP_stack_value:
        case DW_OP_GNU_push_tls_address: case DW_OP_GNU_uninit:
          break;
        default:
          out.complete = false;
          out.unknown_code = k;
          // Copied before pop_back, which ends the life of op.
          out.unknown_offset = op.offset;
          out.ops.pop_back();
          return;
      }
    }
  }
}

}  // namespace tarvok
