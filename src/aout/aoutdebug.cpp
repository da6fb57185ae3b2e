// The a.out front end's side of the debug conversion: the HLL buffers of the
// module and the two debug segments made from them.

#include <vector>

#include "aout/aoutdefs.h"
#include "aout/aoutmodule.h"
#include "aout/tarvokaout.h"
#include "debug/stabshll.h"

namespace tarvok::aout {

// The HLL buffers are the conversion state's (conv.tt, conv.sst, ...),
// which the debug converter fills.
void AoutConverter::debug_buffers_init() {
  conv.tt.clear();
  conv.sst.clear();
  conv.sst_reloc.clear();
  conv.tt_boundary.clear();
  conv.sst_boundary.clear();
}

void AoutConverter::debug_buffers_free() {
  conv.tt = {};
  conv.sst = {};
  conv.sst_reloc = {};
  conv.tt_boundary = {};
  conv.sst_boundary = {};
}

namespace {

// The a.out module's answers to the debug converter: its symbol table.
class AoutDebugSource final : public DebugSource {
 public:
  explicit AoutDebugSource(AoutConverter &cv) : cv_(cv) {}
  std::int64_t find_symbol(std::string_view name) override { return cv_.find_symbol(name); }
  std::int64_t find_symbol_ex(std::string_view name, std::int64_t not_entry, int fext) override {
    return cv_.find_symbol_ex(name, not_entry, fext);
  }
  void set_hll_type(std::int64_t index, int hll_type) override { cv_.set_hll_type(index, hll_type); }

 private:
  AoutConverter &cv_;
};

}  // namespace

void AoutConverter::convert_debug_info() {
  StabsConverter converter(opt, diag, clock, conv.stabs, false);
  // The prologue search reads the code as the image holds it.
  converter.set_text(aout.text.data(), aout.a_text);
  AoutDebugSource source(*this);
  converter.convert_debug(source);
  converter.hand_over(conv);
}

std::uint32_t AoutConverter::debug_sst_size() { return static_cast<std::uint32_t>(conv.sst.size()); }
std::uint32_t AoutConverter::debug_tt_size() { return static_cast<std::uint32_t>(conv.tt.size()); }

void AoutConverter::write_debug_segments() {
  write_seg(aout.types_index, aout.types_seg_name, conv.tt, {}, 0, conv.tt_boundary, -1);
  std::vector<std::uint8_t> rel;
  rel.reserve(conv.sst_reloc.size() * RELOCATION_INFO_SIZE);
  for (const hll_relocation_info &r : conv.sst_reloc) {
    auto b = r.aout_bytes();
    rel.insert(rel.end(), b.begin(), b.end());
  }
  write_seg(aout.symbols_index, aout.symbols_seg_name, conv.sst, rel, 1, conv.sst_boundary, -1);
}

}  // namespace tarvok::aout
