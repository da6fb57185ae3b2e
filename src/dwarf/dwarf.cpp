// Units, abbreviation tables and DIEs of .debug_info.
#include <algorithm>
#include <cstdarg>
#include <unordered_map>

#include "dwarf/dwarfdefs.h"
#include "dwarf/dwarfread.h"

namespace tarvok {

// Turns the debug sections of an object into flat tables of units, DIEs and attributes that refer
// to each other by index. A constructor first prepares each section with its sorted relocations,
// then read_units walks .debug_info unit by unit; read_unit fetches the unit's abbreviation table,
// which is built once per offset, and decodes each DIE by it. References start as section offsets
// and become DIE indexes once their targets are read: at the end of the unit, or after the last
// unit for DW_FORM_ref_addr. Bad input ends in fail, and the sizes of tables are claimed from an
// optional budget before they grow.
const char *dwarf_sect_name(DwarfSect s) {
  static constexpr const char *names[DWARF_SECT_COUNT] = {
      ".debug_info", ".debug_abbrev", ".debug_line", ".debug_str", ".debug_line_str", ".debug_str_offsets",
      ".debug_addr", ".debug_ranges", ".debug_rnglists", ".debug_loc", ".debug_loclists"};
  auto i = static_cast<std::size_t>(s);
  // A value outside the enumeration yields "?", so an error message can still be built from it.
  return i < DWARF_SECT_COUNT ? names[i] : "?";
}

// Formats the detail first, then puts the section's name and the offset in front. The checks
// throughout rely on this not returning: they go straight on to read the bytes or follow the
// pointer just tested.
void Dwarf::vfail(DwarfSect s, std::uint64_t offset, const char *fmt, va_list ap) const {
  std::string what = vformat(fmt, ap);
  error("DWARF %s offset 0x%llx: %s", dwarf_sect_name(s), static_cast<unsigned long long>(offset), what.c_str());
}

void Dwarf::fail(DwarfSect s, std::uint64_t offset, const char *fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  vfail(s, offset, fmt, ap);
}

// Needs a budget, since it prints the budget's own limit.
void Dwarf::over_budget(DwarfSect s, std::uint64_t at) const {
  fail(s, at, "its tables would take more than the %s that the debugging information of this object may take",
       budget_->limit_text().c_str());
}

// Reports against the section the cursor walks, so its callers give only an offset.
void Dwarf::Cursor::fail(std::uint64_t at, const char *fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  dw_.vfail(sec_.id, at, fmt, ap);
}

// ---- Sections and relocations ----

std::shared_ptr<const Dwarf::Section> Dwarf::prepare(DwarfSect id, const DwarfSectionInput &in,
                                                    std::vector<DwarfReloc> relocs) const {
  auto sec = std::make_shared<Section>();
  sec->id = id;
  sec->bytes = in.bytes;
  sec->index = in.index;
  sec->relocs = std::move(relocs);
  // Assemblers write them in offset order: the sort is for the others.
  auto by_offset = [](const DwarfReloc &a, const DwarfReloc &b) { return a.offset < b.offset; };
  // The order matters twice: the overlap check below compares neighbours only, and reloc_index is
  // built over ascending offsets.
  if (!std::is_sorted(sec->relocs.begin(), sec->relocs.end(), by_offset))
    std::sort(sec->relocs.begin(), sec->relocs.end(), by_offset);
  for (std::size_t r = 0; r < sec->relocs.size(); r++) {
    const DwarfReloc &rel = sec->relocs[r];
    // A relocation patches a 4-byte field, so all four bytes have to lie in the section.
    if (!sec->bytes.contains(rel.offset, 4))
      fail(id, rel.offset, "relocation outside the section (size 0x%zx)", sec->size());
    // After the sort, comparing with the one before is enough. With relocations at 0x10 and 0x12,
    // 0x10 + 4 is above 0x12 and the input is refused; 0x10 and 0x14 merely touch and pass.
    if (r > 0 && sec->relocs[r - 1].offset + 4 > rel.offset)
      fail(id, rel.offset, "relocation overlaps the one at 0x%x", sec->relocs[r - 1].offset);
  }
  // The index has an entry for each 16 bytes of the section.
  if (!sec->relocs.empty()) take(id, 0, (sec->size() >> Section::RELOC_SHIFT) * 4 + 4);
  // Built after the last change to relocs, as it refers to them by position. A section of 0x100
  // bytes was charged 16 * 4 + 4 = 68 bytes for it above. Without relocations no index is built.
  if (!sec->relocs.empty())
    sec->reloc_index.build(0, sec->size(), static_cast<std::uint32_t>(sec->relocs.size()), Section::RELOC_SHIFT,
                           [&](std::uint32_t k) { return sec->relocs[k].offset; });
  return sec;
}

// Leaves the input whole by copying its relocations. Sections, budget and drop_descriptive_ are
// all in place before read_units, which uses them.
Dwarf::Dwarf(const DwarfInput &input) {
  drop_descriptive_ = input.drop_descriptive;
  budget_ = input.budget;
  for (std::size_t i = 0; i < DWARF_SECT_COUNT; i++) {
    sections_[i] = prepare(static_cast<DwarfSect>(i), input.sections[i], input.sections[i].relocs);
    // DWARF_ABS as index means that no relocation can name this section as its target, so it stays
    // out of the list that tells debug sections from code and data.
    if (input.sections[i].index != DWARF_ABS) debug_indexes_.push_back(input.sections[i].index);
  }
  std::sort(debug_indexes_.begin(), debug_indexes_.end());
  read_units();
}

// Like the constructor above, but takes the relocation lists out of the input instead of copying
// them.
Dwarf::Dwarf(DwarfInput &&input) {
  drop_descriptive_ = input.drop_descriptive;
  budget_ = input.budget;
  for (std::size_t i = 0; i < DWARF_SECT_COUNT; i++) {
    // The list is moved from the same element that is passed by reference; prepare reads just
    // bytes and index through that reference, so the emptied list does not matter.
    sections_[i] = prepare(static_cast<DwarfSect>(i), input.sections[i], std::move(input.sections[i].relocs));
    if (input.sections[i].index != DWARF_ABS) debug_indexes_.push_back(input.sections[i].index);
  }
  std::sort(debug_indexes_.begin(), debug_indexes_.end());
  read_units();
}

// A second reading with another .debug_info: the other prepared sections are shared with `other`,
// not copied. Units, DIEs, attributes and abbreviation tables are not taken over, as they describe
// the old section, and are read anew.
Dwarf::Dwarf(const Dwarf &other, const DwarfSectionInput &info)
    : sections_(other.sections_),
      debug_indexes_(other.debug_indexes_),
      drop_descriptive_(other.drop_descriptive_),
      budget_(other.budget_) {
  sections_[static_cast<std::size_t>(DwarfSect::info)] = prepare(DwarfSect::info, info, info.relocs);
  if (info.index != DWARF_ABS) {
    // Inserted in its place rather than appended, to keep the list sorted as the other
    // constructors leave it.
    debug_indexes_.insert(std::lower_bound(debug_indexes_.begin(), debug_indexes_.end(), info.index), info.index);
  }
  read_units();
}

void Dwarf::read_units() {
  std::vector<std::uint32_t> ref_addr_attrs;
  const Section &info = sect(DwarfSect::info);
  // With a budget: room for as many DIEs and attributes as the section
  // can hold (a DIE takes a byte at least, an attribute a byte or none),
  // as far as the budget has room, so that the tables never grow by
  // copying.  Reserved, not touched: the pages cost nothing until used,
  // and what is used is taken from the budget as it is.
  // Without: what gcc and clang write averages a DIE per 10 to 15 bytes and
  // an attribute per 3, up to a bound; past it the tables grow as they fill.
  constexpr std::size_t MAX_RESERVE = std::size_t{1} << 22;
  if (budget_) {
    reserve_ahead(dies_, info.size());
    // Attributes with data number at most the section's bytes, and read_unit stops those without
    // data at the section's size plus 4096: together twice the size plus 4096.
    reserve_ahead(attrs_, 2 * std::uint64_t{info.size()} + 4096);
  } else {
    dies_.reserve(std::min(info.size() / 16, MAX_RESERVE));
    attrs_.reserve(std::min(info.size() / 2 + 16, MAX_RESERVE));
  }
  // read_unit appends exactly one unit, whose end is where the next begins. The length field alone
  // takes 4 bytes, so even a unit of length 0 would move on. An empty section gives no units.
  for (std::uint64_t off = 0; off < info.size();) {
    read_unit(off, ref_addr_attrs);
    off = units_.back().end;
  }
  if (budget_) budget_->steps += dies_.size() + attrs_.size();
  // References across units, now that every DIE is known.
  for (std::uint32_t i : ref_addr_attrs) {
    // Until here a.u holds an offset in the whole section. It could not be looked up earlier,
    // because the target may lie in a unit that follows.
    DwarfAttr &a = attrs_[i];
    std::uint32_t d = find_die(a.u);
    if (d == DWARF_NO_DIE)
      fail(DwarfSect::info, a.offset, "DW_FORM_ref_addr 0x%llx names no DIE", static_cast<unsigned long long>(a.u));
    a.set_die(d);
  }
}

// Stands in this file because deleting the abbreviation tables needs the full definition of
// Abbrevs, which is given below.
Dwarf::~Dwarf() = default;

// The field holds the addend and the relocation the symbol: a raw 0x10 against a symbol at 0x400
// gives offset 0x410 in the symbol's section. Without a relocation the raw value is an absolute
// address.
DwarfAddr Dwarf::read_address(DwarfSect s, std::uint64_t offset) const {
  const Section &sec = sect(s);
  if (!sec.bytes.contains(offset, 4)) fail(s, offset, "address runs past the end of the section");
  std::uint32_t raw = sec.bytes.u32(offset);
  if (const DwarfReloc *r = sec.reloc_at(offset)) return DwarfAddr{r->target_section, r->symbol_value + raw};
  return DwarfAddr{DWARF_ABS, raw};
}

void Dwarf::not_debug_target(DwarfSect s, std::uint64_t offset, const DwarfReloc &r) const {
  fail(s, offset, "an offset into a debug section is relocated against section %d", r.target_section);
}

// Differs from read_address in its result, a bare offset: the section is known from the context,
// and a relocation is left to relocated_offset to resolve. An unrelocated field is returned as it
// stands.
std::uint32_t Dwarf::read_offset(DwarfSect s, std::uint64_t offset) const {
  const Section &sec = sect(s);
  if (!sec.bytes.contains(offset, 4)) fail(s, offset, "section offset runs past the end of the section");
  std::uint32_t raw = sec.bytes.u32(offset);
  const DwarfReloc *r = sec.reloc_at(offset);
  return r ? relocated_offset(s, offset, *r, raw) : raw;
}

void Dwarf::charge(DwarfSect s, std::uint64_t n, std::uint64_t at) const {
  // Lists and line tables are read on request, once for each attribute that
  // names them.  Lists that overlap, or many attributes naming one long list,
  // could make that quadratic: past a few times the section's size, stop.
  auto i = static_cast<std::size_t>(s);
  bytes_read_[i] += n;
  // For a section of 1000 bytes the limit is 8 * 1000 + 65536 = 73536 bytes. The constant part
  // leaves small sections room for honest sharing of lists.
  if (bytes_read_[i] > 8 * static_cast<std::uint64_t>(sect(s).size()) + 65536)
    fail(s, at, "read more than 8 times over (lists or tables that overlap?)");
}

// The result points into the section, with no copy made. The bounds are tested here again because
// a DwarfBytes is just a section, an offset and a size.
std::span<const std::uint8_t> Dwarf::bytes(const DwarfBytes &b) const {
  const Section &sec = sect(b.sect);
  if (!sec.bytes.contains(b.offset, b.size)) fail(b.sect, b.offset, "block runs past the end of the section");
  return sec.bytes.bytes().subspan(b.offset, b.size);
}

namespace {

// The range test covers strx1 to strx4, whose codes are consecutive; read_value also derives their
// size from that.
bool is_strx(std::uint16_t form) {
  return form == DW_FORM_strx || form == DW_FORM_GNU_str_index || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
}
bool is_addrx(std::uint16_t form) {
  return form == DW_FORM_addrx || form == DW_FORM_GNU_addr_index || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}

}  // namespace

// ---- Abbreviation tables ----

namespace {

// DW_AT_sibling, DW_AT_prototyped, DW_AT_decl_column/file/line,
// DW_AT_external, DW_AT_call_column/file/line, DW_AT_call_all_calls,
// DW_AT_call_all_source_calls, DW_AT_call_all_tail_calls,
// DW_AT_GNU_all_tail_call_sites, DW_AT_GNU_all_call_sites,
// DW_AT_GNU_all_source_call_sites.
bool is_descriptive(std::uint64_t name) {
  // With drop_descriptive_ set, an attribute listed here vanishes from its DIE, so nothing may
  // look it up afterwards. The bases and the pc bounds used in this file are therefore not among
  // them. DW_AT_sibling can go because read_unit links siblings from the nesting itself.
  return name == 0x01 || name == 0x27 || (name >= 0x39 && name <= 0x3b) || name == 0x3f ||
         (name >= 0x57 && name <= 0x59) || (name >= 0x7a && name <= 0x7c) || (name >= 0x2116 && name <= 0x2118);
}

// The bytes a value of `form` takes, when that is fixed (-1 otherwise).
int fixed_form_size(std::uint64_t form) {
  switch (form) {
    case DW_FORM_flag_present: case DW_FORM_implicit_const: return 0;
    case DW_FORM_data1: case DW_FORM_flag: case DW_FORM_ref1: case DW_FORM_strx1: case DW_FORM_addrx1: return 1;
    case DW_FORM_data2: case DW_FORM_ref2: case DW_FORM_strx2: case DW_FORM_addrx2: return 2;
    case DW_FORM_strx3: case DW_FORM_addrx3: return 3;
    case DW_FORM_data4: case DW_FORM_ref4: case DW_FORM_ref_addr: case DW_FORM_sec_offset: case DW_FORM_strp:
    case DW_FORM_line_strp: case DW_FORM_strx4: case DW_FORM_addrx4: case DW_FORM_addr: case DW_FORM_ref_sup4:
    case DW_FORM_strp_sup: case DW_FORM_GNU_ref_alt: case DW_FORM_GNU_strp_alt:
      // Offsets and addresses can be given a fixed 4 because read_unit refuses 64-bit DWARF and
      // any address size other than 4.
      return 4;
    case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8: case DW_FORM_ref_sup8: return 8;
    case DW_FORM_data16: return 16;
    // LEB128 numbers, blocks, strings and DW_FORM_indirect have to be read to learn their length.
    // Unknown forms land here too, so they are not skipped in a run but reach read_value, which
    // reports them.
    default: return -1;
  }
}

}  // namespace

// One abbreviation table in decoded form. The abbreviations refer to their pairs by position in
// the shared `forms`, which keeps them valid while that vector grows.
struct Dwarf::Abbrevs {
  struct AttrForm {
    std::uint16_t name, form;
    // The value of a DW_FORM_implicit_const, which stands in the table and not in the DIE; 0 for
    // other forms.
    std::int64_t implicit;
    // False for an attribute that is dropped; its form stays listed, since its bytes in the DIE
    // must still be passed over.
    bool keep;
    // From here on, a run of attributes that are not kept and whose values
    // have a fixed size (gcc's DW_AT_decl_file/line/column): passed over
    // in one step, without decoding them.
    std::uint16_t run_forms = 0;  // how many (0: none starts here)
    std::uint16_t run_zero = 0;   // of them, those that take no bytes
    std::uint32_t run_bytes = 0;
  };
  struct Abbrev {
    std::uint16_t tag = 0;
    bool children = false;
    // Tells a defined code from a gap: when the table is resized for code 9, the slots below it
    // exist but stay false.
    bool used = false;
    bool indexed = false;  // has a strx or addrx form (or one DW_FORM_indirect may make so)
    std::uint32_t form_begin = 0, form_count = 0;
    std::uint32_t kept = 0;  // of the forms, those whose attributes are kept
    std::uint64_t attr_bits = 0;  // as DwarfDie::attr_bits
    std::uint32_t lookup = 0;     // as DwarfDie::lookup
  };
  std::vector<AttrForm> forms;  // every abbreviation's (attribute, form) pairs
  std::vector<Abbrev> dense;  // by code, for codes below dense.size()
  // The others, sorted by code: searched by halves (the codes are the
  // input's, and a hash table of them could be made to put all in one
  // bucket).
  std::vector<std::pair<std::uint64_t, Abbrev>> sparse;

