// The DWARF reader on one set of debug sections, and everything it reads on
// request (line tables, range and location lists, expressions, reference
// chains) for every unit and DIE.  The input is eleven 16-bit lengths, one
// per section in DwarfSect order, the sections' bytes one after the other,
// then 8-byte relocations: section (modulo eleven), target, 16-bit offset,
// 32-bit symbol value.  A target of 100 + k is debug section k, 255 an
// absolute symbol, anything else a code section of that index.
#include <algorithm>

#include "dwarf/dwarf.h"
#include "dwarf/dwarfdefs.h"
#include "fuzz_support.h"

using namespace tarvok;

namespace {

void read_everything(const Dwarf &dw) {
  for (const DwarfUnit &u : dw.units())
    if (const DwarfLineTable *t = dw.line_table(u))
      for (std::size_t f = 0; f <= t->files.size(); f++) t->path(f);
  for (std::uint32_t i = 0; i < dw.dies().size(); i++) {
    const DwarfDie &d = dw.die(i);
    const DwarfUnit &u = dw.unit_of(d);
    dw.name(d);
    dw.follow(i, DW_AT_type);
    DwarfRange code;
    dw.pc_range(d, code);
    for (const DwarfAttr &a : dw.attrs(d)) {
      if (a.name == DW_AT_ranges) dw.ranges(u, a);
      bool list = a.kind == DwarfValue::loclist_index || a.kind == DwarfValue::section_offset;
      if ((a.name == DW_AT_location || a.name == DW_AT_frame_base) && (list || a.kind == DwarfValue::exprloc)) {
        for (const DwarfLocation &l : dw.locations(u, a)) {
          DwarfExpr e = dw.decode(u, l.expr);
          for (const DwarfOp &op : e.ops)
            if (op.code == DW_OP_entry_value || op.code == DW_OP_GNU_entry_value) dw.decode(u, op.block);
        }
      }
      if (a.kind == DwarfValue::block) dw.bytes(a.bytes());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  constexpr std::size_t header = 2 * DWARF_SECT_COUNT;
  if (size < header) return 0;
  fuzz::run_once([&](Driver &) {
    DwarfInput in;
    std::size_t pos = header;
    for (std::size_t i = 0; i < DWARF_SECT_COUNT; i++) {
      std::size_t len = std::min<std::size_t>(data[2 * i] | data[2 * i + 1] << 8, size - pos);
      in.sections[i].bytes = View(std::span<const std::uint8_t>(data + pos, len), "Truncated");
      in.sections[i].index = static_cast<std::int32_t>(100 + i);
      pos += len;
    }
    for (; pos + 8 <= size; pos += 8) {
      DwarfSectionInput &s = in.sections[data[pos] % DWARF_SECT_COUNT];
      DwarfReloc r;
      r.offset = static_cast<std::uint32_t>(data[pos + 2] | data[pos + 3] << 8);
      r.target_section = data[pos + 1] == 255 ? DWARF_ABS : data[pos + 1];
      r.symbol_value = static_cast<std::uint32_t>(data[pos + 4] | data[pos + 5] << 8 | data[pos + 6] << 16 |
                                                  static_cast<std::uint32_t>(data[pos + 7]) << 24);
      s.relocs.push_back(r);
    }
    // The caller's relocations lie inside their section, one to a field;
    // the reader checks that too, but the fuzzer gets further without them.
    for (DwarfSectionInput &s : in.sections) {
      std::sort(s.relocs.begin(), s.relocs.end(),
                [](const DwarfReloc &a, const DwarfReloc &b) { return a.offset < b.offset; });
      std::vector<DwarfReloc> kept;
      for (const DwarfReloc &r : s.relocs)
        if (s.bytes.contains(r.offset, 4) && (kept.empty() || kept.back().offset + 4 <= r.offset)) kept.push_back(r);
      s.relocs = std::move(kept);
    }
    // A budget as the ELF front end gives an object of this size, so that
    // the reader's accounting runs too.
    DebugBudget budget((std::uint64_t{56} << 20) + 12 * std::uint64_t{size});
    in.budget = &budget;
    Dwarf dw(in);
    read_everything(dw);
  });
  return 0;
}
