// DWARF debugging information of an ELF module: its sections and their
// relocations handed to the DWARF reader, the module name of its first
// compile unit, and its line-number rows as the module's line numbers.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "dwarf/dwarfdefs.h"
#include "elf/elflines.h"
#include "elf/elfmodel.h"
#include "support/diag.h"
#include "support/paths.h"

namespace tarvok {

namespace {

constexpr std::uint32_t SHF_GROUP = 0x200, SHF_COMPRESSED = 0x800;

constexpr std::uint32_t ELFCOMPRESS_ZLIB = 1;
// No debug section inflates to more than this, nor to more than zlib's
// best ratio allows: a header cannot make the converter allocate more.
constexpr std::uint64_t MAX_INFLATED = 1u << 30;
constexpr std::uint64_t ZLIB_MAX_RATIO = 1032;
// The compressed debug sections together inflate to at most this many
// times the object's size.  zlib packs debugging information 3 to 10
// times, and the objects of gcc -gz and clang -gz inflate to 0.8 to 3
// times their size (their code, symbols and relocations are not packed);
// 8 leaves room for a ratio of 10 on an object that is 80 % compressed
// sections.  More is no debugging information a compiler wrote.
constexpr std::uint64_t INFLATE_FACTOR = 8;
// The memory the module's DWARF may take in all: inflated sections, the
// reader's tables, the line rows, the types and symbols made from them
// (with the image and the module's records, a conversion then stays
// within 64 MB and 16 times the object).  Objects of g++ and clang++ take
// 3 to 9 times their size, or with -gz 10 to 38 times: uncompressed ones
// fit at any size, -gz ones up to 2 to 5 MB (past that, the types and
// symbols are what is left out first).
constexpr std::uint64_t BUDGET_BASE = std::uint64_t{56} << 20;
constexpr std::uint64_t BUDGET_FACTOR = 12;

// An entry of a REL table (the bytes of one, within the table).
struct RelEntry {
  std::uint32_t offset, type, sym;
};
RelEntry rel_entry(const std::uint8_t *e) {
  const std::uint32_t offset = load_le32(e), info = load_le32(e + 4);
  return {offset, info & 0xFF, info >> 8};
}

bool debug_section_kind(std::string_view name, DwarfSect &out) {
  for (std::size_t i = 0; i < DWARF_SECT_COUNT; i++)
    if (name == dwarf_sect_name(static_cast<DwarfSect>(i))) {
      out = static_cast<DwarfSect>(i);
      return true;
    }
  return false;
}

// What a compressed section's header claims: the inflated size and where
// the zlib stream starts (an ELF compression header, or the GNU form:
// "ZLIB" and the size in eight big-endian bytes).
struct Compressed {
  std::uint64_t size = 0, header = 0;
};

Compressed compression_header(const ElfImage &img, std::uint32_t index, bool gnu) {
  const View raw = img.contents(index);
  const std::string name(img.section_name(index));
  Compressed c;
  if (gnu) {
    if (raw.size() < 12 || std::memcmp(raw.data(), "ZLIB", 4) != 0)
      error("compressed section `%s' has no ZLIB header", name.c_str());
    for (int k = 4; k < 12; k++) c.size = c.size << 8 | raw.u8(static_cast<std::uint64_t>(k));
    c.header = 12;
  } else {
    if (raw.size() < 12) error("compressed section `%s' has no compression header", name.c_str());
    const std::uint32_t type = raw.u32(0);
    if (type != ELFCOMPRESS_ZLIB)
      error("section `%s' is compressed with a method other than zlib (%u); compile with -gz=zlib or -gz=none",
            name.c_str(), type);
    c.size = raw.u32(4);
    c.header = 12;
  }
  const std::uint64_t packed = raw.size() - c.header;
  if (c.size > MAX_INFLATED || c.size > packed * ZLIB_MAX_RATIO)
    error("compressed section `%s' claims %llu bytes, more than %llu compressed bytes can hold", name.c_str(),
          static_cast<unsigned long long>(c.size), static_cast<unsigned long long>(packed));
  return c;
}

// Inflates the section into `out`, which has room for the size claimed.
void inflate_into(const ElfImage &img, std::uint32_t index, const Compressed &c, std::uint8_t *out) {
  const View raw = img.contents(index);
  uLongf got = static_cast<uLongf>(c.size);
  const int rc = uncompress(out, &got, raw.data() + c.header, static_cast<uLong>(raw.size() - c.header));
  if (rc != Z_OK || got != c.size)
    error("compressed section `%s' does not inflate to its size", std::string(img.section_name(index)).c_str());
}

std::string backslashed(std::string_view s, std::size_t max) {
  std::string r(s.substr(0, max));
  convert_filename(r);
  return r;
}

}  // namespace

bool ElfConverter::find_dwarf() {
  const ElfImage &img = *elfmod.image;
  DwarfInput &in = elfmod.dwarf_input;
  in.drop_descriptive = true;  // the converter reads none of them
  std::uint32_t infos = 0;
  // Sections compressed by -gz (SHF_COMPRESSED) or by the older GNU form
  // (.zdebug_*), inflated below.
  std::vector<DebugSection> compressed, type_unit_sections;
  for (std::uint32_t i = 1; i < img.num_sections(); i++) {
    const Elf32_Shdr &sh = img.section(i);
    std::string_view name = img.section_name(i);
    const bool gnu = name.substr(0, 8) == ".zdebug_";
    DwarfSect kind;
    if (!debug_section_kind(gnu ? std::string(".debug_").append(name.substr(8)) : std::string(name), kind)) continue;
    // clang's type units come in .debug_info sections of their own, each
    // in a COMDAT group; the compile units' section is in none.  They are
    // read after the compile units, as if in the same section.
    if (kind == DwarfSect::info && (sh.sh_flags & SHF_GROUP)) {
      type_unit_sections.push_back({kind, i, gnu});
      continue;
    }
    if (kind == DwarfSect::info && infos++ != 0) continue;
    in[kind].bytes = img.contents(i);
    in[kind].index = static_cast<std::int32_t>(i);
    if (gnu || (sh.sh_flags & SHF_COMPRESSED)) compressed.push_back({kind, i, gnu});
  }
  if (in[DwarfSect::info].bytes.size() == 0) return false;
  const std::uint64_t object = img.image().size();
  elfmod.dwarf_budget = DebugBudget(BUDGET_BASE + BUDGET_FACTOR * object);
  in.budget = &elfmod.dwarf_budget;
  // Everything is read here, so that a fault in the DWARF or its
  // relocations costs the module its debugging information, with one
  // warning, and nothing else.
  try {
    // What the compressed sections inflate to together is known from their
    // headers: checked before any of them is inflated.
    std::uint64_t inflated = 0;
    for (const auto *list : {&compressed, &type_unit_sections})
      for (const DebugSection &c : *list) {
        if (!c.gnu && !(img.section(c.index).sh_flags & SHF_COMPRESSED)) continue;
        inflated += compression_header(img, c.index, c.gnu).size;
        if (inflated > INFLATE_FACTOR * object)
          error("compressed section `%s' inflates to %llu bytes: the debug sections would inflate to more than %llu "
                "times the object's size (%llu bytes)",
                std::string(img.section_name(c.index)).c_str(),
                static_cast<unsigned long long>(compression_header(img, c.index, c.gnu).size),
                static_cast<unsigned long long>(INFLATE_FACTOR), static_cast<unsigned long long>(object));
      }
    for (const DebugSection &c : compressed) in[c.kind].bytes = inflate_section(c.index, c.gnu);
    if (!type_unit_sections.empty()) join_type_units(type_unit_sections);
    read_dwarf_relocations();
    // The reader takes the relocations over: nothing here needs them again.
    elfmod.dwarf = std::make_unique<Dwarf>(std::move(in));
    read_dwarf_lines(*elfmod.dwarf);
  } catch (const Exit &e) {
    if (e.status != 2) throw;
    diag.warning("%s: %s; its DWARF debugging information is not converted", conv.error_fname.c_str(),
                 e.message.c_str());
    elfmod.dwarf_rows.clear();
    elfmod.dwarf_row_sections.clear();
    elfmod.dwarf_files.clear();
    elfmod.dwarf_unit_name.clear();
    elfmod.dwarf_comp_dir.clear();
    elfmod.dwarf.reset();
    return false;
  }
  return true;
}

// The type units' sections go after the compile units' .debug_info, in
// one buffer; their relocations are moved by where each one went.  Its
// size is known before it is made (a compressed part's from its header),
// and each part is inflated in place.
void ElfConverter::join_type_units(const std::vector<DebugSection> &sections) {
  const ElfImage &img = *elfmod.image;
  DwarfSectionInput &info = elfmod.dwarf_input[DwarfSect::info];
  std::vector<Compressed> packed(sections.size());
  std::uint64_t total = info.bytes.size();
  for (std::size_t k = 0; k < sections.size(); k++) {
    const DebugSection &c = sections[k];
    const bool compressed = c.gnu || (img.section(c.index).sh_flags & SHF_COMPRESSED);
    packed[k] = compressed ? compression_header(img, c.index, c.gnu) : Compressed{img.contents(c.index).size(), 0};
    total += packed[k].size;
    if (total > MAX_INFLATED)
      error("the type units' .debug_info sections add up to more than %llu bytes",
            static_cast<unsigned long long>(MAX_INFLATED));
  }
  take_budget(".debug_info", total);
  std::vector<std::uint8_t> &joined = elfmod.dwarf_inflated.emplace_back();
  joined.reserve(static_cast<std::size_t>(total));
  joined.assign(info.bytes.data(), info.bytes.data() + info.bytes.size());
  for (std::size_t k = 0; k < sections.size(); k++) {
    const DebugSection &c = sections[k];
    const auto at = static_cast<std::uint32_t>(joined.size());
    const auto size = static_cast<std::uint32_t>(packed[k].size);
    elfmod.dwarf_info_parts.emplace(c.index, std::pair{at, size});
    if (packed[k].header == 0) {
      const View part = img.contents(c.index);
      joined.insert(joined.end(), part.data(), part.data() + part.size());
    } else {
      joined.resize(joined.size() + size);
      inflate_into(img, c.index, packed[k], joined.data() + at);
    }
  }
  info.bytes = View(std::span<const std::uint8_t>(joined), "Truncated");
}

// n bytes of the module's DWARF, taken from its budget before they are
// allocated; past it, an error naming the section they are for.
void ElfConverter::take_budget(const char *section, std::uint64_t n) {
  if (!elfmod.dwarf_budget.take(n))
    error("%s: its tables would take more than the %s that the debugging information of this object may take",
          section, elfmod.dwarf_budget.limit_text().c_str());
}

// The relocations of the debug sections; the fields they patch hold the
// addend, as REL entries keep it.
void ElfConverter::read_dwarf_relocations() {
  const ElfImage &img = *elfmod.image;
  DwarfInput &in = elfmod.dwarf_input;
  for (std::uint32_t i = 1; i < img.num_sections(); i++) {
    const Elf32_Shdr &sh = img.section(i);
    if (sh.sh_type != SHT_REL || sh.sh_size == 0) continue;
    // The debug section they patch, whatever its name (.zdebug_* too).
    std::size_t k = 0;
    // A type unit section's fields lie at `shift` in the joined .debug_info,
    // and its relocations must stay within its `part_size` bytes.
    std::uint32_t shift = 0, part_size = 0;
    bool in_part = false;
    while (k < DWARF_SECT_COUNT && in.sections[k].index != static_cast<std::int32_t>(sh.sh_info)) k++;
    if (auto part = elfmod.dwarf_info_parts.find(sh.sh_info); part != elfmod.dwarf_info_parts.end()) {
      k = static_cast<std::size_t>(DwarfSect::info);
      std::tie(shift, part_size) = part->second;
      in_part = true;
    }
    if (sh.sh_info == 0 || k == DWARF_SECT_COUNT) continue;
    const auto kind = static_cast<DwarfSect>(k);
    View rel = img.contents(i);
    const std::uint32_t symtab = sh.sh_link;
    if (symtab >= img.num_sections()) error("%s: bad symbol table index in `%s'", conv.error_fname.c_str(),
                                            std::string(img.section_name(i)).c_str());
    const std::uint32_t count = static_cast<std::uint32_t>(rel.size() / ELF32_REL_SIZE);
    take_budget(dwarf_sect_name(kind), std::uint64_t{count} * sizeof(DwarfReloc));
    in[kind].relocs.reserve(in[kind].relocs.size() + count);
    // Most fields name the same few section symbols: each is read once
    // into a small cache of fixed size (a table as large as the symbol
    // table's header claims would be allocated on the word of the input).
    const std::uint32_t symbols = img.symbol_count(symtab);
    struct Target {
      std::uint32_t sym_index = 0;  // 0: empty
      std::int32_t section = DWARF_ABS;
      std::uint32_t value = 0;
    };
    std::array<Target, 256> targets{};
    const std::uint8_t *entries = rel.data();
    for (std::uint32_t k = 0; k < count; k++) {
      const auto [r_offset, type, sym_index] = rel_entry(entries + std::size_t{k} * ELF32_REL_SIZE);
      if (type != RELT_386_32 || sym_index == 0 || sym_index >= symbols) continue;
      Target &target = targets[sym_index & 255];
      if (target.sym_index != sym_index) {
        const elf32_sym sym = img.symbol(symtab, sym_index);
        std::int32_t section = elf_ordinary_index(sym.st_shndx) ? static_cast<std::int32_t>(sym.st_shndx) : DWARF_ABS;
        std::uint32_t value = sym.st_value;
        // A common variable (its value is its alignment) or an undefined
        // one: the address counts from the symbol, whose external the
        // static record's fixup will name.
        if (sym.st_shndx == SHN_COMMON || sym.st_shndx == SHN_UNDEF) {
          section = dwarf_symbol_ref(static_cast<std::uint32_t>(elfmod.dwarf_symbol_refs.size()));
          elfmod.dwarf_symbol_refs.emplace_back(symtab, sym_index);
          value = 0;
        }
        // An offset into a debug section the reader does not read (-g3's
        // .debug_macro) is a plain number to it, never an address.
        if (section != DWARF_ABS && static_cast<std::uint32_t>(section) < img.num_sections() &&
            !(img.section(static_cast<std::uint32_t>(section)).sh_flags & SHF_ALLOC) &&
            std::none_of(in.sections.begin(), in.sections.end(),
                         [&](const DwarfSectionInput &d) { return d.index == section; }))
          section = DWARF_ABS;
        target = {sym_index, section, value};
      }
      if (in_part && (r_offset >= part_size || part_size - r_offset < 4))
        error("relocation at offset 0x%x of `%s' outside the section (size 0x%x)", r_offset,
              std::string(img.section_name(i)).c_str(), part_size);
      DwarfReloc r;
      r.offset = r_offset + shift;
      r.target_section = target.section;
      r.symbol_value = target.value;
      in[kind].relocs.push_back(r);
    }
  }
}

// The call frame information: .debug_frame (gcc -g without unwind
// tables, clang -fno-asynchronous-unwind-tables) or else .eh_frame.  What
// cannot be read of it is left out with a warning: the frames it would
// have described get no variables that depend on them.
const CallFrameInfo *ElfConverter::call_frames() {
  if (elfmod.call_frames_read) return elfmod.call_frames.get();
  elfmod.call_frames_read = true;
  const ElfImage &img = *elfmod.image;
  bool eh = false, gnu = false;
  std::uint32_t index = elf_get_secidx_by_name(img, ".debug_frame");
  if (index == 0 && (index = elf_get_secidx_by_name(img, ".zdebug_frame")) != 0) gnu = true;
  if (index == 0 && (index = elf_get_secidx_by_name(img, ".eh_frame")) != 0) eh = true;
  if (index == 0 || img.section(index).sh_type == SHT_NOBITS) return nullptr;
  View bytes = gnu || (img.section(index).sh_flags & SHF_COMPRESSED) ? inflate_section(index, gnu) : img.contents(index);
  elfmod.call_frames =
      std::make_unique<CallFrameInfo>(bytes, eh, frame_relocations(index), &elfmod.dwarf_budget);
  if (elfmod.call_frames->damaged())
    diag.warning("%s: `%s' cannot be read from offset 0x%llx on (%s): the functions it would describe after that get "
                 "no variables relative to their frames",
                 conv.error_fname.c_str(), std::string(img.section_name(index)).c_str(),
                 static_cast<unsigned long long>(elfmod.call_frames->damaged_at()), elfmod.call_frames->damage());
  return elfmod.call_frames.get();
}

// The relocations of a call frame section: R_386_32 (.debug_frame) and
// R_386_PC32 (.eh_frame's pc-relative addresses), each as the section and
// value of its target.
std::vector<DwarfReloc> ElfConverter::frame_relocations(std::uint32_t index) {
  const ElfImage &img = *elfmod.image;
  std::vector<DwarfReloc> out;
  for (std::uint32_t i = 1; i < img.num_sections(); i++) {
    const Elf32_Shdr &sh = img.section(i);
    if (sh.sh_type != SHT_REL || sh.sh_info != index || sh.sh_link >= img.num_sections()) continue;
    View rel = img.contents(i);
    const std::uint32_t symbols = img.symbol_count(sh.sh_link);
    const auto count = static_cast<std::uint32_t>(rel.size() / ELF32_REL_SIZE);
    take_budget(std::string(img.section_name(index)).c_str(), std::uint64_t{count} * sizeof(DwarfReloc));
    out.reserve(out.size() + count);
    for (std::uint32_t k = 0; k < count; k++) {
      const auto [r_offset, type, sym_index] = rel_entry(rel.data() + std::size_t{k} * ELF32_REL_SIZE);
      if ((type != RELT_386_32 && type != RELT_386_PC32) || sym_index == 0 || sym_index >= symbols) continue;
      const elf32_sym sym = img.symbol(sh.sh_link, sym_index);
      DwarfReloc r;
      r.offset = r_offset;
      r.target_section = elf_ordinary_index(sym.st_shndx) ? static_cast<std::int32_t>(sym.st_shndx) : DWARF_ABS;
      r.symbol_value = sym.st_value;
      out.push_back(r);
    }
  }
  return out;
}

// The bytes of a compressed debug section, inflated.
View ElfConverter::inflate_section(std::uint32_t index, bool gnu) {
  const ElfImage &img = *elfmod.image;
  const Compressed c = compression_header(img, index, gnu);
  take_budget(std::string(img.section_name(index)).c_str(), c.size);
  auto &buffer = elfmod.dwarf_inflated.emplace_back(static_cast<std::size_t>(c.size));
  inflate_into(img, index, c, buffer.data());
  return View(std::span<const std::uint8_t>(buffer), "Truncated");
}

namespace {

// The statement rows of one line table, as the module's rows; taken as the
// program makes them, so that no table's rows are kept twice.
class StatementRows final : public DwarfRowSink {
 public:
  explicit StatementRows(ElfConverter &c) : conv_(c), mod_(c.elfmod) {}

