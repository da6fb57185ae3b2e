// Set vectors: every module contributes its elements of a set to a segment
// named after the set, so that the linker joins the contributions of all
// modules; the defining module brackets them with a start and an end marker.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "aout/aoutdefs.h"
#include "aout/aoutmodule.h"
#include "aout/aoutrec.h"
#include "support/diag.h"
#include "omf/omfdefs.h"

namespace tarvok::aout {

namespace {

// The segment names are "SET1", "SET2" and "SET3" followed by the set's
// name, built in a 512-byte buffer.
constexpr std::size_t MAX_SET_NAME = 507;




bool is_set_entry(std::uint8_t t, std::uint32_t value) {
  return (t == N_SETA && value == 0xFFFFFFFF) || t == N_SETT || t == N_SETD;
}

}  // namespace

set &AoutConverter::set_of(std::string_view name) {
  auto it = state.by_name.find(std::string(name));
  if (it != state.by_name.end()) return state.sets[it->second];
  if (name.size() > MAX_SET_NAME) error("Set name `%s' too long", std::string(name).c_str());
  state.by_name.emplace(std::string(name), state.sets.size());
  set &s = state.sets.emplace_back();
  s.name = name;
  return s;
}

namespace {

void put_le32(std::vector<std::uint8_t> &b, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// A marker of the defining module: one double word, no relocation.
void AoutConverter::write_marker(int index, int seg_name, std::uint32_t value) {
  std::uint8_t bytes[4];
  for (int i = 0; i < 4; i++) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  write_seg(index, seg_name, bytes, {}, 0, {}, -1);
}

void AoutConverter::sets_init() { state = SetState{}; }
void AoutConverter::sets_free() { state = SetState{}; }

void AoutConverter::define_set_names() {
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i) & ~N_EXT;
    if (!is_set_entry(t, aout.n_value(i))) continue;
    set &s = set_of(aout.name(i));
    if (t == N_SETA) {
      if (s.def) error("Set `%s' defined more than once", s.name.c_str());
      s.def = 1;
    } else {
      s.data.push_back(aout.n_value(i));
      s.seg.push_back(t == N_SETT ? RELOC_TEXT : RELOC_DATA);
    }
    if (s.seg_name[0] == -1) {
      for (int j = 0; j < 3; j++) s.seg_name[j] = conv.find_lname("SET" + std::to_string(j + 1) + s.name);
    }
  }
}

void AoutConverter::write_set_segs() {
  for (set &s : state.sets) {
    for (int j = 0; j < 3; j++) {
      const std::uint32_t length = 4 * (j == 1 ? s.count() : static_cast<std::uint32_t>(s.def));
      s.seg_index[j] = seg_def(s.seg_name[j], aout.data_class_name, length, 1);
    }
  }
}

std::vector<int> AoutConverter::set_segments() {
  std::vector<int> out;
  out.reserve(state.sets.size() * 3);
  for (const set &s : state.sets)
    for (int j = 0; j < 3; j++) out.push_back(s.seg_index[j]);
  return out;
}

void AoutConverter::write_set_pub() {
  for (const set &s : state.sets) {
    if (!s.def) continue;
    init_rec(opt.force_big ? OMFRT_PUBDEF32 : OMFRT_PUBDEF);
    put_idx(aout.flat_index);
    put_idx(s.seg_index[0]);
    put_sym(build_opt_under_name(opt, s.name, 2));
    if (opt.force_big)
      put_32(0);
    else
      put_16(0);
    put_idx(0);
    write_rec();
  }
}

void AoutConverter::write_set_data() {
  for (set &s : state.sets) {
    if (s.def) write_marker(s.seg_index[0], s.seg_name[0], 0xFFFFFFFE);
    if (s.count() > 0) {
      state.values.clear();
      state.relocs.clear();
      for (std::uint32_t i = 0; i < s.count(); i++) {
        put_le32(state.values, s.data[i]);
        // r_address, then r_symbolnum with r_length 2 (32-bit field).
        put_le32(state.relocs, 4 * i);
        put_le32(state.relocs, s.seg[i] | 2u << 25);
      }
      write_seg(s.seg_index[1], s.seg_name[1], state.values, state.relocs, 0, {}, -1);
    }
    if (s.def) write_marker(s.seg_index[2], s.seg_name[2], 0);
  }
}

}  // namespace tarvok::aout
