// The model of one ELF module: output segments with their groups, converted
// symbols, relocations sorted by offset, and the stab entries.
#pragma once

#include <cstdint>
#include <array>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <unordered_set>
#include <vector>

#include "debug/hll.h"
#include "debug/module.h"
#include "dwarf/dwarf.h"
#include "dwarf/dwarfframe.h"
#include "omf/module.h"
#include "omf/weakname.h"
#include "elf/elf.h"
#include "elf/elflines.h"
#include "omf/omf.h"
#include "support/bigalloc.h"
#include "support/namemap.h"

namespace tarvok {

struct group;
struct symbol;

struct segment {
  std::string name;
  std::string elfname;
  const Elf32_Shdr *elfsec = nullptr;
  std::uint32_t elf_index = 0;
  std::uint32_t size = 0;
  int name_index = 0;
  int class_index = 0;
  int segdef_index = 0;
  int group_index = 0;
  int omf_attr = 0;
  // Its bytes: a section's contents in the image (fields are folded in
  // the data records, never here), or `owned` for a segment made here.
  std::span<const std::uint8_t> data;   // empty for size 0
  std::vector<std::uint8_t> owned;
  std::vector<std::uint32_t> boundary;  // debug segments: record start offsets
  group *grp = nullptr;
  std::uint32_t rel_addr = 0;
  int is_code = 0;
  int is_bss = 0;
  int contains_line_dbg_info = 0;
};

struct group {
  std::string name;
  int name_index = 0;
  int grpdef_index = 0;
  std::vector<segment *> segments;
};

// Packed: one record per ELF symbol, and objects have tens of thousands.
struct symbol {
  std::string_view name;
  const Elf32_Shdr *sec_ref = nullptr;
  segment *seg = nullptr;
  std::int32_t nlist = -1;    // index of its stab entry, -1 for none
  std::uint16_t shndx = 0;    // the entry's section index (its value and size are `value` and `length`)
  std::uint32_t sec = 0;      // the symbol table's section index
  int symdef_index = 0;
  std::uint32_t length = 0;
  std::uint32_t value = 0;
  std::uint32_t org_value = 0;
  std::uint32_t index = 0;
  int hll_type = 0;
  std::uint8_t type = 0;
  std::uint8_t bind = 0;
  std::uint8_t is_bss = 0;
  std::uint8_t far16 = 0;
};

struct hll_relocation_info;

// Laid out largest field first: a module may have hundreds of thousands.
// The entry itself is not kept: its offset, type and symbol are, and the
// explicit addend of a RELA entry is never used.
struct relocation {
  segment *seg = nullptr;
  symbol *sym = nullptr;
  const hll_relocation_info *hr = nullptr;  // a field of $$SYMBOLS
  std::uint32_t offset = 0;
  std::uint8_t length = 0;  // bytes of the field: 1, 2 or 4 ($$SYMBOLS: 2 or 4); 0 for R_386_NONE
  std::uint8_t type = 0;
  std::uint8_t pcrel = 0;  // the field counts from its own position
};

// The relocations of a section whose tables are not in offset order,
// gathered to be sorted (see write_section_seg); megabytes on a large one.
using RelocationTable = std::vector<relocation, BigAllocator<relocation>>;
inline constexpr std::uint32_t SEVERAL_TABLES = ~std::uint32_t{0};

struct stabsection {
  const Elf32_Shdr *elfsec = nullptr;
  std::uint32_t elf_index = 0;
  std::uint32_t size = 0;
  std::string_view name;
};


// Per-module state of the ELF front end.
struct ElfModule {
  std::unique_ptr<ElfImage> image;
  std::vector<std::unique_ptr<segment>> segments;
  std::vector<std::unique_ptr<group>> groups;
  std::vector<symbol, BigAllocator<symbol>> symbols;  // reserved for every entry: pointers to them stay valid
  // The relocations are read where they lie, in the image: for each
  // section that becomes a segment, its relocation section (0: none,
  // SEVERAL_TABLES: more than one).
  std::vector<std::uint32_t> rel_section_of;
  // Those of .stab, by offset, for the lookup by stab entry.
  struct StabRelocation {
    std::uint32_t offset;
    symbol *sym;
  };
  std::vector<StabRelocation> stab_relocations;
  // While the segments are written: by symbol, what a relocation against
  // it folds into its field and the target of its fixup.
  struct FixupTarget {
    static constexpr std::uint32_t NO_EXTERNAL = ~std::uint32_t{0};
    std::uint32_t fold = 0;
    std::uint32_t datum = 0;  // NO_EXTERNAL: the symbol wants an external index it lacks
    std::uint8_t target = 0;  // TARGET_EXT, TARGET_SEG, or 0: a relocation against it is refused
    std::uint8_t far16 = 0;
  };
  std::vector<FixupTarget> fixup_targets;
  std::optional<stabsection> stab_section;
  const Elf32_Shdr *stab_rsection = nullptr;
  int flat_index = 0;
  int dgroup_index = 0;

