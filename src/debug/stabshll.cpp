#include "debug/stabshll.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "debug/stabdefs.h"
#include "debug/stabs.h"
#include "support/diag.h"

namespace tarvok {

const StabTable &StabsConverter::st() { return stabs; }

std::uint32_t StabsConverter::count() { return stabs.sym_count; }

std::uint8_t StabsConverter::type_of(std::int64_t i) { return st().n_type(static_cast<std::uint32_t>(i)); }

std::uint32_t StabsConverter::value_of(std::int64_t i) { return st().n_value(static_cast<std::uint32_t>(i)); }

std::string_view StabsConverter::string_of(std::int64_t i) { return st().name(static_cast<std::uint32_t>(i)); }

// The front end's answers, for the duration of convert_debug().
std::int64_t StabsConverter::cb_find_symbol(std::string_view n) { return hll.source ? hll.source->find_symbol(n) : -1; }

std::int64_t StabsConverter::cb_find_symbol_ex(std::string_view n, std::int64_t ne, int fext) {
  return hll.source ? hll.source->find_symbol_ex(n, ne, fext) : -1;
}

void StabsConverter::cb_set_hll_type(std::int64_t i, int t) {
  if (hll.source) hll.source->set_hll_type(i, t);
}

symbol *StabsConverter::cb_sym_for_nlist(std::int64_t i) {
  return hll.tarvok && hll.source ? hll.source->find_sym_for_nlist(i) : nullptr;
}


void StabsConverter::build_entry_index() {
  ix = EntryIndex{};
  stabs.fun_flags.assign(count(), 0);
  stabs.line_count = 0;
  ix.relocations = 1;
  const std::uint8_t *all = st().all_entries();
  BracketScan *b = nullptr;  // of the function whose entries these are
  for (std::uint32_t i = 0; i < count(); i++) {
    // Line entries, the most of a table, first.
    const std::uint8_t type = StabTable::type_in(all, i);
    if (type == N_SLINE) {
      stabs.line_count++;
      continue;
    }
    if (type == N_LBRAC) {
      ix.relocations += 1;
      if (b) {
        if (b->depth++ == 0) b->top_level++;
        b->last = i;
      }
      continue;
    }
    if (type == N_RBRAC) {
      if (b) {
        if (b->depth == 0)
          b->unbalanced = true;
        else
          b->depth--;
        b->last = i;
      }
      continue;
    }
    if (type == N_LSYM || type == N_RSYM) {
      if (b) b->last_var = i;
      continue;
    }
    if (type == N_GSYM || type == N_STSYM || type == N_LCSYM) ix.relocations += 2;
    if (type != N_FUN) continue;
    ix.nfun_list.push_back(i);
    if (!starts_function(st(), i)) {
      // A variable in the code, or (no name) the end of a function.
      if (!st().name(i).empty()) ix.relocations += 2;
      continue;
    }
    // The procedure, the segment it is in, and its two outer blocks.
    ix.relocations += 4;
    stabs.fun_flags[i] = 1;
    ix.fun_list.push_back(i);
    if (b && b->depth != 0) b->unbalanced = true;
    b = &ix.fun_brackets.emplace_back();
    b->known = true;
    if (hll.tarvok) {
      symbol *s = cb_sym_for_nlist(i);
      if (s) ix.fun_by_seg[seg_of(s)].entries.push_back(i);
    }
  }
  if (b && b->depth != 0) b->unbalanced = true;
}

// What build_entry_index found of the function at entry k (nothing for
// a function whose descriptor only a continued string gives).
BracketScan StabsConverter::brackets_of(std::int64_t k) {
  std::size_t at = ix.brackets_search.find(ix.fun_list, static_cast<std::uint32_t>(k));
  return at < ix.fun_list.size() && ix.fun_list[at] == k ? ix.fun_brackets[at] : BracketScan{};
}

// An N_LSYM entry that defines a type ("name:t..." or "name:T...").
bool StabsConverter::is_type_definition(std::int64_t i) {
  if (type_of(i) != N_LSYM) return false;
  const char *s = string_of(i).data();
  const char *c = nextcolon(s);
  return c && (c[1] == 't' || c[1] == 'T');
}

// A parameter that gcc -O2 keeps in a register: "name:P...", an N_RSYM.
bool StabsConverter::is_register_param(std::int64_t i) {
  if (type_of(i) != N_RSYM) return false;
  const char *s = string_of(i).data();
  const char *c = nextcolon(s);
  return c && c[1] == 'P';
}

// The next parameter entry from i on.  gcc 12 puts the definitions of
// the types a function uses between its N_FUN and its N_PSYM entries;
// they are passed over, or the parameters would be lost.
std::int64_t StabsConverter::next_param(std::int64_t i) {
  while (i < count() && is_type_definition(i)) i++;
  return i < count() && (type_of(i) == N_PSYM || is_register_param(i)) ? i : -1;
}

// The end value of a scope closed at entry i: its value, or the end of
// the code when the table ends first.
// Bracket values are offsets from the function start in ELF stabs; a.out
// compilers write them as addresses, so there the function's address is
// taken off to place the block within its procedure.
std::uint32_t StabsConverter::bracket_value(std::int64_t i) {
  std::uint32_t v = value_of(i);
  return hll.tarvok ? v : v - sh.last_fun_addr;
}

std::uint32_t StabsConverter::end_value(std::int64_t i) {
  if (i < count()) return bracket_value(i);
  return sh.text_size > sh.proc_start_addr ? sh.text_size - sh.proc_start_addr : 0;
}

// The code of a segment as far as the prologue search may read it.
std::span<const std::uint8_t> StabsConverter::segment_text(const segment *seg) {
  return hll.source ? hll.source->code_of(seg) : std::span<const std::uint8_t>();
}

void StabsConverter::use_segment_text(const segment *seg) {
  std::span<const std::uint8_t> text = segment_text(seg);
  sh.text_ptr = text.data();
  sh.text_size = static_cast<std::uint32_t>(text.size());
}

void StabsConverter::write_changseg(segment *seg) {
  std::uint32_t number = 0;
  if (hll.tarvok) {
    if (seg == sh.last_chang_seg) return;
    sh.last_chang_seg = seg;
    number = hll.source ? hll.source->number_of(seg) : 0;
  }
  write_change_segment(number, hll.tarvok ? seg : nullptr);
}

std::uint32_t StabsConverter::hll_begin(std::uint32_t addr, segment *seg) { return write_block_begin(addr, seg); }

// A block of a function with scopes of its own build: inside the
// function, not before the end of the block before it at its level.
void StabsConverter::scoped_block_begin(std::uint32_t addr, segment *seg) {
  std::uint64_t s = std::uint64_t{sh.proc_start_addr} + addr;
  if (!sh.block_stack.empty()) s = std::max<std::uint64_t>(s, sh.block_stack.back().floor);
  s = std::clamp<std::uint64_t>(s, sh.body_start, sh.proc_end);
  auto start = static_cast<std::uint32_t>(s);
  std::uint32_t pos = hll_begin(start, seg);
  sh.block_stack.push_back({addr, pos, start, sh.body_start});
}

void StabsConverter::block_begin(std::uint32_t addr, segment *seg) {
  if (sh.scoped) return scoped_block_begin(addr, seg);
  std::uint32_t pos = hll_begin(sh.proc_start_addr + addr, seg);
  sh.block_stack.push_back({addr, pos});
}

void StabsConverter::hll_end(std::uint32_t patch_ptr, std::uint32_t add_start, std::uint32_t length) {
  if (add_start != 0) {
    std::uint32_t old = static_cast<std::uint32_t>(tables.sst[patch_ptr]) | tables.sst[patch_ptr + 1] << 8 |
                        tables.sst[patch_ptr + 2] << 16 | static_cast<std::uint32_t>(tables.sst[patch_ptr + 3]) << 24;
    buffer_patch_dword(tables.sst, patch_ptr, old + add_start);
  }
  buffer_patch_dword(tables.sst, patch_ptr + 4, length);
  sst_start(0x02);
  sst_end();
}

// The first N_LBRAC from i on before any N_RBRAC or function, or -1.
std::int64_t StabsConverter::find_lbrac(std::int64_t i) {
  const std::uint8_t *all = st().all_entries();
  for (; i < count(); i++) {
    std::uint8_t t = StabTable::type_in(all, static_cast<std::uint32_t>(i));
    if (t == N_RBRAC || stabs.fun_flags[static_cast<std::size_t>(i)]) break;
    if (t == N_LBRAC) return i;
  }
  return -1;
}

void StabsConverter::next_lbrac(std::int64_t i, segment *seg) {
  sh.lbrac_index = -1;
  // Outside a procedure a block would belong to no function.
  if (sh.proc_patch_base == 0) return;
  sh.lbrac_index = find_lbrac(i);
  if (sh.lbrac_index >= 0) block_begin(bracket_value(sh.lbrac_index), seg);
}

// The end of the function whose procedure closes at entry i; the code
// searched for its prologue becomes that of its segment.
std::uint32_t StabsConverter::procedure_end(std::int64_t i) {
  const segment *fseg = nullptr;
  if (hll.tarvok) {
    std::size_t at = ix.nfun_search.find(ix.nfun_list, static_cast<std::uint32_t>(std::min<std::int64_t>(i, count())));
    if (at != 0) {
      symbol *s = cb_sym_for_nlist(ix.nfun_list[at - 1]);
      if (segment *sseg = s ? seg_of(s) : nullptr) {
        fseg = sseg;
        use_segment_text(sseg);
      }
    }
  }
  std::uint32_t end = sh.text_size;
  auto first = static_cast<std::uint32_t>(std::min<std::int64_t>(i, count()));
  if (hll.tarvok) {
    // Only a function of the same segment ends this one.
    if (fseg != ix.last_seg || !ix.last_seg_functions) {
      auto f = ix.fun_by_seg.find(fseg);
      ix.last_seg = fseg;
      ix.last_seg_functions = f != ix.fun_by_seg.end() ? &f->second : nullptr;
    }
    if (SegmentFunctions *f = ix.last_seg_functions) {
      std::size_t at = f->search.find(f->entries, first);
      if (at != f->entries.size())
        if (symbol *s = cb_sym_for_nlist(f->entries[at])) end = sym_value(s);
    }
  } else {
    std::size_t at = ix.fun_search.find(ix.fun_list, first);
    if (at != ix.fun_list.size()) end = value_of(ix.fun_list[at]);
  }
  return end;
}

void StabsConverter::close_procedure(std::uint32_t end) {
  std::int32_t prologue;
  if (hll.tarvok ? sh.prologue_length != -1 && sh.prologue_length != 0 : sh.prologue_length != -1)
    prologue = sh.prologue_length;
  else
    prologue = get_prologue_length(sh.proc_start_addr, end, sh.text_ptr, sh.text_size);
  buffer_patch_dword(tables.sst, sh.proc_patch_base, end - sh.proc_start_addr);
  buffer_patch_word(tables.sst, sh.proc_patch_base + 4, static_cast<std::uint32_t>(prologue));
  buffer_patch_dword(tables.sst, sh.proc_patch_base + 6, end - sh.proc_start_addr);
  sh.proc_patch_base = 0;
  sst_start(0x02);
  sst_end();
}

namespace {

// A line entry, or the change of source file that inlined code brings
// between them: both say nothing of scopes.
bool is_line_entry(std::uint8_t t) { return t == N_SLINE || t == N_SOL; }

}  // namespace

// The function's own variables that gcc lists after its lines (at -O2
// the registers it keeps them in): locals and registers up to the end of
// the function, passing over line entries, type definitions and symbols.
void StabsConverter::take_trailing_locals(std::int64_t &index, std::int64_t last_var, segment *seg) {
  for (std::int64_t q = index + 1; q <= last_var && q < count(); q++) {
    std::uint8_t t = type_of(q);
    // a.out symbol tables hold the module's own symbols among the stabs.
    if (is_line_entry(t) || (t & 0xE0) == 0 || is_type_definition(q)) continue;
    if (t != N_LSYM && t != N_RSYM) break;
    const char *c = nextcolon(string_of(q).data());
    if (!c) break;
    char d = c[1];
    if (!((d >= '0' && d <= '9') || d == '(' || d == 'r' || d == 'P')) break;
    index = q;
    parse_symbol(index, -1, t == N_LSYM ? "LSYM" : "RSYM", 1, seg);
    q = index;
  }
}

// An N_RBRAC in a function with scopes of its own build: one that closes
// no block of the brackets is passed over.
void StabsConverter::scoped_block_end(std::int64_t i) {
  if (sh.block_stack.size() <= 2) return;
  block b = sh.block_stack.back();
  sh.block_stack.pop_back();
  std::uint64_t e = std::uint64_t{sh.proc_start_addr} + bracket_value(i);
  e = std::clamp<std::uint64_t>(e, b.start, sh.proc_end);
  hll_end(b.patch_ptr, 0, static_cast<std::uint32_t>(e) - b.start);
  sh.block_stack.back().floor = static_cast<std::uint32_t>(e);
}

// After the function's last bracket: the blocks still open, the two
// function-wide ones and the procedure end with the function.
void StabsConverter::close_scoped_function(std::int64_t &index, segment *seg) {
  while (sh.block_stack.size() > 2) {
    block b = sh.block_stack.back();
    sh.block_stack.pop_back();
    hll_end(b.patch_ptr, 0, sh.proc_end - b.start);
  }
  take_trailing_locals(index, sh.last_var, seg);
  while (!sh.block_stack.empty()) {
    block b = sh.block_stack.back();
    sh.block_stack.pop_back();
    hll_end(b.patch_ptr, 0, sh.proc_end - b.start);
  }
  if (sh.proc_patch_base != 0) close_procedure(sh.proc_end);
  sh.scoped = false;
  sh.lbrac_index = -1;
}

// Closes the innermost scope and, when exactly one is left then, the
// outer block of the function with it; then the procedure if no scope is
// left.  The length is `v` itself with `fixed`, else `v` minus the start.
void StabsConverter::close_scopes(bool fixed, std::uint32_t v, std::int64_t i) {
  // The function's outer blocks end with it at the latest, so that they
  // stay inside their procedure whatever the entry that closes them holds.
  const bool last = sh.block_stack.size() <= 2 && sh.proc_patch_base != 0;
  const std::uint32_t end = last ? procedure_end(i) : 0;
  for (int n = 0; n < 2; n++) {
    block b = sh.block_stack.back();
    sh.block_stack.pop_back();
    std::uint32_t length = fixed ? v : v - b.addr, add = 0;
    std::uint32_t start = sh.proc_start_addr + b.addr;
    if (last && end >= sh.proc_start_addr) {
      if (start < sh.proc_start_addr || start > end) {
        add = end - start;
        length = 0;
      } else {
        length = std::min(length, end - start);
      }
    }
    hll_end(b.patch_ptr, add, length);
    if (sh.block_stack.size() != 1) break;
  }
  if (last && sh.block_stack.empty()) close_procedure(end);
}

void StabsConverter::block_end(std::int64_t i) {
  if (sh.block_stack.empty()) return;
  close_scopes(false, end_value(i), i);
}

void StabsConverter::block_end_nobrac(std::int64_t i) {
  std::uint32_t length = 0;
  auto last = static_cast<std::uint32_t>(std::min<std::int64_t>(i, count() - 1));
  // The last function entry at or before `last`.
  std::size_t at = ix.fun_search.find(ix.fun_list, last + 1);
  if (at != 0 && ix.fun_list[at - 1] >= 1) {
    symbol *s = cb_sym_for_nlist(ix.fun_list[at - 1]);
    if (segment *sseg = s ? seg_of(s) : nullptr) {
      std::span<const std::uint8_t> text = segment_text(sseg);
      const auto size = static_cast<std::uint32_t>(text.size());
      length = sym_length(s) -
               static_cast<std::uint32_t>(get_prologue_length(sh.proc_start_addr, size, text.data(), size));
    }
  }
  if (sh.block_stack.empty()) return;
  close_scopes(true, length, i);
}

void StabsConverter::build_method_index() {
  if (ix.methods_built) return;
  ix.methods_built = true;
  for (std::uint32_t i = 0; i < count(); i++) {
    if (st().n_type(i) != N_LSYM) continue;
    std::string_view s = st().name(i);
    std::size_t tt = s.find(":Tt");
    if (tt == std::string_view::npos) continue;
    ix.class_entries.push_back(i);
    // Every ":name;" after that colon, where the name holds no colon.
    for (std::size_t q = s.find(':', tt + 1); q != std::string_view::npos; q = s.find(':', q + 1)) {
      std::size_t semi = s.find_first_of(":;", q + 1);
      if (semi == std::string_view::npos) break;
      if (s[semi] != ';') continue;
      auto &v = ix.classes_by_method[s.substr(q + 1, semi - q - 1)];
      if (v.empty() || v.back() != i) v.push_back(i);
    }
  }
}

// The class index from the first class definition that lists the method.
int StabsConverter::find_method_class(std::string_view name) {
  build_method_index();
  std::vector<std::uint32_t> candidates;
  if (name.find(':') == std::string_view::npos) {
    auto it = ix.classes_by_method.find(name);
    if (it != ix.classes_by_method.end()) candidates = it->second;
  } else {
    std::string needle = ":" + std::string(name) + ";";
    for (std::uint32_t i : ix.class_entries) {
      std::string_view s = st().name(i);
      if (s.find(needle, s.find(":Tt")) != std::string_view::npos) candidates.push_back(i);
    }
  }
  const char *saved_ptr = hll.cursor.ptr, *saved_start = hll.cursor.start;
  const std::int64_t *saved_pindex = hll.cursor.pindex;
  int result = -1;
  for (std::uint32_t i : candidates) {
    std::string_view s = st().name(i);
    std::int64_t idx = i;
    parse_begin(s.data(), &idx);
    hll.cursor.ptr = s.data() + s.find(":Tt") + 3;
    std::int32_t number;
    type_node *t = nullptr;
    if (parse_number(number) && number >= 1) t = stype_find(number);
    parse_end();
    if (t) {
      result = make_type(t);
      break;
    }
  }
  hll.cursor.ptr = saved_ptr;
  hll.cursor.start = saved_start;
  hll.cursor.pindex = saved_pindex;
  return result;
}

void StabsConverter::define_fun(std::int64_t k, std::string_view name) {
  hll_relocation_info r;
  symbol *s = cb_sym_for_nlist(k);
  if (s) {
    r.sym = s;
    r.seg = seg_of(s);
  }
  sh.proc_start_addr = s ? sym_value(s) : value_of(k);
  int ti, class_index = 0;
  std::uint32_t rectype;
  // Method names are pooled when their class is read; a name the pool
  // lacks is no method.
  pstr pooled = tg.memfunc_by_mangled.empty() ? nullptr : tg.str_pool.find(name);
  auto m = pooled ? tg.memfunc_by_mangled.find(pooled) : tg.memfunc_by_mangled.end();
  if (m != tg.memfunc_by_mangled.end()) {
    type_node *mt = m->second->d.memfunc.type;
    int ci = -1;
    if (mt->tag == ty_func && mt->d.func.domain)
      ci = make_type(mt->d.func.domain);
    else
      ci = find_method_class(name);
    if (ci < 0) {
      diag.warning(" Can't figure out which class method '%s' is a member of!", std::string(name).c_str());
      ci = 0;
    }
    class_index = ci;
    ti = make_type(m->second);
    rectype = 0x1A;
  } else {
    type_node *args = nullptr;
    const auto arg_count = static_cast<std::int32_t>(ps.args_list.size());
    if (!ps.args_list.empty()) {
      // Nothing reads the list after this.
      type_node a;
      a.tag = ty_args;
      a.list = std::move(ps.args_list);
      ps.args_list.clear();
      args = type_add(a);
    }
    sh.last_fun_type.d.func.args = args;
    sh.last_fun_type.d.func.arg_count = arg_count;
    ti = make_type(type_add(sh.last_fun_type));
    rectype = 0x1D;
  }
  // gas relocates a global function's entry against the function's symbol
  // (0 in the entry) and a static one against its section (the offset in
  // the entry); the fixup adds the symbol's offset, so the field is what
  // makes the sum the function's address either way.
  sh.proc_patch_base = write_procedure_begin(rectype, s ? address_field(s) : value_of(k), ti, class_index, name, r);
  cb_set_hll_type(k, ti);
  if (segment *sseg = s ? seg_of(s) : nullptr) {
    std::span<const std::uint8_t> text = segment_text(sseg);
    const auto size = static_cast<std::uint32_t>(text.size());
    sh.prologue_length = get_prologue_length(sh.proc_start_addr, size, text.data(), size);
  }
}

std::string_view StabsConverter::name_of(std::int64_t i) {
  std::string_view s = string_of(i);
  const char *c = nextcolon(s.data());
  return c ? s.substr(0, static_cast<std::size_t>(c - s.data())) : std::string_view();
}

// The registers that gcc -O2 gives the parameters, listed after the
// function's lines ("name:r" with a parameter's name).  Out of line: only
// functions with blocks side by side come here, and inlined it costs every
// other function's conversion a few instructions.
[[gnu::noinline]] void StabsConverter::take_param_registers(std::int64_t &index, const std::unordered_set<std::string_view> &params,
                                            segment *seg) {
  for (std::int64_t q = index + 1; q < count(); q++) {
    std::uint8_t t = type_of(q);
    if (is_line_entry(t) || is_type_definition(q)) continue;
    if (t != N_RSYM || !params.count(name_of(q))) break;
    const char *c = nextcolon(string_of(q).data());
    if (!c || c[1] != 'r') break;
    index = q;
    parse_symbol(index, -1, "RSYM", 1, seg);
  }
}

// The scopes of a function whose brackets are not one balanced pair: the
// parameters in a block from the end of the prologue to the end of the
// function, a second such block inside it, and in that the brackets'
// blocks as they nest.  The symbols before an N_LBRAC belong to its block
// (the block is opened ahead), except the registers that gcc -O2 gives
// the parameters ("name:r" with a parameter's name), which hold for the
// whole function.
void StabsConverter::convert_scoped_function(std::int64_t &index, std::int64_t k, std::int64_t j, const BracketScan &brackets,
                             segment *seg) {
  sh.scoped = true;
  sh.last_bracket = brackets.last;
  sh.last_var = brackets.last_var;
  sh.proc_end = std::max(procedure_end(k + 1), sh.proc_start_addr);
  if (sh.prologue_length == -1) {
    std::int64_t l = find_lbrac(j);
    sh.prologue_length = l >= 0 ? static_cast<std::int32_t>(bracket_value(l)) : 0;
  }
  std::uint64_t body = std::uint64_t{sh.proc_start_addr} + static_cast<std::uint32_t>(sh.prologue_length);
  sh.body_start = static_cast<std::uint32_t>(std::min<std::uint64_t>(body, sh.proc_end));
  sh.lbrac_index = -1;
  block_begin(0, seg);
  std::unordered_set<std::string_view> params;
  for (std::int64_t q; (q = next_param(index + 1)) >= 0;) {
    index = q;
    params.insert(name_of(q));
    parse_symbol(index, -1, type_of(q) == N_PSYM ? "PSYM" : "RSYM", 1, seg);
  }
  block_begin(0, seg);
  take_param_registers(index, params, seg);
  next_lbrac(index + 1, seg);
}

void StabsConverter::convert_function(std::int64_t &index, std::string_view name, segment *seg) {
  const std::int64_t k = index;
  const char *&p = hll.cursor.ptr;
  p++;  // the descriptor
  sh.last_fun_type = type_node{};
  sh.last_fun_type.tag = ty_func;
  sh.last_fun_type.index = -1;
  sh.last_fun_type.d.func = {parse_type({}), nullptr, nullptr, 0};
  ps.args_list.clear();
  sh.last_fun_addr = value_of(k);
  sh.prologue_length = -1;

  // The parameter types, for the function type; the entries stay for
  // their records below.
  std::int64_t j = k + 1;
  for (std::int64_t q; (q = next_param(j)) >= 0;) {
    std::int64_t local = q;
    parse_symbol(local, -1, type_of(q) == N_PSYM ? "PSYM" : "RSYM", 0, seg);
    j = local + 1;
  }
  const BracketScan brackets = brackets_of(k);
  if (brackets.unbalanced) diag.warning("Unbalanced N_LBRAC/N_RBRAC in function %s", std::string(name).c_str());
  define_fun(k, name);
  if (brackets.unbalanced || brackets.top_level > 1) return convert_scoped_function(index, k, j, brackets, seg);
  // Without a bracket up to the next function there is none to find.
  if (brackets.known && brackets.last < 0)
    sh.lbrac_index = -1;
  else
    next_lbrac(j, seg);
  if (sh.lbrac_index >= 0) {
    if (sh.prologue_length == -1) {
      sh.prologue_length = static_cast<std::int32_t>(bracket_value(sh.lbrac_index));
    }
  } else {
    sh.prologue_length = 0;
    block_begin(0, seg);
  }
  // The parameters, in the outer block.
  for (std::int64_t q; (q = next_param(index + 1)) >= 0;) {
    index = q;
    parse_symbol(index, -1, type_of(q) == N_PSYM ? "PSYM" : "RSYM", 1, seg);
  }
  // The locals, in a second block after the prologue.
  std::uint32_t start = static_cast<std::uint32_t>(sh.prologue_length);
  if (sh.lbrac_index >= 0 && bracket_value(sh.lbrac_index) > start) start = bracket_value(sh.lbrac_index);
  block_begin(start, seg);
  while (index + 1 < count() && type_of(index + 1) == N_LSYM) {
    index++;
    parse_symbol(index, -1, "LSYM", 1, seg);
  }
  // Without blocks of its own the function's scopes end here.
  if (sh.lbrac_index == -1) {
    if (brackets.last_var > index) take_trailing_locals(index, brackets.last_var, seg);
    while (!sh.block_stack.empty()) {
      if (hll.tarvok)
        block_end_nobrac(index + 1);
      else
        block_end(index + 1);
    }
  }
}

void StabsConverter::convert_global(std::int64_t index, std::string_view name, int where, int type_index) {
  std::int64_t d = -1;
  std::uint32_t v = value_of(index);
  if (v == 0xFFFFCFBB && index >= 1 && type_of(index - 1) == 0xFE) {
    // A communal or external variable, named by the entry before.
    d = cb_find_symbol_ex(string_of(index - 1), index - 1, 1);
    if (d < 0) {
      diag.warning("Cannot find address of communal/external variable %s", std::string(name).c_str());
      return;
    }
  } else if (where == -1) {
    if (type_of(index) == N_FUN) {
      where = N_TEXT;
    } else {
      std::string under;
      under.reserve(name.size() + 1);
      under.append("_").append(name);
      d = cb_find_symbol(under);
      if (d < 0) d = cb_find_symbol(name);
      where = N_DATA;
    }
  }
  if (d < 0) {
    sst_static(name, v, type_index, static_cast<std::uint32_t>(where), 0, -1, -1);
  } else if (type_of(d) == N_EXT) {
    sst_static(name, 0, type_index, static_cast<std::uint32_t>(d), 1, d, -1);
  } else {
    // With ELF input the defining entry may be any entry of that name;
    // the address is the symbol's own.
    symbol *s = cb_sym_for_nlist(d);
    sst_static(name, s ? address_field(s) : value_of(d), type_index, type_of(d), 0, d, -1);
  }
}

void StabsConverter::write_record_04(std::uint32_t value, int ti, std::string_view name) {
  sst_start(0x04);
  buffer_dword(tables.sst, value);
  buffer_word(tables.sst, static_cast<std::uint32_t>(ti));
  buffer_nstr(tables.sst, name);
  sst_end();
}

void StabsConverter::parse_symbol(std::int64_t &index, int where, const char *msg, int flag, segment *seg) {
  std::string buf;
  std::string_view str;
  concat_symbols(index, buf, str);
  const char *s = str.data();
  parse_begin(s, &index);
  const char *colon = nextcolon(s);
  if (!colon) {
    parse_end();
    return;
  }
  std::string_view name(s, static_cast<std::size_t>(colon - s));
  const char *&p = hll.cursor.ptr;
  p = colon + 1;
  char c = *p;
  std::uint32_t v = value_of(index);
  if ((c >= '0' && c <= '9') || c == '(') {
    if (where != -1)
      diag.warning("Cannot use local symbol with N_%s", msg);
    else
      write_record_04(v, hll_type(), name);
  } else {
    switch (c) {
      case 'p':
        if (where != -1) {
          diag.warning("Cannot use argument symbol with N_%s", msg);
          break;
        }
        p++;
        if (flag)
          write_record_04(v, hll_type(), name);
        else
          ps.args_list.push_back(parse_complete_type({}));
        break;
      case 'r':
      case 'P': {
        // A parameter that lives in a register ('P', gcc -O2) is one more
        // register variable; passing over it would lose the parameter.
        if (where != -1) {
          diag.warning("Cannot use register symbol with N_%s", msg);
          break;
        }
        p++;
        if (c == 'P' && !flag) {
          ps.args_list.push_back(parse_complete_type({}));
          break;
        }
        int ti = hll_type();
        int code = hll_register_code(v);
        if (code < 0) {
          diag.warning("unknown register %lu", static_cast<unsigned long>(v));
          break;
        }
        sst_start(0x0D);
        buffer_word(tables.sst, static_cast<std::uint32_t>(ti));
        buffer_byte(tables.sst, static_cast<std::uint32_t>(code));
        buffer_nstr(tables.sst, name);
        sst_end();
        break;
      }
      case 'S':
      case 'V': {
        if (where == -1) {
          diag.warning("Cannot use symbol type %c with N_%s", c, msg);
          break;
        }
        p++;
        int ti = hll_type();
        sst_static(name, v, ti, static_cast<std::uint32_t>(where), 0, -1, hll.tarvok ? index : -1);
        break;
      }
      case 'G': {
        p++;
        int ti = hll_type();
        convert_global(index, name, where, ti);
        break;
      }
      case 'F':
      case 'f':
        if (where != N_TEXT) {
          diag.warning("Cannot use function with N_%s", msg);
          break;
        }
        convert_function(index, name, seg);
        break;
      default: break;
    }
  }
  parse_end();
}

// gcc types a static method as a plain function ('f', without
// arguments); its arguments are those of its definition, when the module
// holds it.  Read before any record is made, so that the class has them.
void StabsConverter::complete_static_methods() {
  if (tg.memfunc_by_mangled.empty()) return;
  for (std::uint32_t k : ix.fun_list) {
    pstr pooled = tg.str_pool.find(name_of(k));
    auto m = pooled ? tg.memfunc_by_mangled.find(pooled) : tg.memfunc_by_mangled.end();
    if (m == tg.memfunc_by_mangled.end() || !(m->second->d.memfunc.flags & MEMBER_STATIC)) continue;
    type_node *mf = m->second;
    type_node *ft = follow_refs(mf->d.memfunc.type);
    if (ft->tag != ty_func || ft->d.func.args || ft->d.func.domain || ft->d.func.arg_count) continue;
    type_node a;
    a.tag = ty_args;
    a.d.args.of_method = true;
    for (std::int64_t j = k + 1, q; (q = next_param(j)) >= 0; j = q + 1) {
      const char *str = string_of(q).data();
      const char *c = nextcolon(str);
      if (!c || (c[1] != 'p' && c[1] != 'P')) continue;
      parse_begin(str, &q);
      hll.cursor.ptr = c + 2;
      a.list.push_back(parse_complete_type({}));
      parse_end();
    }
    if (a.list.empty()) continue;
    type_node f;
    f.tag = ty_func;
    f.d.func = {ft->d.func.ret, type_add(a), nullptr, static_cast<std::int32_t>(a.list.size())};
    mf->d.memfunc.type = type_add(f);
  }
}

void StabsConverter::write_tags() {
  for (type_node *t = tg.type_head; t; t = t->next) {
    if (t->index == -1) continue;
    if (t->tag == ty_struc) type_tag(0x16, t->index, t->d.struc.name);
    if (t->tag == ty_class) type_tag(0x19, t->index, t->d.class_.name);
    if (t->tag == ty_enu) type_tag(0x16, t->index, t->d.enu.name);
  }
}

int hll_register_code(std::uint32_t regno) {
  if (regno <= 7) return static_cast<int>(0x10 + regno);
  if (regno >= 12 && regno <= 19) return static_cast<int>(0x80 + regno - 12);
  return -1;
}

bool is_fun(const StabTable &st, std::int64_t s) {
  if (s < 0 || s >= st.sym_count) return false;
  const auto &flags = st.fun_flags;
  if (static_cast<std::size_t>(s) < flags.size()) return flags[static_cast<std::size_t>(s)] != 0;
  return starts_function(st, static_cast<std::uint32_t>(s));
}

int get_prologue_length(std::uint32_t start, std::uint32_t end, const std::uint8_t *text_ptr,
                        std::uint32_t text_size) {
  if (!text_ptr) return 0;
  end = std::min(end, text_size);
  // 64 bits: a start near 4 GB must not wrap round to the front of the code.
  std::uint64_t p = start;
  if (p < end && text_ptr[p] == 0x55) p++;
  if (p + 1 < end && text_ptr[p] == 0x89 && text_ptr[p + 1] == 0xE5) p += 2;
  if (p + 2 < end && text_ptr[p] == 0x83 && text_ptr[p + 1] == 0xEC) p += 3;
  return static_cast<int>(p - start);
}

void StabsConverter::write_cuinfo() { write_cu_record(clock.calendar()); }


StabsConverter::StabsConverter(const Options &o, Diag &d, Clock &c, StabTable &s, bool is_elf)
    : StabsParser(o, d, s), clock(c) {
  hll.tarvok = is_elf ? 1 : 0;
  hll.hll_relocation_info_size = is_elf ? 16 : 8;
}

void StabsConverter::convert_debug(DebugSource &source) {
  // The front end answers while its module is converted, and no longer.
  struct Answering {
    Answering(HllState &h, DebugSource &s) : hll(h) { hll.source = &s; }
    ~Answering() { hll.source = nullptr; }
    Answering(const Answering &) = delete;
    Answering &operator=(const Answering &) = delete;
    HllState &hll;
  } answering(hll, source);
  // Setup: a fresh graph, pool and parser for the module.
  types_reset();
  parser_reset();
  segment *last_chang_seg = sh.last_chang_seg;
  const std::uint8_t *text_ptr = sh.text_ptr;
  std::uint32_t text_size = sh.text_size;
  sh = StabsHllState{};
  sh.last_chang_seg = last_chang_seg;
  if (!hll.tarvok) {
    sh.text_ptr = text_ptr;
    sh.text_size = text_size;
  }
  build_entry_index();
  // Most entries give a record of some bytes, a relocation or a record
  // start; room for them at once spares the buffers their regrowth.
  tables.sst.reserve(tables.sst.size() + std::size_t{count()} * 8);
  tables.sst_boundary.reserve(tables.sst_boundary.size() + count() / 2);
  tables.sst_reloc.reserve(tables.sst_reloc.size() + ix.relocations);

  // First pass: every type number the module defines.
  const std::uint8_t *all = st().all_entries();
  segment *seg = nullptr;
  for (std::int64_t i = 0; i < count(); i++) {
    switch (StabTable::type_in(all, static_cast<std::uint32_t>(i))) {
      case N_FUN:
        if (hll.tarvok && stabs.fun_flags[static_cast<std::size_t>(i)]) {
          symbol *s = cb_sym_for_nlist(i);
          seg = s ? seg_of(s) : nullptr;
        }
        [[fallthrough]];
      case N_GSYM:
      case N_STSYM:
      case N_LCSYM:
      case N_RSYM:
      case N_LSYM:
      case N_PSYM: parse_typedef(i); break;
      default: break;
    }
  }

  complete_static_methods();

  write_cuinfo();
  if (hll.tarvok)
    write_changseg(seg);
  else
    write_changseg(nullptr);

  // Second pass: the symbol records, in entry order.
  sh.lbrac_index = -1;
  sh.block_stack.clear();
  sh.proc_patch_base = 0;
  for (std::int64_t i = 0; i < count(); i++) {
    switch (StabTable::type_in(all, static_cast<std::uint32_t>(i))) {
      case N_LSYM: parse_symbol(i, -1, "LSYM", 1, seg); break;
      case N_GSYM: parse_symbol(i, -1, "GSYM", 1, seg); break;
      case N_LCSYM: parse_symbol(i, N_BSS, "LCSYM", 1, seg); break;
      case N_STSYM: parse_symbol(i, N_DATA, "STSYM", 1, seg); break;
      case N_RSYM: parse_symbol(i, -1, "RSYM", 1, seg); break;
      case N_LBRAC:
        if (sh.lbrac_index == -1 && sh.proc_patch_base != 0)
          block_begin(bracket_value(i), seg);
        else if (i != sh.lbrac_index)
          diag.warning("Invalid N_LBRAC");
        if (sh.scoped && i == sh.last_bracket)
          close_scoped_function(i, seg);
        else
          next_lbrac(i + 1, seg);
        break;
      case N_RBRAC:
        if (sh.scoped) {
          scoped_block_end(i);
          if (i == sh.last_bracket) {
            close_scoped_function(i, seg);
            break;
          }
        } else {
          block_end(i);
        }
        next_lbrac(i + 1, seg);
        break;
      case N_FUN:
        if (sh.scoped && stabs.fun_flags[static_cast<std::size_t>(i)]) {
          std::int64_t before = i - 1;
          close_scoped_function(before, seg);
        }
        if (hll.tarvok && stabs.fun_flags[static_cast<std::size_t>(i)]) {
          symbol *s = cb_sym_for_nlist(i);
          seg = s ? seg_of(s) : nullptr;
          if (s) write_changseg(seg);
        }
        parse_symbol(i, N_TEXT, "FUN", 1, seg);
        break;
      default: break;
    }
  }
  if (sh.scoped) {
    std::int64_t end = count();
    close_scoped_function(end, seg);
  }

  write_tags();

  // Release: the graph, the pool and the scratch lists.
  types_reset();
  ps = ParseState{};
  ix = EntryIndex{};
  sh.block_stack = {};
}

}  // namespace tarvok