  // What a row costs until the module is written: its place here, its
  // line entry when the tables are written, and its 8 bytes in them.
  static constexpr std::uint64_t ROW_BYTES = sizeof(line_entry) + 10;

  void row(const DwarfLineTable &t, const DwarfLineRow &r) override {
    if (r.end_sequence || !r.is_stmt || r.address.section < 0) return;
    // Rows come in runs of one file: the last one is kept at hand.
    if (!have_last_ || r.file != last_file_) [[unlikely]]
      new_file(t, r.file);
    // (Taken a thousand rows at a time.)
    if (rows_taken_ == 0) [[unlikely]] {
      conv_.take_budget(".debug_line", 1024 * ROW_BYTES);
      rows_taken_ = 1024;
    }
    rows_taken_--;
    auto &sections = mod_.dwarf_row_sections;
    if (sections.empty() || sections.back().second != r.address.section) [[unlikely]]
      sections.emplace_back(static_cast<std::uint32_t>(mod_.dwarf_rows.size()), r.address.section);
    // (The line as read, all 32 bits of it, until the entry is made.)
    mod_.dwarf_rows.push_back({r.address.offset, static_cast<std::int32_t>(r.line), static_cast<std::int32_t>(last_index_),
                               nullptr});
  }

 private:
  [[gnu::noinline]] void new_file(const DwarfLineTable &t, std::uint32_t file) {
    // Each file of a table is named once, however many rows it has.
    auto [it, added] = file_index_.try_emplace(file, 0);
    if (added) {
      it->second = static_cast<std::uint32_t>(mod_.dwarf_files.size());
      // "./" adds nothing (-fdebug-prefix-map=$PWD=. writes such
      // directories): without it a file keeps the name its unit gives
      // it, and one file is not two.
      std::string path = t.path(file);
      std::size_t cut = 0;
      while (path.compare(cut, 2, "./") == 0) cut += 2;
      // Kept, and named again in the source file list (after the
      // module's directory).
      conv_.take_budget(".debug_line", 2 * (path.size() + 64) + 320);
      mod_.dwarf_files.push_back(path.substr(cut));
    }
    have_last_ = true;
    last_file_ = file;
    last_index_ = it->second;
  }