  // Module conversion.
  omf_record_list omf_records;
  int do_debuginfo = 0;
  int text_index = 0, data_index = 0, bss_index = 0;
  int ovl_name = 0, text_seg_name = 0, data_seg_name = 0, bss_seg_name = 0, udat_seg_name = 0;
  int symbols_seg_name = 0, types_seg_name = 0, code_class_name = 0, data_class_name = 0;
  int bss_class_name = 0, debsym_class_name = 0, debtyp_class_name = 0;
  int flat_group_name = 0, dgroup_group_name = 0;

  // Indexes, so that no lookup scans a whole table.
  std::vector<segment *> seg_by_section;                 // by ELF section index
  // Each symbol table's entries 1, 2, ... are symbols[first], symbols[first + 1], ...:
  // the walk makes one symbol per entry, in order; `count` entries so far.
  struct SymbolTableEntries {
    std::size_t first = 0;
    std::uint32_t count = 0;
  };
  std::vector<SymbolTableEntries> sym_by_table;          // by ELF section index
  segment *first_bss = nullptr;                          // where common and absolute symbols live
  NameMap<std::uint32_t> stab_by_name;  // name before ':' -> first entry
  std::unordered_map<std::string, group *> group_by_name;
  std::vector<std::uint8_t> in_comdat;                   // by ELF section index
  std::unordered_set<std::string> long_names_warned;    // names shortened to 255

  // Lookups of the debug converter's callbacks, built on first use (the
  // stab entries of the symbols are final once the model is built).
  bool debug_lookups_built = false;
  NameMap<std::int64_t> nlist_by_symbol_name;  // first symbol with an entry
  std::vector<std::uint32_t> sym_by_nlist;  // first symbol of each entry: its place in `symbols` + 1, or 0
  bool functions_indexed = false;
  NameMap<symbol *> function_by_name;          // first defined function

  // DWARF, read when the module has no stabs: the reader's input, then the
  // statement rows of its line tables and the files they name, and the
  // name and directory of its first compile unit.
  bool dwarf_lines = false;
  bool ignore_stabs = false;  // DWARF chosen over the module's stabs
  bool has_relocations = false;  // any relocation table has an entry, used or not
  bool dwarf_split_warned = false;
  DwarfInput dwarf_input;
  DebugBudget dwarf_budget;  // what the module's DWARF may take from the memory
  std::unique_ptr<Dwarf> dwarf;
  std::vector<std::vector<std::uint8_t>> dwarf_inflated;  // compressed sections, inflated
  // The symbols without a section (common, undefined) that debug fields
  // are relocated against, as (symbol table, entry): the DWARF names the
  // n-th as dwarf_symbol_ref(n).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dwarf_symbol_refs;
  // The call frame information, read when the DWARF converter first asks
  // where a frame's CFA is.
  std::unique_ptr<CallFrameInfo> call_frames;
  bool call_frames_read = false;
  // The type units' .debug_info sections and where each starts in the
  // joined .debug_info.
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> dwarf_info_parts;  // start, size
  // The statement rows of the DWARF line tables, kept as the line entries
  // they become (each in the table it is read into, so that the rows are
  // never held twice): until then an entry's file is an index into
  // dwarf_files, its line the row's, and its segment not yet known; the
  // rows come in runs of one section, each run's first row and section
  // in dwarf_row_sections.
  line_entries dwarf_rows;
  std::vector<std::pair<std::uint32_t, std::int32_t>> dwarf_row_sections;
  std::vector<std::string> dwarf_files;
  std::string dwarf_unit_name, dwarf_comp_dir;
};

// By type, the bytes of the field that a converted relocation patches,
// plus 8 for a field that counts from its own position: R_386_32 4,
// R_386_PC32 and R_386_PLT32 (in a static link the PLT entry is the
// function itself) 4 + 8, R_386_16 2, R_386_PC16 2 + 8, R_386_8 1, R_386_PC8
// 1 + 8; 0 for every type that is not converted.
inline constexpr std::array<std::uint8_t, 256> relocation_kinds = [] {
  std::array<std::uint8_t, 256> k{};
  k[RELT_386_32] = 4;
  k[RELT_386_PC32] = k[RELT_386_PLT32] = 4 + 8;
  k[RELT_386_16] = 2;
  k[RELT_386_PC16] = 2 + 8;
  k[RELT_386_8] = 1;
  k[RELT_386_PC8] = 1 + 8;
  return k;
}();
inline unsigned relocation_field_size(std::uint32_t type) { return type < 256 ? relocation_kinds[type] & 7 : 0; }
// Whether the field counts from its own position (R_386_PC32 and the like).
inline bool relocation_is_pcrel(std::uint32_t type) {
  return type == RELT_386_PC32 || type == RELT_386_PLT32 || type == RELT_386_PC16 || type == RELT_386_PC8;
}

// The conversion of one ELF module, made for the module and destroyed
// after it.
class ElfConverter {
 public:
  ElfConverter(RunContext &run, const ModuleOutput &out);
  ElfConverter(const ElfConverter &) = delete;
  ElfConverter &operator=(const ElfConverter &) = delete;

