// Call frame information: the entries are read once, each FDE's
// instructions run once to check them, and again on request over the range
// asked for.
#include "dwarf/dwarfframe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "support/diag.h"

namespace tarvok {

// Reads [pos, end) of the section.  A read that would pass end reads
// nothing, gives 0 and leaves the cursor failed, so that a run of reads is
// checked once after it (a failed cursor stays where it was: every loop
// over it ends).
class CallFrameInfo::Cursor {
 public:
  Cursor(std::span<const std::uint8_t> bytes, std::uint64_t pos, std::uint64_t end)
      : data_(bytes.data()), pos_(pos), end_(end), ok_(pos <= end && end <= bytes.size()) {}

  bool ok() const { return ok_; }
  std::uint64_t pos() const { return pos_; }
  std::uint64_t end() const { return end_; }
  std::uint64_t left() const { return ok_ ? end_ - pos_ : 0; }
  bool more() const { return ok_ && pos_ < end_; }

  bool skip(std::uint64_t n) {
    if (n > left()) return ok_ = false;
    pos_ += n;
    return true;
  }
  std::uint64_t fixed(unsigned n) {
    if (n > left()) {
      ok_ = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
  std::uint64_t u64() { return fixed(8); }
  // LEB128 numbers of at most 16 bytes, as the DWARF reader takes them.
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 7 * 16; shift += 7) {
      const std::uint8_t b = u8();
      if (!ok_) return 0;
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    ok_ = false;
    return 0;
  }
  std::int64_t sleb() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 7 * 16;) {
      const std::uint8_t b = u8();
      if (!ok_) return 0;
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) {
        if (shift < 64 && (b & 0x40)) v |= ~std::uint64_t{0} << shift;
        return static_cast<std::int64_t>(v);
      }
    }
    ok_ = false;
    return 0;
  }
  std::string_view cstr() {
    const void *nul = ok_ && pos_ < end_ ? std::memchr(data_ + pos_, 0, end_ - pos_) : nullptr;
    if (!nul) {
      ok_ = false;
      return {};
    }
    const auto *start = reinterpret_cast<const char *>(data_ + pos_);
    const std::size_t n = static_cast<std::size_t>(static_cast<const char *>(nul) - start);
    pos_ += n + 1;
    return std::string_view(start, n);
  }

 private:
  const std::uint8_t *data_;
  std::uint64_t pos_, end_;
  bool ok_;
};

// One run of a CIE's initial instructions or of an FDE's instructions.
struct CallFrameInfo::Program {
  const Cie *cie = nullptr;  // null: running the CIE's own instructions
  std::int32_t section = DWARF_ABS;
  std::uint64_t loc = 0;    // the address the current row starts at
  std::uint64_t from = 0;   // spans are made over [from, limit)
  std::uint64_t limit = 0;  // past it, no instruction matters
  std::uint64_t pos = 0, end = 0;
  std::uint32_t code_align = 1;
  std::int32_t data_align = 1;
  Rule rule;
  std::array<Rule, CFI_MAX_STATES> states;
  std::uint32_t depth = 0;
  std::vector<CfaSpan> *out = nullptr;  // null: only checking
  const char *fault = nullptr;
  std::uint64_t fault_at = 0;
};