  ElfConverter &conv_;
  ElfModule &mod_;
  std::map<std::uint32_t, std::uint32_t> file_index_;  // (a tree: the numbers are the input's)
  std::uint32_t last_file_ = 0, last_index_ = 0;
  std::uint32_t rows_taken_ = 0;  // rows whose bytes are taken from the budget, not yet made
  bool have_last_ = false;
};

}  // namespace

void ElfConverter::read_dwarf_lines(const Dwarf &dw) {
  bool named = false;
  std::set<std::uint64_t> tables_taken;  // (a tree: the offsets are the input's)
  // A row takes a byte of a program at least: room for one per byte, as
  // far as the budget has room, so that the rows never grow by copying.
  // Reserved, not touched (the pages cost nothing until used); what the
  // rows hold is taken from the budget row by row.
  const DebugBudget &b = elfmod.dwarf_budget;
  elfmod.dwarf_rows.reserve(std::min<std::size_t>({dw.section_size(DwarfSect::line) + 1,
                                                   (b.limit() - b.used()) / StatementRows::ROW_BYTES,
                                                   MAX_RESERVE_AHEAD}));
  for (const DwarfUnit &u : dw.units()) {
    if (u.split && !elfmod.dwarf_split_warned) {
      diag.warning("%s: split DWARF (.dwo) is not converted; only the line numbers are kept",
                   conv.error_fname.c_str());
      elfmod.dwarf_split_warned = true;
    }
    if (u.die_begin >= u.die_end) continue;
    const DwarfDie &cu = dw.die(u.die_begin);
    if (!named && (cu.tag == DW_TAG_compile_unit || cu.tag == DW_TAG_skeleton_unit) && !dw.name(cu).empty()) {
      named = true;
      elfmod.dwarf_unit_name = std::string(dw.name(cu));
      const DwarfAttr *dir = dw.attr(cu, DW_AT_comp_dir);
      if (dir && dir->kind == DwarfValue::string) elfmod.dwarf_comp_dir = std::string(dir->str());
    }
    // A type unit's table is there for the names of its declarations' files:
    // its rows are those of the compile unit that shares it.  And a table
    // that several units name gives its rows once.
    if (cu.tag == DW_TAG_type_unit || u.unit_type == DW_UT_type) continue;
    std::uint64_t table = 0;
    if (!dw.line_table_offset(u, table) || !tables_taken.insert(table).second) continue;
    StatementRows sink(*this);
    dw.line_rows(u, sink);
  }
  elfmod.dwarf_budget.steps += elfmod.dwarf_rows.size();
}

void ElfConverter::dwarf_module_name() {
  if (elfmod.dwarf_unit_name.empty()) return;
  conv.mod_name = backslashed(elfmod.dwarf_unit_name, 255);
  const std::string &dir = elfmod.dwarf_comp_dir;
  if (!dir.empty()) conv.base_dir = backslashed(dir, 254) + (dir.back() == '/' ? "" : "\\");
}

void ElfConverter::write_dwarf_linnum() {
  SourceFiles files(conv.base_dir, opt.hll_version, diag);
  files.find(conv.mod_name);
  // An entry's line and file number have 16 bits.  A line past them is
  // written as its low 16 bits, as the stabs of the same source would give
  // it; a file past them has no number, and its lines are left out.  Both
  // are said.
  constexpr std::uint32_t MOST = 0xFFFF;
  constexpr std::int32_t NO_ROOM = -2;
  std::vector<std::int32_t> file_index(elfmod.dwarf_files.size(), -1);
  std::size_t high_lines = 0, unnumbered_files = 0;
  std::uint32_t first_high_line = 0, first_high_file = 0;
  // The rows become the entries where they lie: an entry is written at or
  // before the row it is made of.
  line_entries &lines = elfmod.dwarf_rows;
  const auto &sections = elfmod.dwarf_row_sections;
  // Rows come in runs of one section and of one file: the segment and the
  // file's number are looked up once a run.
  std::size_t next_run = 0;
  segment *seg = nullptr;
  bool code = false;
  std::uint32_t last_file = 0;
  std::int32_t f = NO_ROOM;
  bool have_file = false;
  std::size_t out = 0;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (next_run < sections.size() && sections[next_run].first == i) [[unlikely]] {
      seg = get_segment_for_sec(static_cast<std::uint32_t>(sections[next_run].second));
      code = seg && seg->is_code;
      next_run++;
    }
    if (!code) continue;
    const line_entry row = lines[i];
    const auto file = static_cast<std::uint32_t>(row.file_index);
    const auto line = static_cast<std::uint32_t>(row.line);
    if (!have_file || file != last_file) [[unlikely]] {
      std::int32_t &known = file_index[file];
      if (known == -1) {
        known = elfmod.dwarf_files[file].empty() ? 0 : files.find_within(elfmod.dwarf_files[file], MOST);
        if (known == -1) {
          known = NO_ROOM;
          unnumbered_files++;
        }
      }
      have_file = true;
      last_file = file;
      f = known;
    }
    if (f == NO_ROOM) continue;
    if (line > MOST && high_lines++ == 0) [[unlikely]] {
      first_high_line = line;
      first_high_file = file;
    }
    lines[out++] = {row.addr, static_cast<std::int32_t>(line & MOST), f, seg};
  }
  lines.resize(out);
  std::vector<std::pair<std::uint32_t, std::int32_t>>().swap(elfmod.dwarf_row_sections);
  if (high_lines)
    diag.warning("%s: %zu line numbers above %u are written as their low 16 bits, all that HLL line numbers hold "
                 "(the first: line %u of `%s')",
                 conv.error_fname.c_str(), high_lines, MOST, first_high_line,
                 elfmod.dwarf_files[first_high_file].c_str());
  if (unnumbered_files)
    diag.warning("%s: the lines of %zu source files past the %u that HLL file numbers can hold are left out",
                 conv.error_fname.c_str(), unnumbered_files, MOST);
  sort_and_thin_lines(lines);
  std::vector<segment *> segs;
  for (auto &s : elfmod.segments) segs.push_back(s.get());
  write_linnum_tables(elfmod.omf_records, lines, segs, opt.hll_version, elfmod.flat_index, files);
}

}  // namespace tarvok
