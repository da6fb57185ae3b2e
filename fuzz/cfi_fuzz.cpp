// The call frame information decoder (CallFrameInfo) on one .eh_frame or
// .debug_frame section, asked for the CFA rules over ranges in and around
// its FDEs.  The input is:
//
//   byte 0       bit 0: .eh_frame (else .debug_frame); bit 1: relocations
//                passed as they are (else those outside the section or over
//                another are dropped first, as a well-formed object has
//                none); bits 2-4: the number of queries Q (0-7)
//   byte 1       the number of relocations R (0-255)
//   R x 7 bytes  a relocation: 16-bit offset in the section, target section
//                (255: DWARF_ABS, else the section index), 32-bit symbol value
//   Q x 9 bytes  a query: section (255: DWARF_ABS), 32-bit begin, 32-bit end
//   the rest     the section's bytes
//
// (all little-endian; a part the input is too short for is cut to what
// fits).  Besides the Q queries, the target walks the entries by their
// lengths and asks about each FDE-like entry's address range as the
// relocation of its address field (or, without one, the field itself)
// gives it: the range, an empty one, one that runs past the FDE, one that
// starts before it, one to the end of the address space; and about the
// whole address space of DWARF_ABS and of every relocation's target.
//
// Every answer must hold: spans non-empty, in order, without gaps, from
// `begin` to at most `end`; consecutive spans with different rules; an
// expression rule of 1 to CFI_MAX_EXPRESSION bytes.  An answer is the
// same when asked again up to where it ends, and when asked up to a point
// inside it it is the same cut there.  A budget as the ELF front end gives
// an object of the input's size is in force; its refusal (Exit) ends an
// input normally.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "dwarf/dwarfframe.h"
#include "fuzz_support.h"

using namespace tarvok;

namespace {

std::uint32_t u16_at(const std::uint8_t *p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
std::uint32_t u32_at(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<std::uint32_t>(p[3]) << 24;
}
std::int32_t section_of(std::uint8_t b) { return b == 255 ? DWARF_ABS : b; }

struct Query {
  std::int32_t section;
  std::uint32_t begin, end;
};

bool same_spans(const std::vector<CfaSpan> &a, const std::vector<CfaSpan> &b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CfaSpan &x, const CfaSpan &y) {
    return x.begin == y.begin && x.end == y.end && x.rule == y.rule;
  });
}

// The answer clipped to end at `to`.
std::vector<CfaSpan> cut_at(std::vector<CfaSpan> spans, std::uint32_t to) {
  std::erase_if(spans, [&](const CfaSpan &s) { return s.begin >= to; });
  if (!spans.empty()) spans.back().end = std::min(spans.back().end, to);
  return spans;
}

std::vector<CfaSpan> checked_rules(const CallFrameInfo &cfi, const Query &q) {
  std::vector<CfaSpan> spans = cfi.rules(q.section, q.begin, q.end);
  if (spans.empty()) return spans;
  if (q.end <= q.begin || spans.front().begin != q.begin || spans.back().end > q.end) std::abort();
  for (std::size_t i = 0; i < spans.size(); i++) {
    const CfaSpan &s = spans[i];
    if (s.begin >= s.end) std::abort();
    if (i > 0 && (spans[i - 1].end != s.begin || spans[i - 1].rule == s.rule)) std::abort();
    if (s.rule.kind == CfaRule::Kind::expression
            ? s.rule.expression.empty() || s.rule.expression.size() > CFI_MAX_EXPRESSION
            : !s.rule.expression.empty())
      std::abort();
  }
  return spans;
}

void ask(const CallFrameInfo &cfi, const Query &q) {
  const std::vector<CfaSpan> spans = checked_rules(cfi, q);
  if (spans.empty()) return;
  const std::uint32_t last = spans.back().end;
  if (!same_spans(checked_rules(cfi, {q.section, q.begin, last}), spans)) std::abort();
  const std::uint32_t mid = q.begin + (last - q.begin) / 2;
  if (mid > q.begin && !same_spans(checked_rules(cfi, {q.section, q.begin, mid}), cut_at(spans, mid))) std::abort();
}