namespace {

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

// The bytes of a pointer of the format in the low four bits of an
// encoding; 0 for LEB128; -1 when the format is not one.
int pointer_size(std::uint8_t encoding) {
  switch (encoding & 0x0F) {
    case DW_EH_PE_absptr:
    case DW_EH_PE_udata4:
    case DW_EH_PE_sdata4: return 4;
    case DW_EH_PE_udata2:
    case DW_EH_PE_sdata2: return 2;
    case DW_EH_PE_udata8:
    case DW_EH_PE_sdata8: return 8;
    case DW_EH_PE_uleb128:
    case DW_EH_PE_sleb128: return 0;
    default: return -1;
  }
}

// An encoding that an FDE's address may have: absolute or PC-relative
// (the relocation then gives the address), never indirect.
bool address_encoding(std::uint8_t encoding) {
  const std::uint8_t how = encoding & 0x70;
  return pointer_size(encoding) >= 0 && !(encoding & DW_EH_PE_indirect) &&
         (how == DW_EH_PE_absptr || how == DW_EH_PE_pcrel);
}

// A value of the encoding's format, sign-extended for the signed ones.
std::int64_t read_value(std::uint8_t encoding, std::uint64_t raw) {
  switch (encoding & 0x0F) {
    case DW_EH_PE_sdata2: return static_cast<std::int16_t>(raw);
    case DW_EH_PE_sdata4: return static_cast<std::int32_t>(raw);
    default: return static_cast<std::int64_t>(raw);
  }
}

bool fits_int32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

// ---- Reading the entries ----

CallFrameInfo::CallFrameInfo(View bytes, bool eh, std::vector<DwarfReloc> relocs, DebugBudget *budget)
    : bytes_(bytes), eh_(eh), relocs_(std::move(relocs)), budget_(budget) {
  // (Offsets are kept in 32 bits, as an ELF32 section's are.)
  const std::uint64_t size = std::min<std::uint64_t>(bytes_.size(), 0xFFFFFFFFu);
  // Reading stops before the first relocation that lies outside the
  // section or over another: the fields it would change cannot be trusted.
  std::uint64_t limit = size;
  auto by_offset = [](const DwarfReloc &a, const DwarfReloc &b) { return a.offset < b.offset; };
  if (!std::is_sorted(relocs_.begin(), relocs_.end(), by_offset))
    std::stable_sort(relocs_.begin(), relocs_.end(), by_offset);
  for (std::size_t r = 0; r < relocs_.size(); r++) {
    const std::uint32_t at = relocs_[r].offset;
    if (!bytes_.contains(at, 4) || (r > 0 && relocs_[r - 1].offset + std::uint64_t{4} > at)) {
      limit = std::min<std::uint64_t>(at, size);
      set_damage(limit, "a relocation outside the section or over another");
      relocs_.resize(r);
      break;
    }
  }

  // First the entries in order: the CIEs are read whole, the FDEs only
  // their headers, since a .debug_frame FDE may name a CIE after it.
  std::uint64_t stop = limit;  // where reading stopped
  for (std::uint64_t pos = 0; pos < limit;) {
    Cursor c(bytes_.bytes(), pos, size);
    std::uint64_t length = c.u32();
    const bool dwarf64 = length == 0xFFFFFFFFu;
    if (dwarf64) length = c.u64();
    if (!c.ok()) {
      stop = fault(pos, "the entry's length runs past the end of the section");
      break;
    }
    if (length == 0 && eh_) {
      stop = pos;  // the terminator
      break;
    }
    if (length == 0 || (!dwarf64 && length >= 0xFFFFFFF0u)) {
      stop = fault(pos, "an entry of length 0 or of a reserved length");
      break;
    }
    if (length > c.left()) {
      stop = fault(pos, "the entry runs past the end of the section");
      break;
    }
    const std::uint64_t end = c.pos() + length;
    if (end > limit) {
      stop = fault(pos, "the entry holds a relocation outside the section or over another");
      break;
    }
    const std::uint64_t id_at = c.pos();
    const std::uint64_t id = eh_ || !dwarf64 ? c.u32() : c.u64();
    if (!c.ok() || c.pos() > end) {
      stop = fault(pos, "the entry is too short for its CIE id");
      break;
    }
    const bool is_cie = eh_ ? id == 0 : id == (dwarf64 ? ~std::uint64_t{0} : 0xFFFFFFFFu);
    if (is_cie) {
      if (!read_cie(pos, c.pos(), end)) {
        stop = pos;
        break;
      }
    } else {
      // .eh_frame counts back from the field; .debug_frame gives an offset
      // in the section, with a relocation against the section itself in an
      // object.
      std::uint64_t cie_at = id;
      if (eh_) {
        cie_at = id <= id_at ? id_at - id : NO_LIMIT;
      } else if (const DwarfReloc *r = dwarf64 ? nullptr : reloc_at(id_at)) {
        cie_at = std::uint64_t{r->symbol_value} + id;
      }
      if (eh_ ? cie_at >= pos : cie_at >= limit || cie_at == pos) {
        stop = fault(pos, "the FDE's CIE pointer points where no CIE can be");
        break;
      }
      Fde f;
      f.offset = static_cast<std::uint32_t>(pos);
      f.cie = static_cast<std::uint32_t>(cie_at);
      f.insns = static_cast<std::uint32_t>(c.pos());
      f.insns_end = static_cast<std::uint32_t>(end);
      push(fdes_, f, pos);
    }
    pos = end;
    stop = pos;
  }

  // Then each FDE with its CIE.  One that cannot be read ends the section
  // there, and so do those before it whose CIE lies past it.
  std::uint64_t cut = stop;
  for (std::size_t i = 0; i < fdes_.size(); i++) {
    Fde &f = fdes_[i];
    const std::uint32_t cie_at = f.cie;
    auto it = std::lower_bound(cies_.begin(), cies_.end(), cie_at,
                               [](const Cie &c, std::uint32_t off) { return c.offset < off; });
    bool ok = it != cies_.end() && it->offset == cie_at;
    if (!ok) {
      fault(f.offset, "the FDE's CIE pointer names no CIE");
    } else {
      f.cie = static_cast<std::uint32_t>(it - cies_.begin());
      ok = read_fde(f);
    }
    if (!ok) {
      cut = f.offset;
      fdes_.resize(i);
      break;
    }
  }
  if (cut < stop)
    std::erase_if(fdes_, [&](const Fde &f) { return cies_[f.cie].offset >= cut; });

  std::stable_sort(fdes_.begin(), fdes_.end(), [](const Fde &a, const Fde &b) {
    return a.section != b.section ? a.section < b.section : a.pc_begin < b.pc_begin;
  });
}

std::uint64_t CallFrameInfo::fault(std::uint64_t at, const char *why) {
  set_damage(at, why);
  return at;
}

bool CallFrameInfo::reject(std::uint64_t at, const char *why) {
  set_damage(at, why);
  return false;
}

void CallFrameInfo::set_damage(std::uint64_t at, const char *why) {
  if (damaged_ && damaged_at_ <= at) return;
  damaged_ = true;
  damaged_at_ = at;
  damage_ = why;
}

const DwarfReloc *CallFrameInfo::reloc_at(std::uint64_t offset) const {
  auto it = std::lower_bound(relocs_.begin(), relocs_.end(), offset,
                             [](const DwarfReloc &r, std::uint64_t off) { return r.offset < off; });
  return it != relocs_.end() && it->offset == offset ? &*it : nullptr;
}

void CallFrameInfo::take(std::uint64_t n, std::uint64_t at) const {
  if (budget_ && !budget_->take(n)) over_budget(at);
}

void CallFrameInfo::over_budget(std::uint64_t at) const {
  error("DWARF %s offset 0x%llx: its tables would take more than the %s that the debugging information of this "
          "object may take",
          eh_ ? ".eh_frame" : ".debug_frame", static_cast<unsigned long long>(at), budget_->limit_text().c_str());
}

template <class V>
void CallFrameInfo::push(V &v, const typename V::value_type &x, std::uint64_t at) const {
  take(sizeof x, at);
  v.push_back(x);
}

bool CallFrameInfo::read_cie(std::uint64_t offset, std::uint64_t body, std::uint64_t end) {
  Cursor c(bytes_.bytes(), body, end);
  Cie cie;
  cie.offset = static_cast<std::uint32_t>(offset);
  const std::uint8_t version = c.u8();
  const std::string_view aug = c.cstr();
  if (!c.ok()) return reject(offset, "the CIE is cut short");
  if (eh_ ? version != 1 && version != 3 : version != 1 && version != 3 && version != 4)
    return reject(offset, "the CIE's version is not 1, 3 or 4");
  if (version >= 4) {
    const std::uint8_t address_size = c.u8(), segment_size = c.u8();
    if (c.ok() && (address_size != 4 || segment_size != 0))
      return reject(offset, "the CIE's addresses are not of 4 bytes without a segment");
  }
  const std::uint64_t code_align = c.uleb();
  const std::int64_t data_align = c.sleb();
  if (version == 1)
    c.u8();
  else
    c.uleb();  // the return address column
  if (!c.ok()) return reject(offset, "the CIE is cut short");
  if (code_align > 0xFFFFFFFFu || !fits_int32(data_align))
    return reject(offset, "the CIE's alignment factors are out of range");
  cie.code_align = static_cast<std::uint32_t>(code_align);
  cie.data_align = static_cast<std::int32_t>(data_align);

  if (!aug.empty()) {
    // Without 'z' an augmentation may add fields of its own: the CIE
    // cannot be read.  With it, the length tells where its data ends, and
    // letters after an unknown one are left alone, as the unwinders do.
    if (aug[0] != 'z') return reject(offset, "the CIE has an augmentation this reader does not know");
    cie.augmented = true;
    const std::uint64_t length = c.uleb();
    if (!c.ok() || length > c.left()) return reject(offset, "the CIE's augmentation data runs past its end");
    const std::uint64_t data_end = c.pos() + length;
    Cursor d(bytes_.bytes(), c.pos(), data_end);
    for (char letter : aug.substr(1)) {
      if (letter == 'R') {
        cie.fde_encoding = d.u8();
        if (d.ok() && !address_encoding(cie.fde_encoding))
          return reject(offset, "the CIE gives its FDEs' addresses an encoding that cannot be read");
      } else if (letter == 'P') {
        const std::uint8_t enc = d.u8();
        const int n = pointer_size(enc);
        if (d.ok() && (n < 0 || (enc & 0x70) == DW_EH_PE_aligned))
          return reject(offset, "the CIE's personality routine has an encoding that cannot be read");
        if (n == 0)
          d.uleb();
        else
          d.skip(static_cast<unsigned>(n));
      } else if (letter == 'L') {
        d.u8();  // the FDEs' LSDA is skipped with their augmentation data
      } else if (letter != 'S' && letter != 'B') {
        break;
      }
      if (!d.ok()) return reject(offset, "the CIE's augmentation data runs past its length");
    }
    c.skip(length);
  }

  Program p;
  p.pos = c.pos();
  p.end = end;
  p.code_align = cie.code_align;
  p.data_align = cie.data_align;
  if (!run(p)) return reject(p.fault_at, p.fault);
  cie.initial = p.rule;
  cie.states_begin = static_cast<std::uint32_t>(cie_states_.size());
  cie.states_count = p.depth;
  for (std::uint32_t i = 0; i < p.depth; i++) push(cie_states_, p.states[i], offset);
  push(cies_, cie, offset);
  return true;
}

bool CallFrameInfo::read_pointer(Cursor &c, std::uint8_t encoding, DwarfAddr &out) const {
  const std::uint64_t at = c.pos();
  const int n = eh_ ? pointer_size(encoding) : 4;
  const std::uint64_t raw = n == 0 ? ((encoding & 0x0F) == DW_EH_PE_sleb128 ? static_cast<std::uint64_t>(c.sleb())
                                                                              : c.uleb())
                                   : c.fixed(static_cast<unsigned>(n));
  if (!c.ok()) return false;
  if (const DwarfReloc *r = n == 4 ? reloc_at(at) : nullptr) {
    out = DwarfAddr{r->target_section, r->symbol_value + static_cast<std::uint32_t>(raw)};
    return true;
  }
  std::int64_t v = eh_ ? read_value(encoding, raw) : static_cast<std::int64_t>(raw);
  // Only a value within 32 bits of either sign can land in the address
  // space once the field's place is added (8-byte and LEB128 ones may be
  // anything: the sum must not overflow).
  if (v < -0xFFFFFFFFll || v > 0xFFFFFFFFll) return false;
  if (eh_ && (encoding & 0x70) == DW_EH_PE_pcrel) v += static_cast<std::int64_t>(at);
  if (v < 0 || v > 0xFFFFFFFFll) return false;
  out = DwarfAddr{DWARF_ABS, static_cast<std::uint32_t>(v)};
  return true;
}

bool CallFrameInfo::read_fde(Fde &f) {
  const Cie &cie = cies_[f.cie];
  Cursor c(bytes_.bytes(), f.insns, f.insns_end);
  DwarfAddr begin;
  if (!read_pointer(c, cie.fde_encoding, begin)) return reject(f.offset, "the FDE's address cannot be read");
  // The range is a length: the encoding's format without its application.
  const int n = eh_ ? pointer_size(cie.fde_encoding) : 4;
  const std::uint64_t raw = n == 0 ? c.uleb() : c.fixed(static_cast<unsigned>(n));
  const std::int64_t range = eh_ ? read_value(cie.fde_encoding, raw) : static_cast<std::int64_t>(raw);
  if (!c.ok()) return reject(f.offset, "the FDE is cut short");
  if (range < 0 || static_cast<std::uint64_t>(range) > 0xFFFFFFFFu - begin.offset)
    return reject(f.offset, "the FDE's range runs past the end of the address space");
  if (cie.augmented) {
    const std::uint64_t length = c.uleb();
    if (!c.skip(length)) return reject(f.offset, "the FDE's augmentation data runs past its end");
  }
  f.section = begin.section;
  f.pc_begin = begin.offset;
  f.pc_end = begin.offset + static_cast<std::uint32_t>(range);
  f.insns = static_cast<std::uint32_t>(c.pos());

  Program p;
  start(p, f, f.pc_begin, f.pc_end);
  if (!run(p)) return reject(p.fault_at, p.fault);
  return true;
}

// ---- Running the instructions ----

void CallFrameInfo::start(Program &p, const Fde &f, std::uint64_t from, std::uint64_t limit) const {
  const Cie &cie = cies_[f.cie];
  p.cie = &cie;
  p.section = f.section;
  p.loc = f.pc_begin;
  p.from = from;
  p.limit = limit;
  p.pos = f.insns;
  p.end = f.insns_end;
  p.code_align = cie.code_align;
  p.data_align = cie.data_align;
  p.rule = cie.initial;
  p.depth = cie.states_count;
  std::copy_n(cie_states_.begin() + cie.states_begin, cie.states_count, p.states.begin());
}

bool CallFrameInfo::same(const CfaRule &a, const Rule &b) const {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case CfaRule::Kind::none: return true;
    case CfaRule::Kind::reg_offset: return a.reg == b.reg && a.offset == b.offset;
    case CfaRule::Kind::expression:
      return a.expression.size() == b.expr_size &&
             (b.expr_size == 0 || std::memcmp(a.expression.data(), bytes_.data() + b.expr_at, b.expr_size) == 0);
  }
  return false;
}