  // Returns null for a code the table does not define. A code below dense.size() needs no second
  // search, since codes enter `sparse` only from dense_size up, and `dense` never grows beyond
  // that.
  const Abbrev *find(std::uint64_t code) const {
    if (code < dense.size()) return dense[code].used ? &dense[code] : nullptr;
    auto it = std::lower_bound(sparse.begin(), sparse.end(), code,
                               [](const std::pair<std::uint64_t, Abbrev> &e, std::uint64_t c) { return e.first < c; });
    return it == sparse.end() || it->first != code ? nullptr : &it->second;
  }
};

// The kept attributes of an abbreviation with many, sorted by name and
// then place: a DIE of it finds each in a search by halves instead of a
// walk over them all (many DIEs may ask one such DIE for what it lacks).
std::uint32_t Dwarf::add_lookup(const Abbrevs &table, std::uint32_t form_begin, std::uint32_t form_count,
                                std::uint32_t kept) {
  take(DwarfSect::abbrev, 0, std::uint64_t{kept} * sizeof(DwarfAttrPlace) + sizeof(std::vector<DwarfAttrPlace>));
  std::vector<DwarfAttrPlace> &places = lookups_.emplace_back();
  places.reserve(kept);
  std::uint32_t k = 0;
  // k counts kept attributes only, as read_unit does when it fills attrs_, so a place is an index
  // from the DIE's attr_begin. Kept names 0x49, 0x03, 0x11 in that order become (0x03, 1), (0x11,
  // 2), (0x49, 0).
  for (std::uint32_t i = 0; i < form_count; i++)
    if (table.forms[form_begin + i].keep) places.push_back({table.forms[form_begin + i].name, k++});
  // Equal names are ordered by place, so a search for the first match finds the one that comes
  // first in the DIE.
  std::sort(places.begin(), places.end(), [](const DwarfAttrPlace &a, const DwarfAttrPlace &b) {
    return a.name != b.name ? a.name < b.name : a.place < b.place;
  });
  return static_cast<std::uint32_t>(lookups_.size());
}

// Builds the table at `offset` at the first request and returns the same one afterwards. The
// tables are held by pointer, so a reference stays good while further ones are added.
const Dwarf::Abbrevs &Dwarf::abbrevs(std::uint64_t offset) {
  auto it = abbrev_tables_.find(offset);
  if (it != abbrev_tables_.end()) return *it->second;

  const Section &sec = sect(DwarfSect::abbrev);
  // Even an empty table has a terminating 0 byte, so an offset equal to the size is already wrong.
  if (offset >= sec.size())
    fail(DwarfSect::abbrev, offset, "abbreviation table outside the section (size 0x%zx)", sec.size());
  Cursor c(*this, DwarfSect::abbrev, offset);
  take(DwarfSect::abbrev, offset, sizeof(Abbrevs) + 64);
  auto table = std::make_unique<Abbrevs>();
  struct Entry {
    std::uint64_t code;
    Abbrevs::Abbrev abbrev;
  };
  std::vector<Entry> entries;
  for (;;) {
    std::uint64_t at = c.pos();
    std::uint64_t code = c.uleb("abbreviation code");
    if (code == 0) break;
    Abbrevs::Abbrev ab;
    std::uint64_t tag = c.uleb("tag");
    // The tag is stored in 16 bits; without the check a larger one would be cut to some other,
    // valid tag.
    if (tag > 0xFFFF) c.fail(at, "abbreviation %llu: tag 0x%llx out of range", static_cast<unsigned long long>(code),
                             static_cast<unsigned long long>(tag));
    ab.tag = static_cast<std::uint16_t>(tag);
    std::uint8_t children = c.u8("children flag");
    if (children > 1) c.fail(c.pos() - 1, "abbreviation %llu: children flag %u", static_cast<unsigned long long>(code), children);
    ab.children = children == 1;
    ab.used = true;
    ab.form_begin = static_cast<std::uint32_t>(table->forms.size());
    for (;;) {
      std::uint64_t spec_at = c.pos();
      std::uint64_t name = c.uleb("attribute name");
      std::uint64_t form = c.uleb("attribute form");
      // Only a pair of zeros ends the list. A single zero is an error, caught next along with
      // values that do not fit the 16-bit fields.
      if (name == 0 && form == 0) break;
      if (name == 0 || name > 0xFFFF || form == 0 || form > 0xFFFF)
        c.fail(spec_at, "abbreviation %llu: bad attribute 0x%llx or form 0x%llx", static_cast<unsigned long long>(code),
               static_cast<unsigned long long>(name), static_cast<unsigned long long>(form));
      // The constant follows its pair in the table and has to be read even for an attribute that
      // will be dropped, or the next pair would start in the middle of it.
      std::int64_t implicit = form == DW_FORM_implicit_const ? c.sleb("implicit constant") : 0;
      const bool keep = !drop_descriptive_ || !is_descriptive(name);
      room(table->forms, 1, DwarfSect::abbrev, spec_at);
      table->forms.push_back({static_cast<std::uint16_t>(name), static_cast<std::uint16_t>(form), implicit, keep});
      if (!keep) continue;
      ab.kept++;
      ab.attr_bits |= dwarf_attr_bit(static_cast<std::uint16_t>(name));
      // DW_FORM_indirect counts as indexed because the real form is given in each DIE and is not
      // known yet.
      if (form == DW_FORM_indirect || is_strx(static_cast<std::uint16_t>(form)) ||
          is_addrx(static_cast<std::uint16_t>(form)))
        ab.indexed = true;
    }
    ab.form_count = static_cast<std::uint32_t>(table->forms.size() - ab.form_begin);
    // The runs, from the last form back (bounded so that their fields
    // cannot overflow).
    for (std::uint32_t i = ab.form_count; i-- > 0;) {
      Abbrevs::AttrForm &f = table->forms[ab.form_begin + i];
      // A kept attribute is treated like one of unknown size: it starts no run and ends the one
      // before it.
      const int size = f.keep ? -1 : fixed_form_size(f.form);
      if (size < 0) continue;
      const Abbrevs::AttrForm *next = i + 1 < ab.form_count ? &table->forms[ab.form_begin + i + 1] : nullptr;
      // At 0xFFFF forms a new run begins instead. The two simply follow each other, and the reader
      // takes two steps.
      const bool extend = next && next->run_forms > 0 && next->run_forms < 0xFFFF;
      f.run_forms = static_cast<std::uint16_t>(1 + (extend ? next->run_forms : 0));
      f.run_zero = static_cast<std::uint16_t>((size == 0) + (extend ? next->run_zero : 0));
      f.run_bytes = static_cast<std::uint32_t>(size) + (extend ? next->run_bytes : 0);
    }
    room(entries, 1, DwarfSect::abbrev, at, true);
    entries.push_back({code, ab});
  }
  // Tables that overlap (units pointing into the middle of another's table)
  // would each be read again: bound the total to keep the cost linear.
  abbrev_bytes_read_ += c.pos() - offset;
  if (abbrev_bytes_read_ > 4 * static_cast<std::uint64_t>(sec.size()) + 4096)
    fail(DwarfSect::abbrev, offset, "abbreviation tables overlap too much");

  // Keeps the dense vector in proportion to the entries. With 10 entries, codes up to 83 are
  // dense; a lone entry with code 60000 goes to `sparse` instead of forcing 60001 slots.
  std::uint64_t dense_size = std::min<std::uint64_t>(2 * entries.size() + 64, 1u << 16);
  for (Entry &e : entries) {
    // Has to be done before the entry is copied into either container below, or the copy that
    // `find` returns would lack its lookup.
    if (e.abbrev.kept > MANY_ATTRIBUTES)
      e.abbrev.lookup = add_lookup(*table, e.abbrev.form_begin, e.abbrev.form_count, e.abbrev.kept);
    if (e.code < dense_size) {
      if (table->dense.size() <= e.code) {
        room(table->dense, e.code + 1 - table->dense.size(), DwarfSect::abbrev, offset);
        table->dense.resize(e.code + 1);
      }
      // Two definitions would make the layout of a DIE ambiguous, so the second is refused.
      if (table->dense[e.code].used)
        fail(DwarfSect::abbrev, offset, "abbreviation code %llu defined twice", static_cast<unsigned long long>(e.code));
      table->dense[e.code] = e.abbrev;
    } else {
      room(table->sparse, 1, DwarfSect::abbrev, offset);
      table->sparse.emplace_back(e.code, e.abbrev);
    }
  }
  // Sorted for the search in `find`, and also to bring equal codes side by side for the duplicate
  // check.
  std::stable_sort(table->sparse.begin(), table->sparse.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (std::size_t i = 1; i < table->sparse.size(); i++)
    if (table->sparse[i].first == table->sparse[i - 1].first)
      fail(DwarfSect::abbrev, offset, "abbreviation code %llu defined twice",
           static_cast<unsigned long long>(table->sparse[i].first));
  // Entered last, when every check has passed, so the map never holds a table that is only half
  // built.
  return *(abbrev_tables_[offset] = std::move(table));
}

// ---- Units and DIEs ----

// Inlined into the DIE loop: it runs once for every attribute.
[[gnu::always_inline]] inline void Dwarf::read_value(Cursor &c, DwarfUnit &u, DwarfAttr &a, std::uint64_t form,
                                                     std::int64_t implicit, bool indirect) {
  // Forms that hold a plain constant set just a.u and leave a.kind as it was constructed, so a
  // kept attribute must be a new element, not a reused one.
  a.form = static_cast<std::uint16_t>(form);
  a.offset = static_cast<std::uint32_t>(c.pos());
  // The length is checked before it is cut to 32 bits for DwarfBytes. Just the place is recorded;
  // the contents are fetched with bytes() when wanted.
  auto block = [&](std::uint64_t len, DwarfValue kind) {
    c.need(len, "block");
    a.kind = kind;
    a.set_bytes(DwarfBytes{DwarfSect::info, static_cast<std::uint32_t>(c.pos()), static_cast<std::uint32_t>(len)});
    c.skip(len, "block");
  };
  switch (form) {
    case DW_FORM_addr:
      a.kind = DwarfValue::address;
      a.set_addr(c.address("address"));
      break;
    case DW_FORM_block1: block(c.u8("block length"), DwarfValue::block); break;
    case DW_FORM_block2: block(c.u16("block length"), DwarfValue::block); break;
    case DW_FORM_block4: block(c.u32("block length"), DwarfValue::block); break;
    case DW_FORM_block: block(c.uleb("block length"), DwarfValue::block); break;
    case DW_FORM_exprloc: block(c.uleb("expression length"), DwarfValue::exprloc); break;
    case DW_FORM_data16: block(16, DwarfValue::block); break;
    case DW_FORM_data1: a.u = c.u8("constant"); break;
    case DW_FORM_data2: a.u = c.u16("constant"); break;
    case DW_FORM_data4: {
      // Before DWARF 4 data4 doubles as a section offset (DW_AT_stmt_list,
      // location lists) or, relocated against code, an address.
      const DwarfReloc *r = nullptr;
      const std::uint32_t raw = c.u32_reloc("constant", r);
      if (!r) {
        a.u = raw;
      } else if (r->target_section == DWARF_ABS) {
        // An absolute symbol has a value but no section, so the sum is still a constant, not an
        // address.
        a.u = r->symbol_value + raw;
      } else if (is_debug_index(r->target_section)) {
        // Against a debug section the field is an offset into it, whatever the form says; against
        // any other section, below, it is an address there.
        a.kind = DwarfValue::section_offset;
        a.u = r->symbol_value + raw;
      } else {
        a.kind = DwarfValue::address;
        a.set_addr(DwarfAddr{r->target_section, r->symbol_value + raw});
      }
      break;
    }
    case DW_FORM_data8: a.u = c.u64("constant"); break;
    case DW_FORM_sdata:
      a.kind = DwarfValue::signed_constant;
      // Kept as the two's complement bits in the unsigned field; the kind tells a reader to take
      // them as signed.
      a.u = static_cast<std::uint64_t>(c.sleb("constant"));
      break;
    case DW_FORM_udata: a.u = c.uleb("constant"); break;
    case DW_FORM_implicit_const:
      // The constant would have to come from the abbreviation table, but there the form is
      // DW_FORM_indirect and no constant was read.
      if (indirect) c.fail(a.offset, "DW_FORM_indirect names DW_FORM_implicit_const");
      a.kind = DwarfValue::signed_constant;
      a.u = static_cast<std::uint64_t>(implicit);
      break;
    case DW_FORM_flag:
      a.kind = DwarfValue::flag;
      a.u = c.u8("flag") != 0;
      break;
    case DW_FORM_flag_present:
      a.kind = DwarfValue::flag;
      a.u = 1;
      break;
    case DW_FORM_string:
      a.kind = DwarfValue::string;
      a.set_str(c.cstr("string"));
      break;
    case DW_FORM_strp:
    case DW_FORM_line_strp: {
      a.kind = DwarfValue::string;
      DwarfSect s = form == DW_FORM_strp ? DwarfSect::str : DwarfSect::line_str;
      // a.offset goes along so that a bad string offset is reported at the attribute that holds
      // it.
      a.set_str(string_at(s, c.offset("string offset"), a.offset, DwarfSect::info));
      break;
    }
    case DW_FORM_strx:
    case DW_FORM_GNU_str_index:
    case DW_FORM_addrx:
    case DW_FORM_GNU_addr_index:
      // Only the index is stored for now. Its base may be in an attribute further on in the same
      // unit DIE, so resolve_indexed does the rest after the whole DIE is read.
      a.kind = is_strx(a.form) ? DwarfValue::string : DwarfValue::address;
      a.u = c.uleb("index");
      break;
    case DW_FORM_strx1: case DW_FORM_strx2: case DW_FORM_strx3: case DW_FORM_strx4:
    case DW_FORM_addrx1: case DW_FORM_addrx2: case DW_FORM_addrx3: case DW_FORM_addrx4: {
      // The codes are consecutive, so the distance from the first gives the size: strx3 is 2 past
      // strx1, hence 3 bytes.
      unsigned size = (form - (is_strx(a.form) ? DW_FORM_strx1 : DW_FORM_addrx1)) + 1;
      a.kind = is_strx(a.form) ? DwarfValue::string : DwarfValue::address;
      a.u = size == 3 ? c.u24("index") : c.fixed(size, "index");
      break;
    }
    case DW_FORM_ref1: case DW_FORM_ref2: case DW_FORM_ref4: case DW_FORM_ref8: case DW_FORM_ref_udata: {
      // The fixed forms double in size from one code to the next: ref1, ref2, ref4 and ref8 give
      // shifts 0 to 3 and so 1, 2, 4 and 8 bytes.
      std::uint64_t v = form == DW_FORM_ref_udata ? c.uleb("reference")
                        : c.fixed(1u << (form - DW_FORM_ref1), "reference");
      // The value counts from the start of the unit, and testing it before the addition rules out
      // a sum that wraps. In a unit at 0x100-0x180, 0x2a becomes section offset 0x12a and 0x80 is
      // refused.
      if (v >= u.end - u.offset)
        c.fail(a.offset, "reference 0x%llx outside its unit (0x%x-0x%x)", static_cast<unsigned long long>(v + u.offset),
               u.offset, u.end);
      a.kind = DwarfValue::reference;
      a.u = u.offset + v;
      break;
    }
    case DW_FORM_ref_addr:
      a.kind = DwarfValue::reference;
      // Counts from the start of the section, not the unit, so the target may be unread;
      // read_units resolves it at the end.
      a.u = c.offset("reference");
      break;
    case DW_FORM_ref_sig8:
      a.kind = DwarfValue::signature;
      a.u = c.u64("type signature");
      break;
    case DW_FORM_ref_sup4:
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
      // The target lies in a supplementary object file, so the offset is kept as it is and never
      // matched with a DIE here.
      a.kind = DwarfValue::supplementary;
      a.u = c.u32("offset");
      break;
    case DW_FORM_ref_sup8:
      a.kind = DwarfValue::supplementary;
      a.u = c.u64("offset");
      break;
    case DW_FORM_sec_offset:
      a.kind = DwarfValue::section_offset;
      a.u = c.offset("section offset");
      break;
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
      // Left as an index: unlike strings and addresses, lists are not looked up while the DIEs are
      // read.
      a.kind = form == DW_FORM_loclistx ? DwarfValue::loclist_index : DwarfValue::rnglist_index;
      a.u = c.uleb("list index");
      break;
    case DW_FORM_indirect:
      if (indirect) c.fail(a.offset, "DW_FORM_indirect names DW_FORM_indirect");
      read_indirect(c, u, a);
      break;
    default:
      // Without the size of the value there is no telling where the next attribute starts, so the
      // reading cannot go on.
      c.fail(a.offset, "unknown attribute form 0x%llx", static_cast<unsigned long long>(form));
  }
}

// Reads the real form from the DIE and decodes the value by it. a.form ends up as that real form,
// which lets resolve_indexed and the collecting of references treat the attribute like a direct
// one.
void Dwarf::read_indirect(Cursor &c, DwarfUnit &u, DwarfAttr &a) {
  std::uint64_t real = c.uleb("form");
  if (real == DW_FORM_indirect) c.fail(a.offset, "DW_FORM_indirect names DW_FORM_indirect");
  // Tested before read_value stores the form in 16 bits.
  if (real > 0xFFFF) c.fail(a.offset, "unknown attribute form 0x%llx", static_cast<unsigned long long>(real));
  std::uint32_t at = a.offset;
  read_value(c, u, a, real, 0, true);
  a.offset = at;  // where the attribute starts, its form included
}

// Reads the unit at `offset`, header first, and appends its DIEs and attributes to the common
// tables. References by DW_FORM_ref_addr are only noted in ref_addr_attrs for the caller.
void Dwarf::read_unit(std::uint64_t offset, std::vector<std::uint32_t> &ref_addr_attrs) {
  Cursor c(*this, DwarfSect::info, offset);
  std::uint32_t length = c.u32("unit length");
  if (length == 0xFFFFFFFFu) c.fail(offset, "64-bit DWARF is not supported");
  if (length >= 0xFFFFFFF0u) c.fail(offset, "reserved unit length 0x%x", length);
  // From here the cursor stops at the end of the unit, so a damaged DIE cannot read on into the
  // next one.
  c.set_end(c.pos() + length);

  DwarfUnit u;
  u.offset = static_cast<std::uint32_t>(offset);
  u.end = static_cast<std::uint32_t>(c.end());
  u.version = c.u16("unit version");
  if (u.version < 2 || u.version > 5) c.fail(offset + 4, "DWARF version %u is not supported", u.version);
  // DWARF 5 puts the unit type and address size before the abbreviation offset; earlier versions
  // have no type and give the address size last.
  if (u.version >= 5) {
    u.unit_type = c.u8("unit type");
    u.address_size = c.u8("address size");
    u.abbrev_offset = c.offset("abbreviation offset");
    switch (u.unit_type) {
      case DW_UT_compile:
      case DW_UT_partial:
        break;
      case DW_UT_type:
      case DW_UT_split_type:
        u.signature = c.u64("type signature");
        u.type_offset = c.u32("type offset");
        break;
      case DW_UT_skeleton:
      case DW_UT_split_compile:
        u.dwo_id = c.u64("unit id");
        break;
      default:
        c.fail(offset + 6, "unknown unit type 0x%x", u.unit_type);
    }
  } else {
    u.unit_type = DW_UT_compile;
    u.abbrev_offset = c.offset("abbreviation offset");
    u.address_size = c.u8("address size");
  }
  if (u.address_size != 4) c.fail(offset, "address size %u, not 4", u.address_size);
  // The unit type shows this in DWARF 5 only; for units without such a type, the name of a split
  // file in the unit DIE sets it later.
  u.split = u.unit_type == DW_UT_skeleton || u.unit_type == DW_UT_split_compile || u.unit_type == DW_UT_split_type;

  const Abbrevs &ab = abbrevs(u.abbrev_offset);
  const std::uint32_t unit_index = static_cast<std::uint32_t>(units_.size());
  u.die_begin = static_cast<std::uint32_t>(dies_.size());
  // The attributes holding references within the unit, resolved at its end.
  std::vector<std::uint32_t> unit_refs;
  // The open DIEs (parents of the next one) and, per level, the last DIE read there.
  std::vector<std::uint32_t> parents, last;
  // `last` has one level more than `parents` throughout, for the top level, so last.back() is
  // valid even before the first DIE.
  last.push_back(DWARF_NO_DIE);
  bool root_done = false;
  const std::uint64_t zero_size_limit = sect(DwarfSect::info).size() + 4096;

  while (!c.at_end()) {
    std::uint64_t die_at = c.pos();
    std::uint64_t code = c.uleb("abbreviation code");
    if (code == 0) {
      // The end of a list of children; at the top level, padding.
      if (!parents.empty()) {
        // Both stacks shrink together; the closed DIE is then the last one read on its level, and
        // the next DIE becomes its sibling.
        parents.pop_back();
        last.pop_back();
      }
      continue;
    }
    if (parents.empty() && root_done) c.fail(die_at, "a second DIE at the top level of the unit");
    const Abbrevs::Abbrev *a = ab.find(code);
    if (!a)
      c.fail(die_at, "unknown abbreviation code %llu (table at .debug_abbrev offset 0x%x)",
             static_cast<unsigned long long>(code), u.abbrev_offset);
    auto index = static_cast<std::uint32_t>(dies_.size());
    DwarfDie d;
    d.offset = static_cast<std::uint32_t>(die_at);
    d.tag = a->tag;
    d.unit = unit_index;
    d.depth = static_cast<std::uint32_t>(parents.size());
    d.parent = parents.empty() ? DWARF_NO_DIE : parents.back();
    // For a parent A with children B and C, B finds no predecessor and becomes A's first_child; C
    // finds B and becomes its next_sibling. The index is already known, though the DIE itself is
    // appended further down.
    if (last.back() != DWARF_NO_DIE)
      dies_[last.back()].next_sibling = index;
    else if (d.parent != DWARF_NO_DIE)
      dies_[d.parent].first_child = index;
    last.back() = index;

    d.attr_begin = static_cast<std::uint32_t>(attrs_.size());
    // Counts kept attributes only, matching the slots added below and the places in a lookup list.
    d.attr_count = a->kept;
    d.attr_bits = a->attr_bits;
    d.lookup = a->lookup;
    // Decoded in place: a DwarfAttr is large, and most DIEs have several.
    // (In locals: the stores below could otherwise alias them.)
    const std::uint32_t form_count = a->form_count;
    // The DIE, its attributes and their places in the lists of references
    // to resolve, taken at once; the tables' room was reserved ahead.
    take(DwarfSect::info, die_at, sizeof(DwarfDie) + std::uint64_t{a->kept} * (sizeof(DwarfAttr) + sizeof(std::uint32_t)));
    // Growth doubles the table, so the copying stays linear overall when the reserved room runs
    // out.
    if (dies_.size() == dies_.capacity()) dies_.reserve(2 * dies_.size() + 1);
    if (attrs_.capacity() - attrs_.size() < a->kept) attrs_.reserve(std::max(2 * attrs_.size(), attrs_.size() + a->kept));
    attrs_.resize(attrs_.size() + a->kept);
    // Taken after the resize, which may move the table, and used only until the next DIE.
    DwarfAttr *out = attrs_.data() + d.attr_begin;
    const Abbrevs::AttrForm *forms = ab.forms.data() + a->form_begin;
    DwarfAttr dropped;
    for (std::uint32_t i = 0, k = 0; i < form_count; i++) {
      // A run starts here: its values are neither decoded nor checked, just skipped. Attributes
      // without data still count towards their limit.
      if (const Abbrevs::AttrForm &f = forms[i]; f.run_forms) {
        c.skip(f.run_bytes, "attribute values");
        if (f.run_zero && (zero_size_attrs_ += f.run_zero) > zero_size_limit)
          c.fail(die_at, "too many attributes without data");
        // The loop adds the last step: a run of 3 at i = 2 sets i to 4, and the next form looked
        // at is 5.
        i += f.run_forms - 1u;
        continue;
      }
      const bool keep = forms[i].keep;
      // A dropped attribute outside a run is decoded into a scratch object, merely to move the
      // cursor past it.
      DwarfAttr &attr = keep ? out[k] : dropped;
      attr.name = forms[i].name;
      read_value(c, u, attr, forms[i].form, forms[i].implicit, false);
      if (attr.form == DW_FORM_flag_present || attr.form == DW_FORM_implicit_const) {
        // These take no bytes of the DIE: bound them, or a few bytes of
        // input could make any number of attributes.
        if (++zero_size_attrs_ > zero_size_limit) c.fail(die_at, "too many attributes without data");
      }
      if (!keep) continue;
      // Noted by index, because attrs_ may move as later DIEs are added. A dropped reference never
      // gets here and so is never resolved.
      if (attr.kind == DwarfValue::reference)
        (attr.form == DW_FORM_ref_addr ? ref_addr_attrs : unit_refs).push_back(d.attr_begin + k);
      k++;
    }
    dies_.push_back(d);

    if (!root_done) {
      // The unit DIE gives the bases of the indexed forms, its own included.
      root_done = true;
      // All bases are gathered before any index is resolved, since the order of attributes is
      // free: the name of the unit may use strx1 and come before DW_AT_str_offsets_base.
      for (std::uint32_t i = 0; i < d.attr_count; i++) {
        const DwarfAttr &at = attrs_[d.attr_begin + i];
        // Before DWARF 4 an offset may come as data4, which without a relocation is read as an
        // unsigned constant.
        bool offset_like = at.kind == DwarfValue::section_offset || at.kind == DwarfValue::unsigned_constant;
        switch (at.name) {
          case DW_AT_str_offsets_base:
            if (offset_like) u.str_offsets_base = at.u, u.has_str_offsets_base = true;
            break;
          case DW_AT_addr_base:
          case DW_AT_GNU_addr_base:
            if (offset_like) u.addr_base = at.u, u.has_addr_base = true;
            break;
          case DW_AT_rnglists_base:
          case DW_AT_GNU_ranges_base:
            if (offset_like) u.rnglists_base = at.u, u.has_rnglists_base = true;
            break;
          case DW_AT_loclists_base:
            if (offset_like) u.loclists_base = at.u, u.has_loclists_base = true;
            break;
          case DW_AT_dwo_name:
          case DW_AT_GNU_dwo_name:
            u.split = true;
            break;
          default:
            break;
        }
      }
    }
    if (a->indexed)
      for (std::uint32_t i = 0; i < d.attr_count; i++) resolve_indexed(u, attrs_[d.attr_begin + i]);
    // True just after the unit DIE. It has to follow resolve_indexed, as DW_AT_low_pc may itself
    // have an addrx form.
    if (dies_.size() == u.die_begin + 1) {
      if (const DwarfAttr *lp = attr(dies_[u.die_begin], DW_AT_low_pc); lp && lp->kind == DwarfValue::address)
        u.low_pc = lp->addr();
    }

    if (a->children) {
      // Bounds the two stacks, and with them the depth that later walks of the tree have to
      // expect.
      if (parents.size() + 1 >= DWARF_MAX_DEPTH) c.fail(die_at, "DIEs nested deeper than %u", DWARF_MAX_DEPTH);
      parents.push_back(index);
      last.push_back(DWARF_NO_DIE);
    }
  }
  // A unit of nothing but padding is refused, so every unit in the table has its DIE at die_begin.
  if (!root_done) c.fail(offset, "unit without DIEs");
  u.die_end = static_cast<std::uint32_t>(dies_.size());

  // References within the unit, now that all its DIEs are known.  Each DIE
  // takes a byte at least: no more than 16 start in 16 bytes.
  if (!unit_refs.empty()) {
    const DwarfDie *first = dies_.data() + u.die_begin;
    auto offset_of = [first](std::uint32_t k) { return first[k].offset; };
    OffsetBuckets index;
    // Only asks whether the index would fit, without taking the room: it is gone again at the end
    // of this block.
    if (budget_ && !budget_->fits(((u.end - u.offset) >> 4) * 4 + 4)) over_budget(DwarfSect::info, u.offset);
    index.build(u.offset, u.end - u.offset, u.die_end - u.die_begin, 4, offset_of);
    for (std::uint32_t i : unit_refs) {
      DwarfAttr &a = attrs_[i];
      std::uint32_t k = index.find(a.u, offset_of);
      if (k == OffsetBuckets::NONE)
        fail(DwarfSect::info, a.offset, "reference to 0x%llx, where no DIE of the unit starts",
             static_cast<unsigned long long>(a.u));
      // The index counts from the unit's first DIE, while the attribute stores a position in the
      // whole table.
      a.set_die(u.die_begin + k);
    }
  }
  room(units_, 1, DwarfSect::info, offset);
  // Added last, complete with bases and DIE range; read_units takes the start of the next unit
  // from it.
  units_.push_back(u);
}

// Returns a view into the section, without its NUL. An offset outside is blamed on the place that
// named it, `from` in from_sect; a missing NUL is blamed on the string section itself.
std::string_view Dwarf::string_at(DwarfSect s, std::uint64_t offset, std::uint64_t from, DwarfSect from_sect) const {
  const Section &sec = sect(s);
  if (offset >= sec.size())
    fail(from_sect, from, "string offset 0x%llx outside %s (size 0x%zx)", static_cast<unsigned long long>(offset),
         dwarf_sect_name(s), sec.size());
  const auto *start = reinterpret_cast<const char *>(sec.bytes.data() + offset);
  const char *nul = find_nul(start, sec.size() - offset);
  if (!nul) fail(s, offset, "string without its NUL");
  return std::string_view(start, static_cast<std::size_t>(nul - start));
}

std::uint64_t Dwarf::str_offset(const DwarfUnit &u, std::uint64_t index, DwarfSect from, std::uint64_t at) const {
  // Without DW_AT_str_offsets_base: just past the DWARF 5 header of the
  // section's first contribution.
  std::uint64_t base = u.has_str_offsets_base ? u.str_offsets_base : 8;
  const Section &so = sect(DwarfSect::str_offsets);
  // The index is compared with the number of entries first, because index * 4 could wrap for a
  // huge index and then appear to be inside the section.
  if (index >= so.size() / 4 || !so.bytes.contains(base + index * 4, 4))
    fail(from, at, "string index %llu outside .debug_str_offsets", static_cast<unsigned long long>(index));
  return read_offset(DwarfSect::str_offsets, base + index * 4);
}

DwarfAddr Dwarf::indexed_address(const DwarfUnit &u, std::uint64_t index, DwarfSect from, std::uint64_t at) const {
  // Without a base, 8 again skips one DWARF 5 header: length 4, version 2, address size 1, segment
  // selector size 1.
  std::uint64_t base = u.has_addr_base ? u.addr_base : 8;
  const Section &as = sect(DwarfSect::addr);
  if (index >= as.size() / 4 || !as.bytes.contains(base + index * 4, 4))
    fail(from, at, "address index %llu outside .debug_addr", static_cast<unsigned long long>(index));
  return read_address(DwarfSect::addr, base + index * 4);
}

// Expects a.u to hold the bare index left by read_value and replaces it with the string or
// address; attributes of other forms are untouched. The unit's bases must be set before.
void Dwarf::resolve_indexed(const DwarfUnit &u, DwarfAttr &a) const {
  if (is_strx(a.form))
    a.set_str(string_at(DwarfSect::str, str_offset(u, a.u, DwarfSect::info, a.offset), a.offset, DwarfSect::info));
  else if (is_addrx(a.form))
    a.set_addr(indexed_address(u, a.u, DwarfSect::info, a.offset));
}

// ---- Lookups ----

const DwarfAttr *Dwarf::attr_by_name(const DwarfDie &d, std::uint16_t name) const {
  // Only for a DIE whose `lookup` is not 0, as the lists are numbered from 1. Of attributes with
  // the same name the first in the DIE is returned, or null if there is none.
  const std::vector<DwarfAttrPlace> &places = lookups_[d.lookup - 1];
  auto it = std::lower_bound(places.begin(), places.end(), name,
                             [](const DwarfAttrPlace &p, std::uint16_t n) { return p.name < n; });
  return it != places.end() && it->name == name ? attrs_.data() + d.attr_begin + it->place : nullptr;
}

// The end is exclusive. DW_AT_high_pc may be an address or a length: low 0x100 with constant 0x20
// gives 0x100-0x120. On false, out.begin may already have been written, so `out` counts only when
// the result is true.
bool Dwarf::pc_range(const DwarfDie &d, DwarfRange &out) const {
  const DwarfAttr *lo = attr(d, DW_AT_low_pc), *hi = attr(d, DW_AT_high_pc);
  if (!lo || !hi || lo->kind != DwarfValue::address) return false;
  out.begin = lo->addr();
  if (hi->kind == DwarfValue::address) {
    // Addresses in different sections have no distance between them. An end equal to the start
    // passes, as an empty range.
    if (hi->addr().section != lo->addr().section || hi->addr().offset < lo->addr().offset) return false;
    out.end = hi->addr();
  } else if (hi->kind == DwarfValue::unsigned_constant && hi->u <= 0xFFFFFFFFu - lo->addr().offset) {
    out.end = DwarfAddr{lo->addr().section, lo->addr().offset + static_cast<std::uint32_t>(hi->u)};
  } else {
    return false;
  }
  return true;
}

void Dwarf::chain_too_long(std::uint32_t d, std::uint16_t name, unsigned steps) const {
  fail(DwarfSect::info, dies_[d].offset, "chain of attribute 0x%x longer than %u DIEs (a loop?)", name, steps);
}

// Relies on dies_ being in offset order, which holds because units and their DIEs are appended as
// they lie in the section. An offset in the middle of a DIE matches nothing and gives
// DWARF_NO_DIE.
std::uint32_t Dwarf::find_die(std::uint64_t info_offset) const {
  auto it = std::lower_bound(dies_.begin(), dies_.end(), info_offset,
                             [](const DwarfDie &d, std::uint64_t o) { return d.offset < o; });
  return it != dies_.end() && it->offset == info_offset ? static_cast<std::uint32_t>(it - dies_.begin())
                                                         : DWARF_NO_DIE;
}

}  // namespace tarvok