  // Converts the image into one OMF module.
  void convert(View image);

  const Options &opt;
  Diag &diag;
  Clock &clock;
  WeakNames weak;
  ModuleConversion conv;
  ElfModule elfmod;

  std::string weak_process_name(std::string_view org_name) { return weak.process_name(org_name, conv.mod_name); }

  struct Unconvertible;
  struct extdefstruct;
  struct pubdefstruct;

  void elf_to_omf();
  // DWARF (elfdwarf.cpp): false when the module has none to convert.
  bool find_dwarf();
  void read_dwarf_relocations();
  const CallFrameInfo *call_frames();
  std::vector<DwarfReloc> frame_relocations(std::uint32_t index);
  View inflate_section(std::uint32_t index, bool gnu);
  void read_dwarf_lines(const Dwarf &dw);
  // A debug section of the object: what it holds, its index, and whether
  // it is compressed in the GNU form (.zdebug_*).
  struct DebugSection {
    DwarfSect kind;
    std::uint32_t index;
    bool gnu;
  };
  void join_type_units(const std::vector<DebugSection> &sections);
  void take_budget(const char *section, std::uint64_t n);
  void dwarf_module_name();
  void write_dwarf_linnum();
  group *find_group(std::string_view name);
  void add_std_groups();
  group *add_seg_to_group(segment *seg, std::string_view gname);
  int get_seg_group_index(segment *seg);
  segment *add_segment(std::string_view name, std::string_view elfname, const Elf32_Shdr *sec, std::uint32_t size, std::vector<std::uint8_t> owned, std::span<const std::uint8_t> contents, int name_index, int class_index, int segdef_index);
  segment *get_segment_for_sec(std::uint32_t section_index) {
    return section_index < elfmod.seg_by_section.size() ? elfmod.seg_by_section[section_index] : nullptr;
  }
  symbol *get_symbol_for_sym(std::uint32_t symtab, std::uint32_t entry) {
    if (symtab >= elfmod.sym_by_table.size()) return nullptr;
    const ElfModule::SymbolTableEntries &t = elfmod.sym_by_table[symtab];
    return entry >= 1 && entry <= t.count ? &elfmod.symbols[t.first + entry - 1] : nullptr;
  }
  void index_stabs();
  std::int64_t find_nlist_for_sym(std::string_view name);
  void build_debug_lookups();
  symbol *function_named(std::string_view name);
  std::int64_t find_symbol_elf(std::string_view name);
  symbol *find_sym_for_nlist(std::int64_t nl);
  void set_hll_type_elf(std::int64_t index, int hll_type);
  symbol *find_sym_for_stab_value(std::int64_t nl);
  bool elf_sst_folds_value(const symbol &s);
  std::uint32_t elf_sst_field_for_symbol(const symbol &s);
  void section_step(const elf_enum_sections_info &info, bool &have_symtab);
  void symbol_step(const elf_enum_symbols_info &info);
  std::string relocation_target_name(const relocation &r);
  void check_relocation(const elf_enum_relocations_info &info, Unconvertible &bad);
  relocation relocation_of(const elf_enum_relocations_info &info);
  // A REL entry of `seg`'s section (symbol table `symtab`, 0 for none) as
  // the segment writer takes it.
  relocation decode_relocation(segment *seg, std::uint32_t symtab, std::uint32_t r_offset, std::uint32_t r_info) {
    relocation r;
    const std::uint32_t type = r_info & 0xFF;
    r.type = static_cast<std::uint8_t>(type);
    r.offset = r_offset;
    r.seg = seg;
    if ((r_info >> 8) != 0 && symtab) r.sym = get_symbol_for_sym(symtab, r_info >> 8);
    const std::uint8_t kind = relocation_kinds[type];
    r.length = kind & 7;
    r.pcrel = kind >> 3;
    return r;
  }
  [[noreturn]] void refuse_relocations(const Unconvertible &bad);
  void find_comdat_sections(const ElfImage &img);
  void match_local_static(symbol &s, std::uint32_t &scan);
  void parse_elf();
  omf_record *new_record(int type);
  std::string_view fit_name(std::string_view name, std::string &store);
  void put_long_name(omf_record *r, std::string_view name);
  void put_name(omf_record *r, std::string_view name);
  std::string_view put_sym_name(std::string_view name);
  bool ld_type_is(const char *name);
  void write_comment(std::uint8_t attr, std::uint8_t cls, const std::vector<std::uint8_t> &text);
  void write_theadr();
  void write_tis();
  void write_libs();
  void write_debug_style();
  void write_dbgpack();
  void write_idmdll();
  void write_lnames();
  void set_seg_attributes();
  void write_segdefs();
  void write_groups();
  void add_extdef(extdefstruct &ed, std::string_view name, int type_index);
  void write_extdef();
  void write_wkext();
  void write_comdef();
  void add_library_public(std::string_view name);
  void write_pubdef1(pubdefstruct &pd, const std::vector<symbol *> &syms);
  void write_aliases(const std::vector<symbol *> &syms);
  void write_pubdef();
  void write_pass2();
  void write_modend();
  void convert_debug_segments();
  void register_fixed_names();
  std::vector<const hll_relocation_info *> debug_fields_by_offset();
  bool build_debug_fixup(const relocation &r, std::uint32_t chunk_off, std::uint8_t *chunk, omf_fixupp &f);
  void fold_short_field(const segment &seg, unsigned type, std::uint32_t offset, const symbol &sym, std::uint32_t length,
                        std::uint8_t *field, std::uint32_t value, bool pcrel);
  using FixupTarget = ElfModule::FixupTarget;
  void make_fixup_targets();
  bool build_fixup(const segment &seg, const relocation &r, std::uint32_t chunk_off, std::uint8_t *chunk, omf_fixupp &f);
  struct TableRelocations;
  template <class Rels>
  void write_seg_impl(segment *segp, std::size_t count, Rels rels);
  // A segment of an ELF section with the relocations of its section.
  void write_section_seg(segment *seg);
  void write_segments();
  void write_linnum();
  void refuse_slim_lto();
};

// The ELF module's answers to the debug converter.  ELF symbols are found
// through their stab entries, never by name alone.
class ElfDebugSource final : public DebugSource {
 public:
  explicit ElfDebugSource(ElfConverter &elf) : elf_(elf) {}
  std::int64_t find_symbol(std::string_view name) override { return elf_.find_symbol_elf(name); }
  bool finds_by_name() const override { return false; }
  void set_hll_type(std::int64_t index, int hll_type) override { elf_.set_hll_type_elf(index, hll_type); }
  symbol *find_sym_for_nlist(std::int64_t nl) override { return elf_.find_sym_for_nlist(nl); }
  symbol *find_sym_for_stab_value(std::int64_t nl) override { return elf_.find_sym_for_stab_value(nl); }
  segment *segment_of(const symbol *s) override { return s->seg; }
  std::uint32_t value_of(const symbol *s) override { return s->value; }
  std::uint32_t length_of(const symbol *s) override { return s->length; }
  std::uint32_t address_field(const symbol *s) override { return elf_.elf_sst_field_for_symbol(*s); }
  std::span<const std::uint8_t> code_of(const segment *seg) override {
    return seg->data.first(std::min<std::size_t>(seg->size, seg->data.size()));
  }
  std::uint32_t number_of(const segment *seg) override;
  segment *segment_for_section(std::int32_t section) override {
    return section < 0 ? nullptr : elf_.get_segment_for_sec(static_cast<std::uint32_t>(section));
  }
  symbol *function_at(std::int32_t section, std::uint32_t offset) override;
  symbol *symbol_of_ref(std::int32_t section) override {
    if (!dwarf_is_symbol_ref(section)) return nullptr;
    const std::uint32_t n = dwarf_symbol_ref_number(section);
    const auto &refs = elf_.elfmod.dwarf_symbol_refs;
    return n < refs.size() ? elf_.get_symbol_for_sym(refs[n].first, refs[n].second) : nullptr;
  }
  std::string_view name_of(const symbol *s) override { return s->name; }
  void set_symbol_type(symbol *s, int hll_type) override { s->hll_type = hll_type; }

 private:
  ElfConverter &elf_;
  std::unordered_map<const segment *, std::uint32_t> numbers_;  // made at the first question
  // The function symbols by section and offset (sorted), made at the first
  // question.
  struct FunctionAt {
    std::uint64_t key;
    symbol *sym;
  };
  std::vector<FunctionAt> functions_;
  std::size_t last_function_ = 0;  // the last one found
  bool functions_made_ = false;
};

}  // namespace tarvok