CfaRule CallFrameInfo::rule_of(const Rule &r) const {
  CfaRule out;
  out.kind = r.kind;
  if (r.kind == CfaRule::Kind::reg_offset) {
    out.reg = r.reg;
    out.offset = r.offset;
  } else if (r.kind == CfaRule::Kind::expression) {
    const std::uint8_t *e = bytes_.data() + r.expr_at;
    out.expression.assign(e, e + r.expr_size);
  }
  return out;
}

// The current rule holds from p.loc to `to`.
void CallFrameInfo::emit(Program &p, std::uint64_t to) const {
  const std::uint64_t a = std::max(p.loc, p.from), b = std::min(to, p.limit);
  if (!p.out || a >= b) return;
  std::vector<CfaSpan> &out = *p.out;
  if (!out.empty() && out.back().end == a && same(out.back().rule, p.rule)) {
    out.back().end = static_cast<std::uint32_t>(b);
    return;
  }
  // The answer is given back soon: it only has to fit beside the tables.
  if (budget_ && out.size() == out.capacity() &&
      !budget_->fits((2 * out.size() + 1) * sizeof(CfaSpan) + p.rule.expr_size))
    over_budget(p.pos);
  out.push_back(CfaSpan{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), rule_of(p.rule)});
}

bool CallFrameInfo::run(Program &p) const {
  Cursor c(bytes_.bytes(), p.pos, p.end);
  std::uint64_t steps = 0;
  auto bad = [&](std::uint64_t at, const char *why) {
    p.fault = why;
    p.fault_at = at;
    if (budget_) budget_->steps += steps;
    return false;
  };
  auto reg_of = [](std::uint64_t r, Rule &rule) {
    if (r > 0xFF) return false;
    rule.reg = static_cast<std::uint8_t>(r);
    return true;
  };
  // A factored offset: both factors fit 32 bits, so the product fits 64.
  auto factored = [&](std::int64_t v, std::int32_t &out) {
    if (!fits_int32(v)) return false;
    const std::int64_t m = v * p.data_align;
    if (!fits_int32(m)) return false;
    out = static_cast<std::int32_t>(m);
    return true;
  };
  while (c.more()) {
    if (p.cie && p.loc >= p.limit) break;  // the rest never applies
    steps++;
    const std::uint64_t at = c.pos();
    const std::uint8_t op = c.u8();
    std::uint64_t delta = 0;
    bool advance = false;
    bool ok = true;
    switch (op & 0xC0) {
      case DW_CFA_advance_loc:
        delta = op & 0x3F;
        advance = true;
        break;
      case DW_CFA_offset: c.uleb(); break;
      case DW_CFA_restore: break;
      default:
        switch (op) {
          case DW_CFA_nop:
          case DW_CFA_GNU_window_save: break;
          case DW_CFA_set_loc: {
            DwarfAddr to;
            if (!p.cie) return bad(at, "DW_CFA_set_loc in a CIE");
            if (!read_pointer(c, p.cie->fde_encoding, to)) {
              if (!c.ok()) break;
              return bad(at, "DW_CFA_set_loc's address cannot be read");
            }
            if (to.section != p.section || to.offset < p.loc)
              return bad(at, "DW_CFA_set_loc goes back or out of the function's section");
            emit(p, to.offset);
            p.loc = to.offset;
            break;
          }
          case DW_CFA_advance_loc1: delta = c.fixed(1), advance = true; break;
          case DW_CFA_advance_loc2: delta = c.fixed(2), advance = true; break;
          case DW_CFA_advance_loc4: delta = c.fixed(4), advance = true; break;
          case DW_CFA_MIPS_advance_loc8: delta = c.fixed(8), advance = true; break;
          case DW_CFA_offset_extended:
          case DW_CFA_register:
          case DW_CFA_val_offset:
          case DW_CFA_GNU_negative_offset_extended:
            c.uleb();
            c.uleb();
            break;
          case DW_CFA_offset_extended_sf:
          case DW_CFA_val_offset_sf:
            c.uleb();
            c.sleb();
            break;
          case DW_CFA_restore_extended:
          case DW_CFA_undefined:
          case DW_CFA_same_value:
          case DW_CFA_GNU_args_size: c.uleb(); break;
          case DW_CFA_expression:
          case DW_CFA_val_expression: {
            c.uleb();
            const std::uint64_t n = c.uleb();
            c.skip(n);
            break;
          }
          case DW_CFA_remember_state:
            if (p.depth == CFI_MAX_STATES) return bad(at, "DW_CFA_remember_state nested too deep");
            p.states[p.depth++] = p.rule;
            break;
          case DW_CFA_restore_state:
            if (p.depth == 0) return bad(at, "DW_CFA_restore_state without a remembered state");
            p.rule = p.states[--p.depth];
            break;
          case DW_CFA_def_cfa: {
            const std::uint64_t r = c.uleb(), off = c.uleb();
            if (!c.ok()) break;
            ok = reg_of(r, p.rule) && off <= 0x7FFFFFFFu;
            p.rule.offset = static_cast<std::int32_t>(off);
            p.rule.kind = CfaRule::Kind::reg_offset;
            break;
          }
          case DW_CFA_def_cfa_sf: {
            const std::uint64_t r = c.uleb();
            const std::int64_t off = c.sleb();
            if (!c.ok()) break;
            ok = reg_of(r, p.rule) && factored(off, p.rule.offset);
            p.rule.kind = CfaRule::Kind::reg_offset;
            break;
          }
          case DW_CFA_def_cfa_register: {
            const std::uint64_t r = c.uleb();
            if (!c.ok()) break;
            ok = reg_of(r, p.rule);
            p.rule.kind = CfaRule::Kind::reg_offset;
            break;
          }
          case DW_CFA_def_cfa_offset: {
            // The rule stays what it is (one of register and offset, as the
            // producers use it).
            const std::uint64_t off = c.uleb();
            if (!c.ok()) break;
            ok = off <= 0x7FFFFFFFu;
            p.rule.offset = static_cast<std::int32_t>(off);
            break;
          }
          case DW_CFA_def_cfa_offset_sf: {
            const std::int64_t off = c.sleb();
            if (!c.ok()) break;
            ok = factored(off, p.rule.offset);
            break;
          }
          case DW_CFA_def_cfa_expression: {
            const std::uint64_t n = c.uleb();
            const std::uint64_t e = c.pos();
            if (!c.skip(n)) break;
            if (n == 0 || n > CFI_MAX_EXPRESSION) return bad(at, "DW_CFA_def_cfa_expression is empty or too long");
            p.rule.kind = CfaRule::Kind::expression;
            p.rule.expr_at = static_cast<std::uint32_t>(e);
            p.rule.expr_size = static_cast<std::uint32_t>(n);
            break;
          }
          default: return bad(at, "a call frame instruction this reader does not know");
        }
    }
    if (!c.ok()) return bad(at, "the call frame instruction runs past the end of its entry");
    if (!ok) return bad(at, "the CFA's register or offset is out of range");
    if (advance) {
      if (!p.cie) return bad(at, "a location advance in a CIE");
      const std::uint64_t to =
          p.code_align != 0 && delta > (NO_LIMIT - p.loc) / p.code_align ? NO_LIMIT : p.loc + delta * p.code_align;
      emit(p, to);
      p.loc = to;
    }
  }
  if (p.cie) emit(p, p.limit);
  if (budget_) budget_->steps += steps;
  return true;
}

std::vector<CfaSpan> CallFrameInfo::rules(std::int32_t section, std::uint32_t begin, std::uint32_t end) const {
  std::vector<CfaSpan> out;
  auto before = [](std::pair<std::int32_t, std::uint32_t> k, const Fde &f) {
    return k.first != f.section ? k.first < f.section : k.second < f.pc_begin;
  };
  auto it = std::upper_bound(fdes_.begin(), fdes_.end(), std::pair{section, begin}, before);
  if (it == fdes_.begin() || end <= begin) return out;
  --it;
  if (it->section != section || begin >= it->pc_end) return out;
  // Of FDEs that start together, the first in the section.
  const Fde &f = *std::lower_bound(fdes_.begin(), it + 1, *it, [](const Fde &a, const Fde &b) {
    return a.section != b.section ? a.section < b.section : a.pc_begin < b.pc_begin;
  });
  if (begin >= f.pc_end) return out;
  Program p;
  start(p, f, begin, std::min(end, f.pc_end));
  p.out = &out;
  run(p);  // checked when the FDE was read
  return out;
}

}  // namespace tarvok
