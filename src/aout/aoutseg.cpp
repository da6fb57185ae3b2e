// Segment definitions and segment contents (LEDATA and FIXUPP records) of an
// a.out module.
#include <algorithm>
#include <string>
#include <vector>

#include "aout/aoutdefs.h"
#include "aout/aoutmodule.h"
#include "aout/aoutrec.h"
#include "support/diag.h"
#include "omf/omfdefs.h"
#include "omf/shortfield.h"

namespace tarvok::aout {

namespace {

constexpr std::uint32_t CHUNK = 1017;      // LEDATA with 16-bit offset
constexpr std::uint32_t CHUNK_BIG = 1015;  // LEDATA32: two more offset bytes
constexpr int FIXUPP_SPARE = 32;           // room for one fixup and two threads

std::uint32_t field_size(const relocation_info &r) { return 1u << r.r_length; }

std::uint32_t get32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void set32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// What turns a relocated field from an image address (text, data and BSS
// counted through) into an offset within its target segment; a
// self-relative field to an external counts from its own end in OMF.
[[gnu::always_inline]] inline std::uint32_t AoutConverter::field_adjustment(const relocation_info &r, int seg_type) {
  const std::uint32_t text = static_cast<std::uint32_t>(aout.text_size);
  const std::uint32_t data = static_cast<std::uint32_t>(aout.data_size);
  if (r.r_extern) {
    const std::uint8_t t = aout.n_type(r.r_symbolnum);
    switch (t) {
      case N_UNDF | N_EXT: case N_TEXT | N_EXT: case N_WEAKU: case N_WEAKT:
        return r.r_pcrel ? r.r_address + field_size(r) : 0;
      case N_TEXT: case N_WEAKA: case N_WEAKD: case N_WEAKB: return 0;
      case N_DATA: case N_DATA | N_EXT: return 0 - text;
      case N_BSS: case N_BSS | N_EXT: return 0 - (text + data);
      default: error("write_seg: Invalid symbol type (0x%.2x)", t);
    }
  }
  const int target = static_cast<int>(r.r_symbolnum & ~1u);
  if (r.r_pcrel && target == seg_type) return 0;  // within the segment itself
  // A self-relative field into another segment holds the distance from
  // the field to the target in the image; made an offset in the target
  // segment, it is counted from the field's end as well.
  std::uint32_t base;
  switch (target) {
    case 4: case 14: base = 0; break;
    case 6: case 16: base = text; break;
    case 8: base = text + data; break;
    default: error("write_seg: Invalid relocation type (0x%.2x)", r.r_symbolnum);
  }
  if (r.r_pcrel) [[unlikely]] return r.r_address + field_size(r) - base;
  return 0 - base;
}

namespace {

const char *segment_kind(int seg_type) {
  return seg_type == RELOC_TEXT ? "text" : seg_type == RELOC_DATA ? "data" : "set vector";
}

}  // namespace

std::string AoutConverter::relocation_target(const relocation_info &r) {
  if (r.r_extern) return std::string(aout.name(r.r_symbolnum));
  switch (r.r_symbolnum & ~1u) {
    case 4: return "text";
    case 6: return "data";
    case 8: return "bss";
    default: return "segment " + std::to_string(r.r_symbolnum);
  }
}

inline void AoutConverter::rewrite_field(std::uint8_t *field, const relocation_info &r, int seg_type) {
  set32(field, get32(field) + field_adjustment(r, seg_type));
}

// A byte or word field: the adjusted value must still fit, as a signed or
// an unsigned number, for the linker to complete it.
void AoutConverter::rewrite_short_field(std::uint8_t *field, const relocation_info &r, int seg_type) {
  std::int64_t v;
  if (!add_to_short_field(field, field_size(r), r.r_pcrel != 0,
                          static_cast<std::int32_t>(field_adjustment(r, seg_type)), v))
    error("%s: relocation of a %u-bit field at offset 0x%x of the %s segment against `%s': offset %lld does not "
          "fit in the field",
          conv.error_fname.c_str(), field_size(r) * 8, r.r_address, segment_kind(seg_type),
          relocation_target(r).c_str(), static_cast<long long>(v));
}

// The target of a fixup: an external index, or a segment with the variable
// holding its target thread.
struct AoutConverter::Target {
  int ext = 0;               // external index, 0 for a segment target
  bool far16 = false;        // 16:16 far pointer to the external
  int segment = 0;           // SEGDEF index of a segment target
  int *thread = nullptr;     // its target thread variable
};

inline bool AoutConverter::segment_target(int section, Target &tg) {
  switch (section) {
    case 4: tg.segment = aout.text_index; tg.thread = &aout.text_thread; return true;
    case 6: tg.segment = aout.udat_index; tg.thread = &aout.data_thread; return true;
    case 8: tg.segment = aout.bss_index; tg.thread = &aout.bss_thread; return true;
    default: return false;
  }
}

// False when the relocation yields no fixup.
inline bool AoutConverter::fixup_target(const relocation_info &r, int seg_type, Target &tg) {
  if (r.r_extern) {
    const symbol &s = aout.sym_more[r.r_symbolnum];
    if (s.index != 0) {
      tg.ext = s.index;
      tg.far16 = (s.flags & 1) != 0;
      return true;
    }
    // A symbol defined in this module has no external index; its field was
    // rewritten to an offset within the symbol's segment, so the fixup aims
    // at that segment.
    return segment_target(aout.n_type(r.r_symbolnum) & ~N_EXT, tg);
  }
  const int section = static_cast<int>(r.r_symbolnum & ~1u);
  if (r.r_pcrel && section == seg_type) {
    diag.warning_qc("Internal PC-relative relocation ignored");
    return false;
  }
  return segment_target(section, tg);
}

void AoutConverter::define_target_thread(Target &tg) {
  if (*tg.thread != -1) return;
  if (aout.target_thread_index > 3) error("Too many target threads");
  put_8(0x10u | static_cast<std::uint32_t>(aout.target_thread_index));
  put_idx(tg.segment);
  *tg.thread = aout.target_thread_index++;
}

// The fixups of the relocations [first, last), all inside the chunk at `off`.
[[gnu::always_inline]] inline void AoutConverter::write_fixups(const std::vector<relocation_info> &rels, std::size_t first, std::size_t last, std::uint32_t off,
                  int sst_flag, int seg_type) {
  bool open = false;
  for (std::size_t k = first; k < last; k++) {
    const relocation_info &r = rels[k];
    Target tg;
    if (!fixup_target(r, seg_type, tg)) continue;
    if (tg.far16 && r.r_length != 2)
      error("%s: a %u-bit field at offset 0x%x of the %s segment cannot hold the far pointer to `%s'",
            conv.error_fname.c_str(), field_size(r) * 8, r.r_address, segment_kind(seg_type),
            relocation_target(r).c_str());
    if (open && out_idx() + FIXUPP_SPARE > MAX_REC_DATA) {
      write_rec();
      open = false;
    }
    if (!open) {
      init_rec(OMFRT_FIXUPP32);
      open = true;
    }
    if (!tg.far16) define_flat_thread();
    if (tg.thread) define_target_thread(tg);
    const std::uint32_t d = r.r_address - off;
    // Locations: 16:16 pointer, segment base (a debug record's segment
    // field), low byte, 16-bit offset, 32-bit offset.
    static constexpr std::uint8_t loc_by_length[4] = {0x80, 0x84, 0xA4, 0};
    std::uint32_t loc = tg.far16 ? 0x8C : (sst_flag && r.r_length == 1) ? 0x88 : loc_by_length[r.r_length];
    if (!r.r_pcrel) loc |= 0x40;
    loc |= (d >> 8) & 3;
    put_8(loc);
    put_8(d & 0xFF);
    const std::uint32_t flat = static_cast<std::uint32_t>(aout.flat_thread) << 4;
    if (tg.far16) {
      put_8(0x26);
      put_idx(tg.ext);
      put_idx(tg.ext);
    } else if (tg.ext) {
      put_8(0x86 | flat);
      put_idx(tg.ext);
    } else {
      put_8(0x8C | flat | static_cast<std::uint32_t>(*tg.thread));
    }
  }
  if (open) write_rec();
}

void decode_relocation(std::span<const std::uint8_t> rel, std::size_t i, relocation_info &r) {
  const std::uint8_t *p = rel.data() + i * RELOCATION_INFO_SIZE;
  const std::uint32_t w = get32(p + 4);
  r.r_address = get32(p);
  r.r_symbolnum = w & 0xFFFFFF;
  r.r_pcrel = (w >> 24) & 1;
  r.r_length = (w >> 25) & 3;
  r.r_extern = (w >> 27) & 1;
}

relocation_info decode_relocation(std::span<const std::uint8_t> rel, std::size_t i) {
  relocation_info r;
  decode_relocation(rel, i, r);
  return r;
}

void AoutConverter::define_flat_thread() {
  if (aout.flat_thread != -1) return;
  if (aout.frame_thread_index > 3) error("Too many frame threads");
  put_8(0x44u | static_cast<std::uint32_t>(aout.frame_thread_index));
  put_idx(aout.flat_index);
  aout.flat_thread = aout.frame_thread_index++;
}

int AoutConverter::seg_def(int name_index, int class_index, std::uint32_t size, int is_set) {
  const std::uint32_t a = is_set ? 0xA9 : 0x69;
  if (size > 0x10000 || opt.force_big) {
    init_rec(OMFRT_SEGDEF32);
    put_8(a);
    put_32(size);
  } else if (size == 0x10000) {
    init_rec(OMFRT_SEGDEF);
    put_8(a | 0x02);
    put_16(0);
  } else {
    init_rec(OMFRT_SEGDEF);
    put_8(a);
    put_16(size);
  }
  put_idx(name_index);
  put_idx(class_index);
  put_idx(aout.ovl_name);
  write_rec();
  return conv.segdef_index++;
}

void AoutConverter::write_seg(int index, int seg_name, std::span<std::uint8_t> src, std::span<const std::uint8_t> rel, int sst_flag,
               std::span<const std::uint32_t> boundary, int seg_type) {
  static_cast<void>(seg_name);
  const std::uint32_t seg_size = static_cast<std::uint32_t>(src.size());
  const std::size_t nrel = rel.size() / RELOCATION_INFO_SIZE;
  std::vector<relocation_info> rels;
  rels.reserve(nrel);
  for (std::size_t i = 0; i < nrel; i++) {
    // Decoded where it is kept: made here and copied in, it was read back
    // whole before its fields were stored.
    relocation_info &r = rels.emplace_back();
    decode_relocation(rel, i, r);
    // Every field inside the segment, every symbol inside the table.
    if (r.r_address > seg_size || field_size(r) > seg_size - r.r_address) malformed();
    if (r.r_extern && r.r_symbolnum >= aout.sym_count) malformed();
    // Eight-byte fields have no OMF form; refused, never dropped.
    if (r.r_length == 3)
      error("%s: relocation of a 64-bit field at offset 0x%x of the %s segment against `%s' cannot be converted",
            conv.error_fname.c_str(), r.r_address, segment_kind(seg_type), relocation_target(r).c_str());
    if (sst_flag && r.r_length == 0) malformed();
  }
  // (An assembler writes them in order as a rule: then nothing moves.)
  auto before = [](const relocation_info &a, const relocation_info &b) { return a.r_address < b.r_address; };
  if (!std::is_sorted(rels.begin(), rels.end(), before)) std::stable_sort(rels.begin(), rels.end(), before);

  // The debug converter writes its 2-byte segment fields as they go.
  for (const relocation_info &r : rels) {
    if (r.r_length == 2)
      rewrite_field(src.data() + r.r_address, r, seg_type);
    else if (!sst_flag)
      rewrite_short_field(src.data() + r.r_address, r, seg_type);
  }

  std::size_t rcur = 0, bcur = 0;
  std::uint32_t off = 0;
  while (off < seg_size) {
    std::uint32_t n = std::min(off <= 0xFFFF && !opt.force_big ? CHUNK : CHUNK_BIG, seg_size - off);
    // No relocated field is split between two records.
    for (std::size_t k = rcur; k < rels.size() && rels[k].r_address < off + n; k++) {
      if (rels[k].r_address + field_size(rels[k]) - off > n) {
        n = rels[k].r_address - off;
        break;
      }
    }
    // A debug segment's chunk ends where one of its records begins.
    while (bcur < boundary.size() && boundary[bcur] < off + n) bcur++;
    if (bcur > 0 && bcur < boundary.size() && boundary[bcur - 1] > off) n = boundary[bcur - 1] - off;
    if (n == 0) malformed();

    const bool big = off > 0xFFFF || opt.force_big;
    init_rec(big ? OMFRT_LEDATA32 : OMFRT_LEDATA);
    put_idx(index);
    if (big)
      put_32(off);
    else
      put_16(off);
    put_mem(src.data() + off, n);
    write_rec();

    std::size_t last = rcur;
    while (last < rels.size() && rels[last].r_address < off + n) last++;
    write_fixups(rels, rcur, last, off, sst_flag, seg_type);
    rcur = last;
    off += n;
  }
}

}  // namespace tarvok::aout