// Queries around the entries that look like FDEs: the address field after
// the length and the CIE pointer, the range after it.
void fde_queries(std::span<const std::uint8_t> bytes, bool eh, const std::vector<DwarfReloc> &relocs,
                 std::vector<Query> &out) {
  std::uint64_t pos = 0;
  for (int n = 0; n < 32 && pos + 16 <= bytes.size(); n++) {
    const std::uint32_t length = u32_at(&bytes[pos]);
    if (length < 12 || length >= 0xFFFFFFF0u) break;
    const std::uint32_t id = u32_at(&bytes[pos + 4]);
    if (id != (eh ? 0 : 0xFFFFFFFFu)) {
      const auto field = static_cast<std::uint32_t>(pos + 8);
      std::int32_t section = DWARF_ABS;
      std::uint32_t pc = u32_at(&bytes[field]);
      auto r = std::find_if(relocs.begin(), relocs.end(), [&](const DwarfReloc &x) { return x.offset == field; });
      if (r != relocs.end()) {
        section = r->target_section;
        pc += r->symbol_value;
      } else if (eh) {
        pc += field;
      }
      const std::uint32_t range = u32_at(&bytes[pos + 12]);
      const std::uint32_t end = pc + std::min(range, ~pc);
      out.push_back({section, pc, end});
      out.push_back({section, pc, pc});
      out.push_back({section, pc + (end - pc) / 2, end + 16 < end ? ~0u : end + 16});
      out.push_back({section, pc == 0 ? 0 : pc - 1, pc + 1});
      out.push_back({section, pc, ~0u});
    }
    pos += std::uint64_t{4} + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const bool eh = data[0] & 1, raw_relocs = data[0] & 2;
  std::size_t pos = 2;
  std::vector<DwarfReloc> relocs;
  for (unsigned i = 0; i < data[1] && pos + 7 <= size; i++, pos += 7)
    relocs.push_back(DwarfReloc{u16_at(data + pos), section_of(data[pos + 2]), u32_at(data + pos + 3)});
  std::vector<Query> queries;
  for (unsigned i = 0; i < (data[0] >> 2 & 7u) && pos + 9 <= size; i++, pos += 9)
    queries.push_back({section_of(data[pos]), u32_at(data + pos + 1), u32_at(data + pos + 5)});
  const std::span<const std::uint8_t> bytes(data + pos, size - pos);

  if (!raw_relocs) {
    std::sort(relocs.begin(), relocs.end(), [](const DwarfReloc &a, const DwarfReloc &b) { return a.offset < b.offset; });
    std::vector<DwarfReloc> kept;
    for (const DwarfReloc &r : relocs)
      if (r.offset + std::uint64_t{4} <= bytes.size() && (kept.empty() || kept.back().offset + 4 <= r.offset))
        kept.push_back(r);
    relocs = std::move(kept);
  }
  fde_queries(bytes, eh, relocs, queries);
  std::vector<std::int32_t> targets{DWARF_ABS};
  for (const DwarfReloc &r : relocs) targets.push_back(r.target_section);
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  for (std::int32_t t : targets) queries.push_back({t, 0, ~0u});

  fuzz::run_once([&](Driver &) {
    DebugBudget budget((std::uint64_t{56} << 20) + 12 * std::uint64_t{size});
    const CallFrameInfo cfi(View(bytes, "Truncated"), eh, relocs, &budget);
    if (cfi.damaged() != (cfi.damage() != nullptr) || cfi.damaged_at() > bytes.size() ||
        (!cfi.damaged() && cfi.damaged_at() != 0))
      std::abort();
    for (const Query &q : queries) ask(cfi, q);
  });
  return 0;
}
