// DWARF debugging information of an ELF module: its sections and their
// relocations handed to the DWARF reader, the module name of its first
// compile unit, and its line-number rows as the module's line numbers.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <tuple>
#include <unordered_set>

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

bool debug_section_kind(std::string_view name, DwarfSect &out) {
  for (std::size_t i = 0; i < DWARF_SECT_COUNT; i++)
    if (name == dwarf_sect_name(static_cast<DwarfSect>(i))) {
      out = static_cast<DwarfSect>(i);
      return true;
    }
  return false;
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
  // Everything is read here, so that a fault in the DWARF or its
  // relocations costs the module its debugging information, with one
  // warning, and nothing else.
  try {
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
    elfmod.dwarf_files.clear();
    elfmod.dwarf_unit_name.clear();
    elfmod.dwarf_comp_dir.clear();
    elfmod.dwarf.reset();
    return false;
  }
  return true;
}

// The type units' sections go after the compile units' .debug_info, in
// one buffer; their relocations are moved by where each one went.
void ElfConverter::join_type_units(const std::vector<DebugSection> &sections) {
  const ElfImage &img = *elfmod.image;
  DwarfSectionInput &info = elfmod.dwarf_input[DwarfSect::info];
  std::vector<std::uint8_t> joined(info.bytes.data(), info.bytes.data() + info.bytes.size());
  for (const DebugSection &c : sections) {
    const Elf32_Shdr &sh = img.section(c.index);
    const View part = c.gnu || (sh.sh_flags & SHF_COMPRESSED) ? inflate_section(c.index, c.gnu) : img.contents(c.index);
    if (joined.size() + part.size() > MAX_INFLATED)
      error("the type units' .debug_info sections add up to more than %llu bytes",
            static_cast<unsigned long long>(MAX_INFLATED));
    elfmod.dwarf_info_parts.emplace(
        c.index, std::pair{static_cast<std::uint32_t>(joined.size()), static_cast<std::uint32_t>(part.size())});
    joined.insert(joined.end(), part.data(), part.data() + part.size());
  }
  info.bytes = View(std::span<const std::uint8_t>(elfmod.dwarf_inflated.emplace_back(std::move(joined))), "Truncated");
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
    in[kind].relocs.reserve(count);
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
      const std::uint8_t *e = entries + std::size_t{k} * ELF32_REL_SIZE;
      const std::uint32_t r_offset = static_cast<std::uint32_t>(e[0] | e[1] << 8 | e[2] << 16) | std::uint32_t{e[3]} << 24;
      const std::uint32_t r_info = static_cast<std::uint32_t>(e[4] | e[5] << 8 | e[6] << 16) | std::uint32_t{e[7]} << 24;
      if ((r_info & 0xFF) != RELT_386_32) continue;
      const std::uint32_t sym_index = r_info >> 8;
      if (sym_index == 0 || sym_index >= symbols) continue;
      Target &target = targets[sym_index & 255];
      if (target.sym_index != sym_index) {
        const elf32_sym sym = img.symbol(symtab, sym_index);
        std::int32_t section = elf_ordinary_index(sym.st_shndx) ? static_cast<std::int32_t>(sym.st_shndx) : DWARF_ABS;
        // An offset into a debug section the reader does not read (-g3's
        // .debug_macro) is a plain number to it, never an address.
        if (section != DWARF_ABS && static_cast<std::uint32_t>(section) < img.num_sections() &&
            !(img.section(static_cast<std::uint32_t>(section)).sh_flags & SHF_ALLOC) &&
            std::none_of(in.sections.begin(), in.sections.end(),
                         [&](const DwarfSectionInput &d) { return d.index == section; }))
          section = DWARF_ABS;
        target = {sym_index, section, sym.st_value};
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

// The bytes of a compressed debug section: an ELF compression header
// (type, size, alignment) or the GNU form ("ZLIB" and the size in eight
// big-endian bytes), then a zlib stream.
View ElfConverter::inflate_section(std::uint32_t index, bool gnu) {
  const ElfImage &img = *elfmod.image;
  const View raw = img.contents(index);
  const std::string name(img.section_name(index));
  std::uint64_t size = 0, header = 0;
  if (gnu) {
    if (raw.size() < 12 || std::memcmp(raw.data(), "ZLIB", 4) != 0)
      error("compressed section `%s' has no ZLIB header", name.c_str());
    for (int k = 4; k < 12; k++) size = size << 8 | raw.u8(static_cast<std::uint64_t>(k));
    header = 12;
  } else {
    if (raw.size() < 12) error("compressed section `%s' has no compression header", name.c_str());
    const std::uint32_t type = raw.u32(0);
    if (type != ELFCOMPRESS_ZLIB)
      error("section `%s' is compressed with a method other than zlib (%u); compile with -gz=zlib or -gz=none",
            name.c_str(), type);
    size = raw.u32(4);
    header = 12;
  }
  const std::uint64_t packed = raw.size() - header;
  if (size > MAX_INFLATED || size > packed * ZLIB_MAX_RATIO)
    error("compressed section `%s' claims %llu bytes, more than %llu compressed bytes can hold", name.c_str(),
          static_cast<unsigned long long>(size), static_cast<unsigned long long>(packed));
  auto &buffer = elfmod.dwarf_inflated.emplace_back(static_cast<std::size_t>(size));
  uLongf got = static_cast<uLongf>(size);
  const int rc = uncompress(buffer.data(), &got, raw.data() + header, static_cast<uLong>(packed));
  if (rc != Z_OK || got != size) error("compressed section `%s' does not inflate to its size", name.c_str());
  return View(std::span<const std::uint8_t>(buffer), "Truncated");
}

namespace {

// The statement rows of one line table, as the module's rows; taken as the
// program makes them, so that no table's rows are kept twice.
class StatementRows final : public DwarfRowSink {
 public:
  explicit StatementRows(ElfModule &m) : mod_(m) {}

  void row(const DwarfLineTable &t, const DwarfLineRow &r) override {
    if (r.end_sequence || !r.is_stmt || r.address.section == DWARF_ABS) return;
    // Rows come in runs of one file: the last one is kept at hand.
    if (!have_last_ || r.file != last_file_) {
      // Each file of a table is named once, however many rows it has.
      auto [it, added] = file_index_.try_emplace(r.file, 0);
      if (added) {
        it->second = static_cast<std::uint32_t>(mod_.dwarf_files.size());
        // "./" adds nothing (-fdebug-prefix-map=$PWD=. writes such
        // directories): without it a file keeps the name its unit gives
        // it, and one file is not two.
        std::string path = t.path(r.file);
        std::size_t cut = 0;
        while (path.compare(cut, 2, "./") == 0) cut += 2;
        mod_.dwarf_files.push_back(path.substr(cut));
      }
      have_last_ = true;
      last_file_ = r.file;
      last_index_ = it->second;
    }
    mod_.dwarf_rows.push_back({r.address.section, r.address.offset, r.line, last_index_});
  }

 private:
  ElfModule &mod_;
  std::unordered_map<std::uint32_t, std::uint32_t> file_index_;
  std::uint32_t last_file_ = 0, last_index_ = 0;
  bool have_last_ = false;
};

}  // namespace

void ElfConverter::read_dwarf_lines(const Dwarf &dw) {
  bool named = false;
  std::unordered_set<std::uint64_t> tables_taken;
  // A row takes a byte of a program at least, and gcc's average four or
  // five.  Reserved, not touched: untouched pages cost nothing.
  elfmod.dwarf_rows.reserve(std::min<std::size_t>(dw.section_size(DwarfSect::line) / 4 + 1, std::size_t{1} << 22));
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
    StatementRows rows(elfmod);
    dw.line_rows(u, rows);
  }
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
  std::vector<std::int32_t> file_index(elfmod.dwarf_files.size(), -1);
  line_entries lines;
  lines.reserve(elfmod.dwarf_rows.size());
  // Rows come in runs of one section: its segment is looked up once a run.
  std::int32_t last_section = DWARF_ABS;
  segment *seg = nullptr;
  for (const DwarfLines &row : elfmod.dwarf_rows) {
    if (row.section != last_section) {
      seg = get_segment_for_sec(static_cast<std::uint32_t>(row.section));
      last_section = row.section;
    }
    if (!seg || !seg->is_code) continue;
    std::int32_t &f = file_index[row.file];
    if (f < 0) f = elfmod.dwarf_files[row.file].empty() ? 0 : files.find(elfmod.dwarf_files[row.file]);
    lines.push_back({row.offset, static_cast<std::int32_t>(row.line), f, seg});
  }
  sort_and_thin_lines(lines);
  std::vector<segment *> segs;
  for (auto &s : elfmod.segments) segs.push_back(s.get());
  write_linnum_tables(elfmod.omf_records, lines, segs, opt.hll_version, elfmod.flat_index, files);
}

}  // namespace tarvok
