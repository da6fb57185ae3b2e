#include "elf/elfmodel.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "support/diag.h"

namespace tarvok {

group *ElfConverter::find_group(std::string_view name) {
  auto it = elfmod.group_by_name.find(std::string(name));
  if (it != elfmod.group_by_name.end()) return it->second;
  auto g = std::make_unique<group>();
  g->name = std::string(name);
  g->name_index = conv.find_lname(name);
  g->grpdef_index = conv.group_index++;
  group *p = g.get();
  elfmod.groups.push_back(std::move(g));
  elfmod.group_by_name.emplace(p->name, p);
  return p;
}

void ElfConverter::add_std_groups() {
  elfmod.flat_index = find_group("FLAT")->grpdef_index;
  elfmod.dgroup_index = find_group("DGROUP")->grpdef_index;
}

group *ElfConverter::add_seg_to_group(segment *seg, std::string_view gname) {
  if (seg->grp) {
    auto &v = seg->grp->segments;
    v.erase(std::remove(v.begin(), v.end(), seg), v.end());
  }
  group *g = find_group(gname);
  g->segments.push_back(seg);
  seg->grp = g;
  // Within a group BSS32 always stands before DATA32.
  if (seg->name == "DATA32" || seg->name == "BSS32") {
    auto &v = g->segments;
    auto d = std::find_if(v.begin(), v.end(), [](segment *s) { return s->name == "DATA32"; });
    auto b = std::find_if(v.begin(), v.end(), [](segment *s) { return s->name == "BSS32"; });
    if (d != v.end() && b != v.end() && d < b) std::iter_swap(d, b);
  }
  return g;
}

int ElfConverter::get_seg_group_index(segment *seg) {
  std::string gname;
  if (get_group_name_for_seg_name(opt, seg->name, gname) != 0) return 0;
  return add_seg_to_group(seg, gname)->grpdef_index;
}

segment *ElfConverter::add_segment(std::string_view name, std::string_view elfname, const Elf32_Shdr *sec, std::uint32_t size,
                     std::vector<std::uint8_t> owned, std::span<const std::uint8_t> contents, int name_index,
                     int class_index, int segdef_index) {
  auto s = std::make_unique<segment>();
  s->name = std::string(name);
  s->elfname = std::string(elfname);
  s->elfsec = sec;
  s->size = size;
  s->owned = std::move(owned);
  s->data = s->owned.empty() ? contents : std::span<const std::uint8_t>(s->owned);
  s->name_index = name_index;
  s->class_index = class_index;
  s->segdef_index = segdef_index;
  segment *p = s.get();
  elfmod.segments.push_back(std::move(s));
  p->group_index = get_seg_group_index(p);
  return p;
}

namespace {

std::string_view stab_key(std::string_view s) {
  std::size_t c = s.find(':');
  return c == std::string_view::npos ? s : s.substr(0, c);
}

}  // namespace

// First stab entry, in file order, whose string is the name followed by its
// end or a ':'.  Indexed by the part of each string before its first ':'.
void ElfConverter::index_stabs() {
  const StabTable &st = conv.stabs;
  for (std::uint32_t i = 0; i < st.sym_count; i++) elfmod.stab_by_name.try_emplace(stab_key(st.name(i)), i);
}

std::int64_t ElfConverter::find_nlist_for_sym(std::string_view name) {
  const StabTable &st = conv.stabs;
  if (!elfmod.stab_section) return -1;
  if (name.find(':') == std::string_view::npos) {
    const std::uint32_t *i = elfmod.stab_by_name.find(name);
    return i ? *i : -1;
  }
  // A name with a ':' of its own cannot use the index.
  for (std::uint32_t i = 0; i < st.sym_count; i++) {
    std::string_view s = st.name(i);
    if (s.size() >= name.size() && s.compare(0, name.size(), name) == 0 &&
        (s.size() == name.size() || s[name.size()] == ':'))
      return i;
  }
  return -1;
}

void ElfConverter::build_debug_lookups() {
  if (elfmod.debug_lookups_built) return;
  elfmod.debug_lookups_built = true;
  std::uint32_t n = conv.stabs.sym_count;
  elfmod.sym_by_nlist.assign(n, 0);
  std::size_t with_entry = 0;
  for (const symbol &s : elfmod.symbols) with_entry += s.nlist >= 0;
  elfmod.nlist_by_symbol_name.reserve(with_entry);
  for (std::size_t k = 0; k < elfmod.symbols.size(); k++) {
    const symbol *s = &elfmod.symbols[k];
    if (s->nlist >= 0 && static_cast<std::uint32_t>(s->nlist) < n) {
      elfmod.nlist_by_symbol_name.try_emplace(s->name, s->nlist);
      auto &slot = elfmod.sym_by_nlist[static_cast<std::size_t>(s->nlist)];
      if (!slot) slot = static_cast<std::uint32_t>(k + 1);
    }
  }
}

symbol *ElfConverter::function_named(std::string_view name) {
  if (!elfmod.functions_indexed) {
    elfmod.functions_indexed = true;
    for (symbol &s : elfmod.symbols)
      if (s.type == SYMT_FUNC && s.seg) elfmod.function_by_name.try_emplace(s.name, &s);
  }
  symbol *const *f = elfmod.function_by_name.find(name);
  return f ? *f : nullptr;
}

std::int64_t ElfConverter::find_symbol_elf(std::string_view name) {
  build_debug_lookups();
  const std::int64_t *nl = elfmod.nlist_by_symbol_name.find(name);
  return nl ? *nl : -1;
}

symbol *ElfConverter::find_sym_for_nlist(std::int64_t nl) {
  build_debug_lookups();
  const StabTable &st = conv.stabs;
  if (nl < 0 || nl >= st.sym_count) return nullptr;
  if (std::uint32_t k = elfmod.sym_by_nlist[static_cast<std::size_t>(nl)]) return &elfmod.symbols[k - 1];
  // A function whose symbol took an earlier entry of the same name as its
  // own (a parameter "b:p1" before the function "b:F1") is still the
  // symbol of its N_FUN entry; without it the function would lose its
  // address and its lines.
  if (st.n_type(static_cast<std::uint32_t>(nl)) != N_FUN) return nullptr;
  std::string_view str = st.name(static_cast<std::uint32_t>(nl));
  std::size_t colon = str.find(':');
  if (colon == std::string_view::npos || colon == 0) return nullptr;
  return function_named(str.substr(0, colon));
}

void ElfConverter::set_hll_type_elf(std::int64_t index, int hll_type) {
  if (symbol *s = find_sym_for_nlist(index)) s->hll_type = hll_type;
}

symbol *ElfConverter::find_sym_for_stab_value(std::int64_t nl) {
  if (nl < 0 || nl >= conv.stabs.sym_count) return nullptr;
  // The relocation of the entry's value field, offset 8 of the entry.
  auto offset = static_cast<std::uint32_t>(nl * 12 + 8);
  const auto &rels = elfmod.stab_relocations;
  auto it = std::lower_bound(rels.begin(), rels.end(), offset,
                             [](const ElfModule::StabRelocation &r, std::uint32_t off) { return r.offset < off; });
  return it != rels.end() && it->offset == offset ? it->sym : nullptr;
}

bool ElfConverter::elf_sst_folds_value(const symbol &s) {
  if (s.is_bss) return false;
  if (s.type == SYMT_FUNC) return true;
  return s.nlist >= 0 && conv.stabs.n_type(static_cast<std::uint32_t>(s.nlist)) != N_STSYM;
}

std::uint32_t ElfDebugSource::number_of(const segment *seg) {
  const auto &segments = elf_.elfmod.segments;
  if (numbers_.empty())
    for (std::size_t i = 0; i < segments.size(); i++) numbers_.emplace(segments[i].get(), static_cast<std::uint32_t>(i));
  auto it = numbers_.find(seg);
  return it != numbers_.end() ? it->second : static_cast<std::uint32_t>(segments.size());
}

symbol *ElfDebugSource::function_at(std::int32_t section, std::uint32_t offset) {
  auto key = [](std::uint32_t sec, std::uint32_t off) { return std::uint64_t{sec} << 32 | off; };
  if (!functions_made_) {
    functions_made_ = true;
    for (symbol &s : elf_.elfmod.symbols)
      if (s.type == SYMT_FUNC && elf_ordinary_index(s.shndx))
        functions_.push_back({key(s.shndx, s.value), &s});
    // Of several symbols at one place the first global one, or else the
    // first: a stable sort keeps them in symbol table order.  (An
    // assembler lists a section's functions in address order as a rule.)
    auto before = [](const FunctionAt &a, const FunctionAt &b) { return a.key < b.key; };
    if (!std::is_sorted(functions_.begin(), functions_.end(), before))
      std::stable_sort(functions_.begin(), functions_.end(), before);
    std::size_t out = 0;
    for (std::size_t i = 0; i < functions_.size();) {
      std::size_t j = i, pick = i;
      for (; j < functions_.size() && functions_[j].key == functions_[i].key; j++)
        if (functions_[pick].sym->bind == SYMB_LOCAL && functions_[j].sym->bind != SYMB_LOCAL) pick = j;
      functions_[out++] = functions_[pick];
      i = j;
    }
    functions_.resize(out);
  }
  if (section < 0) return nullptr;
  const std::uint64_t want = key(static_cast<std::uint32_t>(section), offset);
  // Procedures are asked for in address order as a rule, or in the
  // reverse order (gcc lists a unit's functions from the last): the
  // neighbours of the last one found are looked at before a search.
  const std::size_t n = functions_.size();
  if (last_function_ + 1 < n && functions_[last_function_ + 1].key == want) return functions_[++last_function_].sym;
  if (last_function_ > 0 && last_function_ <= n && functions_[last_function_ - 1].key == want)
    return functions_[--last_function_].sym;
  auto it = std::lower_bound(functions_.begin(), functions_.end(), want,
                             [](const FunctionAt &f, std::uint64_t k) { return f.key < k; });
  if (it == functions_.end() || it->key != want) return nullptr;
  last_function_ = static_cast<std::size_t>(it - functions_.begin());
  return it->sym;
}

std::uint32_t ElfConverter::elf_sst_field_for_symbol(const symbol &s) {
  // A common or BSS global is reached through its external index; a local
  // BSS variable has none and is reached at its offset in its section.
  if (s.is_bss) return s.bind == SYMB_LOCAL ? s.org_value : 0;
  return elf_sst_folds_value(s) ? 0 : s.value;
}

namespace {

// Constructor and destructor lists: the startup code walks each as one
// array, so a list with a priority (.init_array.00101) goes into the same
// segment as the list without.
bool is_pointer_list(std::uint32_t sh_type) {
  return sh_type == SHT_INIT_ARRAY || sh_type == SHT_FINI_ARRAY || sh_type == SHT_PREINIT_ARRAY;
}

std::string_view pointer_list_name(std::uint32_t sh_type) {
  if (sh_type == SHT_INIT_ARRAY) return ".init_array";
  if (sh_type == SHT_FINI_ARRAY) return ".fini_array";
  return ".preinit_array";
}

std::string segment_name_for_section(std::string_view secname, std::uint32_t sh_type) {
  if (secname == ".text") return "TEXT32";
  if (secname == ".data") return "DATA32";
  if (secname == ".bss") return "BSS32";
  if (secname == ".rodata") return "CONST32_RO";
  std::string n(is_pointer_list(sh_type) ? pointer_list_name(sh_type) : secname);
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
}

}  // namespace

void ElfConverter::section_step(const elf_enum_sections_info &info, bool &have_symtab) {
  const Elf32_Shdr &sec = *info.sec;
  if (sec.sh_type == SHT_SYMTAB) have_symtab = true;
  if (sec.sh_type != SHT_NOBITS &&
      std::uint64_t{sec.sh_offset} + sec.sh_size > elfmod.image->image().size())
    elfmod.image->truncated_section(info.index);
  if (info.secname == ".rel.stab") elfmod.stab_rsection = &sec;
  std::uint32_t low = sec.sh_type & 0xFF;
  if (low != SHT_PROGBITS && low != SHT_NOBITS && !is_pointer_list(sec.sh_type)) return;
  if (sec.sh_flags & SHF_ALLOC) {
    std::string name;
    get_seg_name_for_seg_name(opt, segment_name_for_section(info.secname, sec.sh_type), name);
    int name_index = conv.find_lname(name);
    // Uninitialised sections carry no bytes (real .bss never does, and a
    // hostile size must not reach past the image).
    std::span<const std::uint8_t> contents;
    if (sec.sh_size != 0 && sec.sh_type != SHT_NOBITS) contents = elfmod.image->contents(info.index).bytes();
    bool nobits = sec.sh_type == SHT_NOBITS;
    std::string cls;
    if (sec.sh_flags & SHF_EXECINSTR)
      cls = "CODE";
    else if ((sec.sh_flags & SHF_WRITE) && nobits)
      cls = "BSS";
    else if ((sec.sh_flags & SHF_WRITE) && info.secname == ".data")
      cls = "DATA";
    else if (sec.sh_flags & SHF_WRITE)
      cls = name;
    else
      cls = "CONST";
    int class_index = conv.find_lname(cls);
    segment *s = add_segment(name, info.secname, &sec, sec.sh_size, {}, contents, name_index, class_index, 0);
    s->elf_index = info.index;
    if (sec.sh_flags & SHF_EXECINSTR)
      s->is_code = 1;
    else if ((sec.sh_flags & SHF_WRITE) && nobits)
      s->is_bss = 1;
    elfmod.seg_by_section[info.index] = s;
  } else if (info.secname == ".stab" && !elfmod.ignore_stabs) {
    stabsection st;
    st.elfsec = &sec;
    st.elf_index = info.index;
    st.size = sec.sh_size;
    st.name = info.secname;
    elfmod.stab_section = st;
    if (sec.sh_type == SHT_NOBITS) error("Truncated: section `.stab' has no contents in the file (SHT_NOBITS)");
    if (sec.sh_link >= elfmod.image->num_sections() || sec.sh_link == 0)
      error("Bad string table index %u for .stab", sec.sh_link);
    conv.stabs.entries = View(elfmod.image->contents(info.index).bytes(), "Truncated");
    conv.stabs.sym_count = sec.sh_size / 12;
    conv.stabs.strings = View(elfmod.image->contents(sec.sh_link).bytes(), "Bad stab string offset");
  }
}

namespace {

bool is_bss_candidate(const symbol &s) {
  return s.type != SYMT_SECTION && s.type != SYMT_FILE;
}

}  // namespace

void ElfConverter::symbol_step(const elf_enum_symbols_info &info) {
  // Reserved for every entry before the walk: the symbols stay where they
  // are, and the model holds pointers to them.
  if (elfmod.symbols.size() == elfmod.symbols.capacity()) error("Internal error: symbol table grew while read");
  const elf32_sym &sym = info.sym;
  const std::string_view name = info.symname;
  const auto type = static_cast<std::uint8_t>(sym.st_info & 0x0F);
  auto bind = static_cast<std::uint8_t>(sym.st_info >> 4);
  const bool bss_candidate = type != SYMT_SECTION && type != SYMT_FILE;
  // A definition in a COMDAT group (inline functions, templates, inline
  // variables) may be made by every module that uses it: it becomes weak,
  // so that the linker keeps one and every reference goes to it.
  if (!elfmod.in_comdat.empty() && info.sec_ref && sym.st_shndx < elfmod.in_comdat.size() &&
      elfmod.in_comdat[sym.st_shndx] && (bind == SYMB_GLOBAL || bind == SYMB_GNU_UNIQUE) && bss_candidate)
    bind = SYMB_WEAK;
  segment *seg = nullptr;
  if (info.sec_ref) {
    seg = get_segment_for_sec(sym.st_shndx);
  } else if (sym.st_shndx != 0 && bss_candidate && bind != SYMB_LOCAL && !name.empty()) {
    // Common and absolute symbols live in the first BSS segment.
    seg = elfmod.first_bss;
  }
  // Made in its place in one step, in the order of its fields: made empty
  // (a block clear) and then filled, it was read back before the stores
  // were done.
  const auto nlist = static_cast<std::int32_t>(find_nlist_for_sym(name));
  const auto far16 = static_cast<std::uint8_t>(name.substr(0, 4) == "_16_");
#if __cpp_aggregate_paren_init >= 201902L
  elfmod.symbols.emplace_back(name, info.sec_ref, seg, nlist, sym.st_shndx, info.sec_index, /* symdef_index */ 0,
                              /* length */ sym.st_size, /* value */ sym.st_value, /* org_value */ sym.st_value,
                              info.index, /* hll_type */ 0, type, bind, /* is_bss */ std::uint8_t{0}, far16);
#else
  // (Without aggregates made from parentheses: made empty, then filled.)
  symbol &s = elfmod.symbols.emplace_back();
  s.name = name;
  s.sec_ref = info.sec_ref;
  s.seg = seg;
  s.nlist = nlist;
  s.shndx = sym.st_shndx;
  s.sec = info.sec_index;
  s.length = sym.st_size;
  s.value = s.org_value = sym.st_value;
  s.index = info.index;
  s.type = type;
  s.bind = bind;
  s.far16 = far16;
#endif
  ElfModule::SymbolTableEntries &t = elfmod.sym_by_table[info.sec_index];
  if (t.count == 0) t.first = elfmod.symbols.size() - 1;
  t.count = info.index;
}

// The first relocation of a segment that has no OMF form, and how many
// there are: the object is refused with one message that names it.
struct ElfConverter::Unconvertible {
  std::uint32_t count = 0;
  relocation first;
};

// What a relocation names, for messages: the symbol, or for a section
// symbol the section.
std::string ElfConverter::relocation_target_name(const relocation &r) {
  if (!r.sym) return "no symbol";
  if (r.sym->type == SYMT_SECTION && r.sym->shndx < elfmod.image->num_sections())
    return std::string(elfmod.image->section_name(r.sym->shndx));
  return std::string(r.sym->name);
}

relocation ElfConverter::relocation_of(const elf_enum_relocations_info &info) {
  return decode_relocation(get_segment_for_sec(info.sec_ref_index), info.has_sym ? info.symtab_index : 0,
                           info.rel.r_offset, info.rel.r_info);
}

// Every relocation is checked while the model is built, so that an object
// with one that has no OMF form is refused before anything is written;
// those of the stabs are kept for the lookup by entry.  The rest are read
// again where they lie when their segment is written.
void ElfConverter::check_relocation(const elf_enum_relocations_info &info, Unconvertible &bad) {
  const std::uint32_t type = info.rel.r_info & 0xFF;
  if (info.sec == elfmod.stab_rsection) {
    const relocation r = relocation_of(info);
    elfmod.stab_relocations.push_back({r.offset, r.sym});
    // (A `.stab' that is also code or data is a segment as well: its
    // relocations are judged below like any segment's.)
  }
  if (relocation_kinds[type] == 0 && type != RELT_386_NONE && get_segment_for_sec(info.sec_ref_index)) [[unlikely]] {
    if (bad.count++ == 0) bad.first = relocation_of(info);
  }
}

namespace {

// R_386_TLS_TPOFF (14) to R_386_TLS_LDM (19), R_386_TLS_GD_32 (24) to
// R_386_TLS_TPOFF32 (37), R_386_TLS_GOTDESC (39) to R_386_TLS_DESC (41).
bool is_tls_relocation(std::uint32_t type) {
  return (type >= 14 && type <= 19) || (type >= 24 && type <= 37) || (type >= 39 && type <= 41);
}

}  // namespace

[[noreturn]] void ElfConverter::refuse_relocations(const Unconvertible &bad) {
  char buf[16];
  std::string more;
  if (bad.count > 1) more = format(" (and %u more that cannot be converted)", bad.count - 1);
  const relocation &r = bad.first;
  const char *hint = is_tls_relocation(r.type)
                         ? "thread-local variables have no OMF form; compile with -fno-pic -fno-pie and "
                           "without __thread or thread_local"
                         : "compile with -fno-pic -fno-pie";
  error("%s: relocation %s at offset 0x%x of section `%s' against `%s' cannot be converted%s; %s",
        conv.error_fname.c_str(), relocation_type_name(r.type, buf), r.offset, r.seg->elfname.c_str(),
        relocation_target_name(r).c_str(), more.c_str(), hint);
}

// Marks the sections that belong to COMDAT groups; the marks stay empty in
// a module without such groups.
void ElfConverter::find_comdat_sections(const ElfImage &img) {
  for (std::uint32_t i = 1; i < img.num_sections(); i++) {
    const Elf32_Shdr &sh = img.section(i);
    if (sh.sh_type != SHT_GROUP) continue;
    View g = img.contents(i);
    if (g.size() < 4 || g.size() % 4 != 0)
      error("%s: malformed group section `%s'", conv.error_fname.c_str(), std::string(img.section_name(i)).c_str());
    if (!(g.u32(0) & GRP_COMDAT)) continue;
    if (elfmod.in_comdat.empty()) elfmod.in_comdat.assign(img.num_sections(), 0);
    for (std::uint64_t o = 4; o < g.size(); o += 4) {
      std::uint32_t member = g.u32(o);
      if (member == 0 || member >= img.num_sections())
        error("%s: bad section index %u in group section `%s'", conv.error_fname.c_str(), member,
              std::string(img.section_name(i)).c_str());
      elfmod.in_comdat[member] = 1;
    }
  }
}

namespace {

bool has_relocation_entries(const ElfImage &img) {
  for (std::uint32_t i = 1; i < img.num_sections(); i++) {
    const Elf32_Shdr &sh = img.section(i);
    if ((sh.sh_type == SHT_REL || sh.sh_type == SHT_RELA) && sh.sh_size != 0) return true;
  }
  return false;
}

}  // namespace

// Local statics (counter.0) are matched with their N_STSYM entries in order.
void ElfConverter::match_local_static(symbol &s, std::uint32_t &scan) {
  if (s.nlist >= 0 || s.bind != SYMB_LOCAL) return;
  std::size_t dot = s.name.find('.');
  if (dot == std::string_view::npos || dot + 1 >= s.name.size() ||
      !std::isdigit(static_cast<unsigned char>(s.name[dot + 1])))
    return;
  std::string_view prefix = s.name.substr(0, dot);
  const StabTable &st = conv.stabs;
  for (std::uint32_t i = scan; i < st.sym_count; i++) {
    if (st.n_type(i) != N_STSYM) continue;
    std::string_view str = st.name(i);
    std::size_t c = str.find(':');
    if (c == std::string_view::npos) continue;
    if (str.substr(c, 3) == ":S(") continue;
    if (str.substr(0, prefix.size()) != prefix) continue;
    s.nlist = i;
    scan = i;  // a later match starts just after this entry
    scan++;
    return;
  }
}

void ElfConverter::parse_elf() {
  const ElfImage &img = *elfmod.image;
  elfmod.seg_by_section.assign(img.num_sections(), nullptr);
  elfmod.sym_by_table.assign(img.num_sections(), {});

  bool have_symtab = false;
  elf_enum_sections(img, [&](const elf_enum_sections_info &info) {
    section_step(info, have_symtab);
    return 0;
  });
  // A member without symbols (Debian's static libraries hold some) is a
  // module of bare segments; with relocations there is nothing they could
  // name.
  if (!have_symtab && has_relocation_entries(img))
    error("%s: object has relocations but no symbol table (was it stripped?); it cannot be converted",
          conv.error_fname.c_str());
  if (elfmod.stab_section) index_stabs();
  find_comdat_sections(img);

  // As many as the walk can give: a table that runs past the end of the
  // file ends the walk at its first entry outside, so a header's word
  // reserves no more than the file holds.
  std::size_t total_symbols = 0;
  for (std::uint32_t t = 1; t < img.num_sections(); t++) {
    const Elf32_Shdr &sh = img.section(t);
    if (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) continue;
    const std::size_t size = img.image().size();
    const std::size_t fit = sh.sh_offset < size ? (size - sh.sh_offset) / ELF32_SYM_SIZE : 0;
    const std::size_t entries = std::min<std::size_t>(img.symbol_count(t), fit);
    if (entries > 1) total_symbols += entries - 1;
  }
  elfmod.symbols.reserve(total_symbols);
  for (auto &seg : elfmod.segments)
    if (seg->is_bss) {
      elfmod.first_bss = seg.get();
      break;
    }
  elf_enum_symbols(img, [this](const elf_enum_symbols_info &info) {
    symbol_step(info);
    return 0;
  });
  // Only the symbols look stab names up; the index goes before the big tables come.
  elfmod.stab_by_name = {};
  // Only the relocations of segments and of the stabs being converted are
  // used: those of the DWARF sections the DWARF reader takes itself, and
  // the rest patch sections that become nothing.
  std::vector<bool> wanted(img.num_sections(), false);
  for (std::uint32_t i = 1; i < img.num_sections(); i++)
    wanted[i] = get_segment_for_sec(i) != nullptr ||
                (elfmod.do_debuginfo && elfmod.stab_section && elfmod.stab_section->elf_index == i);
  elfmod.rel_section_of.assign(img.num_sections(), 0);
  for (std::uint32_t i = 1; i < img.num_sections(); i++) {
    const Elf32_Shdr &sh = img.section(i);
    if (sh.sh_type != SHT_REL && sh.sh_type != SHT_RELA) continue;
    const std::uint32_t entries = sh.sh_size / (sh.sh_type == SHT_RELA ? ELF32_RELA_SIZE : ELF32_REL_SIZE);
    if (entries != 0) elfmod.has_relocations = true;
    if (entries == 0 || sh.sh_info >= img.num_sections() || !get_segment_for_sec(sh.sh_info)) continue;
    std::uint32_t &table = elfmod.rel_section_of[sh.sh_info];
    table = table == 0 ? i : SEVERAL_TABLES;
  }
  Unconvertible bad;
  elf_enum_relocations(
      img,
      [this, &bad](const elf_enum_relocations_info &info) {
        check_relocation(info, bad);
        return 0;
      },
      &wanted);
  if (bad.count) refuse_relocations(bad);
  // Of several at one offset, the first in the table comes first.
  std::stable_sort(elfmod.stab_relocations.begin(), elfmod.stab_relocations.end(),
                   [](const ElfModule::StabRelocation &a, const ElfModule::StabRelocation &b) {
                     return a.offset < b.offset;
                   });

  // BSS layout.  A symbol defined in a BSS section keeps its own offset:
  // code reaches local statics of the same section through the section
  // symbol at their real offsets, and a second placement of the globals
  // could overlap them.  Common symbols have no storage in the section;
  // they are numbered on from its end so that their offsets never alias
  // real storage.
  std::uint32_t bss_offset = 0;
  for (auto &seg : elfmod.segments)
    if (seg->is_bss) {
      bss_offset = seg->size;
      break;
    }
  std::uint32_t static_scan = 0;
  for (symbol &s : elfmod.symbols) {
    if (s.seg && s.seg->is_bss && is_bss_candidate(s) && !s.sec_ref) {
      s.value = bss_offset;
      bss_offset += s.length;
    }
    match_local_static(s, static_scan);
    if (is_bss_candidate(s))
      s.is_bss = (s.seg && s.seg->is_bss) || (!s.seg && s.shndx != 0 && !s.sec_ref);
  }
  for (auto &seg : elfmod.segments) seg->rel_addr = 0;
}

}  // namespace tarvok
