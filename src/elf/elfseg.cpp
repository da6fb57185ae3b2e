// Segment contents as LEDATA records, each followed by the fixups of the
// relocations inside it.
#include <algorithm>

#include "support/diag.h"
#include "elf/elf.h"
#include "elf/elfmodel.h"
#include "elf/elfomf.h"
#include "omf/omf.h"
#include "omf/shortfield.h"

namespace tarvok {

namespace {

// The length the record cut keeps whole: a $$SYMBOLS field is cut as if it
// were 4 bytes long, whatever its length.
std::uint32_t cut_length(const relocation &r) { return r.hr ? 4 : r.length; }

// A field of a data record's bytes, inside the record (the cut keeps it so).
std::uint32_t load32(const std::uint8_t *d, std::uint32_t off) { return load_le32(d + off); }
void store32(std::uint8_t *d, std::uint32_t off, std::uint32_t v) { store_le32(d + off, v); }

// The debug segment whose fields the debug converter's relocations name.
bool is_symbols_segment(const segment &seg) { return !seg.elfsec && seg.name == "$$SYMBOLS"; }

// The relocation of a field of $$SYMBOLS that the debug converter noted,
// made when it is needed rather than held for every field.
relocation debug_relocation(segment &seg, const hll_relocation_info &hr) {
  relocation r;
  r.type = RELT_386_32;
  r.offset = static_cast<std::uint32_t>(hr.r_address);
  r.length = static_cast<std::uint8_t>(1u << hr.r_length);
  r.seg = &seg;
  r.sym = hr.sym;
  r.hr = &hr;
  return r;
}

// The relocations a segment writer walks, in the forms they come in.
struct NoRelocations {
  std::uint32_t offset(std::size_t) const { return 0; }
  std::uint32_t length(std::size_t) const { return 0; }
  std::uint32_t cut(std::size_t) const { return 0; }
  relocation operator()(std::size_t) const { return relocation{}; }
};

struct GatheredRelocations {
  const RelocationTable &rels;
  std::uint32_t offset(std::size_t k) const { return rels[k].offset; }
  std::uint32_t length(std::size_t k) const { return rels[k].length; }
  std::uint32_t cut(std::size_t k) const { return cut_length(rels[k]); }
  const relocation &operator()(std::size_t k) const { return rels[k]; }
};

struct DebugFields {
  segment &seg;
  const std::vector<const hll_relocation_info *> &fields;
  std::uint32_t offset(std::size_t k) const { return static_cast<std::uint32_t>(fields[k]->r_address); }
  std::uint32_t length(std::size_t k) const { return 1u << fields[k]->r_length; }
  std::uint32_t cut(std::size_t) const { return 4; }
  relocation operator()(std::size_t k) const { return debug_relocation(seg, *fields[k]); }
};

}  // namespace

// A section's REL or RELA table as it lies in the image, in offset order.
struct ElfConverter::TableRelocations {
  ElfConverter &conv;
  segment *seg;
  std::uint32_t symtab;
  const std::uint8_t *entries;
  std::uint32_t stride;
  const std::uint8_t *entry(std::size_t k) const { return entries + k * stride; }
  std::uint32_t offset(std::size_t k) const { return load_le32(entry(k)); }
  std::uint32_t length(std::size_t k) const { return relocation_kinds[entry(k)[4]] & 7; }
  std::uint32_t cut(std::size_t k) const { return length(k); }
  relocation operator()(std::size_t k) const {
    return conv.decode_relocation(seg, symtab, load_le32(entry(k)), load_le32(entry(k) + 4));
  }
};

// The noted fields in ascending offset order (they come in the order written,
// which is that order already unless a field was patched in later).
std::vector<const hll_relocation_info *> ElfConverter::debug_fields_by_offset() {
  std::vector<const hll_relocation_info *> out;
  out.reserve(conv.sst_reloc.size());
  for (const hll_relocation_info &hr : conv.sst_reloc) out.push_back(&hr);
  auto by_offset = [](const hll_relocation_info *a, const hll_relocation_info *b) {
    return static_cast<std::uint32_t>(a->r_address) < static_cast<std::uint32_t>(b->r_address);
  };
  if (!std::is_sorted(out.begin(), out.end(), by_offset)) std::stable_sort(out.begin(), out.end(), by_offset);
  return out;
}

// The fixup of a field in $$SYMBOLS: always frame FLAT; a 2-byte field is
// a segment base and is never folded.  Made whole, as build_fixup() makes
// its own: bit fields set one by one are read back before they are stored.
bool ElfConverter::build_debug_fixup(const relocation &r, std::uint32_t chunk_off, std::uint8_t *chunk, omf_fixupp &f) {
  const hll_relocation_info &hr = *r.hr;
  unsigned loc;
  unsigned target = TARGET_SEG;
  std::uint32_t datum;
  if (!r.sym) {
    if (hr.r_extern) error("EXT internal relocation not supported yet");
    loc = r.length == 2 ? FIX_LOC_BASE : FIX_LOC_OFFSET32;
    const int seg = hr.seg ? hr.seg->segdef_index : elfmod.text_index;
    // Without a TEXT32 to aim at, the field is left as it is.
    if (seg == 0) return false;
    datum = static_cast<std::uint32_t>(seg);
  } else {
    const symbol &s = *r.sym;
    const std::uint32_t at = r.offset - chunk_off;
    if (r.length == 4 && elf_sst_folds_value(s)) store32(chunk, at, load32(chunk, at) + s.value);
    loc = s.far16 ? FIX_LOC_OFFSET16 : r.length == 2 ? FIX_LOC_BASE : FIX_LOC_OFFSET32;
    if ((s.is_bss || !s.seg) && s.symdef_index != 0) {
      target = TARGET_EXT;
      datum = static_cast<std::uint32_t>(s.symdef_index);
    } else if (s.seg && s.seg->segdef_index != 0) {
      // A static local without initial value has no external index; it
      // lives in its BSS segment at the offset the field holds.
      datum = static_cast<std::uint32_t>(s.seg->segdef_index);
    } else {
      error("Debug information refers to symbol `%s' that has no definition", std::string(s.name).c_str());
    }
  }
  f = omf_fixupp{.mode = 1,
                 .loc = loc,
                 .offset = (r.offset - chunk_off) & 0xFFFF,
                 .frame = FRAME_GRP,
                 .target = target,
                 .framedatum = static_cast<std::uint32_t>(elfmod.flat_index),
                 .targetdatum = datum};
  return true;
}

// A 16-bit or 8-bit field: its implicit addend, the symbol's offset and,
// self-relative, its own length.  (The relocation's parts, not the
// relocation: taken by reference it would have to be kept in memory, and
// the writer reads it back right after making it.)
void ElfConverter::fold_short_field(const segment &seg, unsigned type, std::uint32_t offset, const symbol &sym,
                                    std::uint32_t length, std::uint8_t *field, std::uint32_t value, bool pcrel) {
  std::int64_t sum;
  if (!add_to_short_field(field, length, pcrel, std::int64_t{value} + (pcrel ? length : 0), sum)) {
    char buf[16];
    error("%s: relocation %s at offset 0x%x of section `%s' against `%s': offset %lld does not fit in the %u-bit field",
          conv.error_fname.c_str(), relocation_type_name(type, buf), offset, seg.elfname.c_str(),
          std::string(sym.name).c_str(), static_cast<long long>(sum), length * 8);
  }
}

// Builds the fixup of one relocation and folds the symbol's offset into the
// field, in `chunk`: the segment's bytes from `chunk_off` on as the data
// record holds them.  Returns false when the relocation gives no fixup.
bool ElfConverter::build_fixup(const segment &seg, const relocation &r, std::uint32_t chunk_off, std::uint8_t *chunk,
                 omf_fixupp &f) {
  if (r.hr) return build_debug_fixup(r, chunk_off, chunk, f);
  // R_386_NONE is padding; the types without an OMF form refused the
  // object when it was read.
  if (r.type == RELT_386_NONE) return false;
  // Any other relocation without a symbol cannot be placed and would
  // silently break the code.
  if (!r.sym) error("Relocation without symbol at offset 0x%x of section `%s'", r.offset, seg.elfname.c_str());
  const FixupTarget &t = elfmod.fixup_targets[static_cast<std::size_t>(r.sym - elfmod.symbols.data())];
  const std::uint32_t at = r.offset - chunk_off;
  const bool pcrel = r.pcrel;
  const std::uint32_t length = r.length;
  if (length == 4) {
    std::uint32_t field = load32(chunk, at) + t.fold;
    // OMF counts a self-relative field from its end.
    if (pcrel) field += 4;
    store32(chunk, at, field);
  } else {
    fold_short_field(seg, r.type, r.offset, *r.sym, length, chunk + at, t.fold, pcrel);
  }

  const unsigned loc = length == 1   ? FIX_LOC_LOBYTE
                       : length == 2 ? FIX_LOC_OFFSET16
                       : t.far16     ? FIX_LOC_OFFSET16
                                     : FIX_LOC_OFFSET32;
  if (t.target == 0) [[unlikely]] {
    if (t.datum == FixupTarget::NO_EXTERNAL)
      error("Relocation against symbol `%s' that has no external definition", std::string(r.sym->name).c_str());
    error("Relocation against a symbol of an unwritten segment");
  }
  const unsigned target = t.target;
  const std::uint32_t datum = t.datum;
  // Made whole: the bit fields are set together, not one by one.
  f = omf_fixupp{.mode = pcrel ? 0u : 1u,
                 .loc = loc,
                 .offset = (r.offset - chunk_off) & 0xFFFF,
                 .frame = FRAME_GRP,
                 .target = target,
                 .framedatum = static_cast<std::uint32_t>(seg.is_code && seg.grp ? seg.grp->grpdef_index
                                                                                 : elfmod.flat_index),
                 .targetdatum = datum};
  return true;
}

// `count` relocations in offset order: `rels.offset(i)` and `rels.cut(i)`
// give where the i-th lies and the length the record cut keeps whole (all
// the cut reads, many times over), `rels(i)` the whole relocation, decoded
// once when its fixup is made.
template <class Rels>
void ElfConverter::write_seg_impl(segment *segp, std::size_t count, Rels rels) {
  segment &seg = *segp;
  if (seg.is_bss || seg.size == 0) return;
  // Uninitialised sections carry no bytes to write; the linker zero-fills
  // a segment from its SEGDEF length.
  if (seg.elfsec && seg.elfsec->sh_type == SHT_NOBITS) return;

  // Every 4-byte field must lie inside the segment: the chunk cut below
  // relies on it, and the folding writes into the data.
  bool overlapping = false;
  std::uint64_t prev_end = 0;
  for (std::size_t i = 0; i < count; i++) {
    const std::uint32_t offset = rels.offset(i);
    const std::uint32_t len = rels.length(i);
    if (len != 0 && (offset > seg.size || seg.size - offset < len))
      error("Relocation at offset 0x%x reaches past the end of section `%s'", offset, seg.elfname.c_str());
    if (i > 0 && offset < prev_end) overlapping = true;
    prev_end = std::uint64_t{offset} + rels.cut(i);
  }
  // Fields are folded in the data record's copy of their bytes: the cut
  // keeps each field within its record.  Fields that overlap (no assembler
  // writes them) can run into the next record, so they are folded in a
  // copy of the whole segment instead, which the records take after it.
  std::vector<std::uint8_t> scratch;
  if (overlapping) scratch.assign(seg.data.begin(), seg.data.end());

  std::size_t ri = 0;
  std::size_t bi = 0;
  std::uint32_t off = 0;
  std::uint32_t remaining = seg.size;
  while (remaining > 0) {
    std::uint32_t n = off > 65536 || opt.force_big ? 1015 : 1017;
    n = std::min(n, remaining);
    // Relocation cut: no 4-byte field straddles two data records.
    std::size_t last = ri;
    while (last < count && rels.offset(last) < off + n) last++;
    for (std::size_t k = last; k > ri; k--) {
      std::uint32_t r_off = rels.offset(k - 1);
      std::uint32_t len = rels.cut(k - 1);
      if (r_off + len > off + n && r_off + len <= seg.size) {
        n = r_off - off;
        break;
      }
      if (r_off + len <= off + n) break;
    }
    // Boundary cut: HLL records go whole into one data record if they can.
    if (!seg.boundary.empty()) {
      std::size_t b = bi;
      while (b < seg.boundary.size() && seg.boundary[b] < off + n) b++;
      if (b > bi && b < seg.boundary.size() && seg.boundary[b - 1] > off) n = seg.boundary[b - 1] - off;
      bi = b;
      while (bi > 0 && seg.boundary[bi - 1] >= off + n) bi--;
    }
    if (n == 0) error("Cannot cut section `%s' into data records", seg.elfname.c_str());

    bool big = off > 65535 || opt.force_big;
    omf_record *led = omf_create_and_append_record(elfmod.omf_records, big ? OMFRT_LEDATA32 : OMFRT_LEDATA);
    if (!led) error("Out of memory");
    // Its size is known: index, offset and the bytes, without a regrowth.
    led->data.reserve(std::size_t{n} + 7);
    if (omf_put_index(led, static_cast<std::uint32_t>(seg.segdef_index)) != 0) error("Too many segments");
    if (big)
      omf_put_32(led, off);
    else
      omf_put_16(led, off);

    // The fixup record comes after the data record in the list.
    std::uint8_t *chunk;
    if (overlapping) {
      chunk = scratch.data() + off;
    } else {
      const std::size_t at = led->data.size();
      omf_put(led, seg.data.data() + off, n);
      chunk = led->data.data() + at;
    }
    omf_record *fix = nullptr;
    const std::size_t chunk_end = last;  // the relocations of this record end before it, or at it
    while (ri < count && rels.offset(ri) < off + n) {
      // After the record's first, each fixup is made where the record
      // keeps it: made here and copied in, it would be read back while its
      // bit fields were still being stored, a stall on every fixup.
      omf_fixupp first;
      omf_fixupp &f = fix ? omf_next_fixupp(fix) : first;
      if (build_fixup(seg, rels(ri), off, chunk, f)) {
        if (!fix) {
          fix = omf_create_and_append_record(elfmod.omf_records, OMFRT_FIXUPPR32);
          if (!fix) error("Out of memory creating FIXUPP record");
          fix->fixupps.reserve(chunk_end > ri ? chunk_end - ri : 1);
          omf_put_fixupp(fix, first);
        }
      } else if (fix) {
        omf_drop_next_fixupp(fix);
      }
      ri++;
    }
    if (overlapping) omf_put(led, chunk, n);
    off += n;
    remaining -= n;
  }
}

// The relocations of a segment's section are read where they lie, entry by
// entry, when the table is in offset order (an assembler writes it so) and
// the section has only one; otherwise they are gathered and put in offset
// order first, of several at one offset the first in the tables first.
void ElfConverter::write_section_seg(segment *seg) {
  const ElfImage &img = *elfmod.image;
  const std::uint32_t table = seg->elf_index < elfmod.rel_section_of.size() ? elfmod.rel_section_of[seg->elf_index] : 0;
  if (table == 0) {
    write_seg_impl(seg, 0, NoRelocations{});
    return;
  }
  if (table != SEVERAL_TABLES) {
    // The walk that checked every entry has read the table: it lies in the
    // image, and every symbol it names is in its symbol table.
    const Elf32_Shdr &sh = img.section(table);
    const std::uint32_t stride = sh.sh_type == SHT_RELA ? ELF32_RELA_SIZE : ELF32_REL_SIZE;
    const std::uint32_t count = sh.sh_size / stride;
    const std::uint32_t symtab = elf_relocation_symtab(img, sh);
    const std::uint8_t *entries = img.contents(table).at(0, std::uint64_t{count} * stride);
    bool sorted = true;
    for (std::uint32_t k = 1; k < count && sorted; k++)
      sorted = load_le32(entries + std::size_t{k - 1} * stride) <= load_le32(entries + std::size_t{k} * stride);
    if (sorted) {
      write_seg_impl(seg, count, TableRelocations{*this, seg, symtab, entries, stride});
      return;
    }
  }
  RelocationTable rels;
  std::vector<bool> wanted(img.num_sections(), false);
  wanted[seg->elf_index] = true;
  elf_enum_relocations(
      img,
      [&](const elf_enum_relocations_info &info) {
        rels.push_back(relocation_of(info));
        return 0;
      },
      &wanted);
  std::stable_sort(rels.begin(), rels.end(), [](const relocation &a, const relocation &b) { return a.offset < b.offset; });
  write_seg_impl(seg, rels.size(), GatheredRelocations{rels});
}

// What a relocation against each symbol makes of its field and fixup, once
// the externals and segments have their indexes: the relocations name the
// symbols in no order, and a fixup then reads 12 bytes of a table that
// stays in the cache rather than a symbol of 72 of a table of megabytes.
void ElfConverter::make_fixup_targets() {
  elfmod.fixup_targets.resize(elfmod.symbols.size());
  for (std::size_t i = 0; i < elfmod.symbols.size(); i++) {
    const symbol &s = elfmod.symbols[i];
    FixupTarget &t = elfmod.fixup_targets[i];
    const bool weak = is_weak_definition(s);
    t.fold = !s.is_bss && !weak ? s.value : 0;
    t.far16 = s.far16;
    if (s.is_bss || !s.seg || weak) {
      t.target = s.symdef_index != 0 ? TARGET_EXT : 0;
      t.datum = s.symdef_index != 0 ? static_cast<std::uint32_t>(s.symdef_index) : FixupTarget::NO_EXTERNAL;
    } else {
      t.target = s.seg->segdef_index != 0 ? TARGET_SEG : 0;
      t.datum = static_cast<std::uint32_t>(s.seg->segdef_index);
    }
  }
}

void ElfConverter::write_segments() {
  make_fixup_targets();
  // A module without any ELF relocation gets no debug fixups either.
  const bool any_relocation = elfmod.has_relocations;
  for (std::size_t i = 0; i < elfmod.segments.size(); i++) {
    segment *seg = elfmod.segments[i].get();
    if (is_symbols_segment(*seg)) {
      std::vector<const hll_relocation_info *> fields;
      if (any_relocation) fields = debug_fields_by_offset();
      write_seg_impl(seg, fields.size(), DebugFields{*seg, fields});
    } else if (seg->elfsec) {
      write_section_seg(seg);
    } else {
      write_seg_impl(seg, 0, NoRelocations{});
    }
    // The data records hold the bytes now; line numbers come after this
    // and need neither the contents nor the debug relocations.
    seg->data = {};
    std::vector<std::uint8_t>().swap(seg->owned);
    if (is_symbols_segment(*seg)) std::vector<hll_relocation_info>().swap(conv.sst_reloc);
  }
  std::vector<FixupTarget>().swap(elfmod.fixup_targets);
}

}  // namespace tarvok
