// Objects made by gcc 12 and clang 14 (-gdwarf-2 to -gdwarf-5, -O0 and -O2,
// C and C++, with and without -ffunction-sections) read by the DWARF
// reader and checked against what readelf and objdump print for the same
// objects, and against the objects' symbol tables for what only the
// relocations tell.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <sstream>

#include "dwarf/dwarfdefs.h"
#include "dwarf_input.h"

namespace tarvok::test {
namespace {

const char *const FIXTURES[] = {"c-O0-dw2",     "c-O0-dw3",       "c-O0-dw4",       "c-O0-dw5",
                                "c-O2-dw4",     "c-O2-dw5",       "c-O2-ffs-dw5",   "c-O0-ffs-dw4",
                                "cxx-O0-dw5",   "cxx-O2-dw4",     "clang-c-O0-dw5", "clang-c-O2-dw5",
                                "clang-cxx-O0-dw4", "c-split-dw4",    "c-split-dw5"};

bool is_skeleton(const std::string &name) { return name.find("split") != std::string::npos; }

std::string data_path(const std::string &name) { return std::string(TARVOK_TEST_DATA) + "/dwarf/" + name; }

std::string text_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string &path) {
  std::vector<std::string> out;
  std::istringstream in(text_of(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// What readelf --debug-dump=info prints of one DIE.
struct ReadelfAttr {
  std::uint32_t offset;
  std::string name, value;
};
struct ReadelfDie {
  std::uint32_t offset, depth;
  std::string tag;
  std::vector<ReadelfAttr> attrs;
};

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  return s.substr(i);
}

std::vector<ReadelfDie> readelf_dies(const std::string &name) {
  std::vector<ReadelfDie> dies;
  for (const std::string &l : lines_of(data_path(name + ".info.txt"))) {
    unsigned depth, off;
    char tag[128];
    if (std::sscanf(l.c_str(), " <%u><%x>: Abbrev Number: %*u (%127[^)])", &depth, &off, tag) == 3) {
      dies.push_back({off, depth, tag, {}});
      continue;
    }
    char at[128];
    int used = 0;
    if (!dies.empty() && std::sscanf(l.c_str(), " <%x> %127[^: ] :%n", &off, at, &used) == 2 && used > 0 &&
        std::string(at).rfind("DW_AT", 0) == 0)
      dies.back().attrs.push_back({off, at, trim(l.substr(static_cast<std::size_t>(used)))});
  }
  return dies;
}

std::map<unsigned, std::string> tag_names() {
  return {{DW_TAG_array_type, "DW_TAG_array_type"},
          {DW_TAG_class_type, "DW_TAG_class_type"},
          {DW_TAG_enumeration_type, "DW_TAG_enumeration_type"},
          {DW_TAG_formal_parameter, "DW_TAG_formal_parameter"},
          {DW_TAG_lexical_block, "DW_TAG_lexical_block"},
          {DW_TAG_member, "DW_TAG_member"},
          {DW_TAG_pointer_type, "DW_TAG_pointer_type"},
          {DW_TAG_reference_type, "DW_TAG_reference_type"},
          {DW_TAG_compile_unit, "DW_TAG_compile_unit"},
          {DW_TAG_type_unit, "DW_TAG_type_unit"},
          {DW_TAG_skeleton_unit, "DW_TAG_skeleton_unit"},
          {DW_TAG_structure_type, "DW_TAG_structure_type"},
          {DW_TAG_subroutine_type, "DW_TAG_subroutine_type"},
          {DW_TAG_typedef, "DW_TAG_typedef"},
          {DW_TAG_union_type, "DW_TAG_union_type"},
          {DW_TAG_unspecified_parameters, "DW_TAG_unspecified_parameters"},
          {DW_TAG_inheritance, "DW_TAG_inheritance"},
          {DW_TAG_inlined_subroutine, "DW_TAG_inlined_subroutine"},
          {DW_TAG_subrange_type, "DW_TAG_subrange_type"},
          {DW_TAG_base_type, "DW_TAG_base_type"},
          {DW_TAG_const_type, "DW_TAG_const_type"},
          {DW_TAG_enumerator, "DW_TAG_enumerator"},
          {DW_TAG_subprogram, "DW_TAG_subprogram"},
          {0x2f, "DW_TAG_template_type_param"},
          {DW_TAG_variable, "DW_TAG_variable"},
          {DW_TAG_namespace, "DW_TAG_namespace"},
          {DW_TAG_rvalue_reference_type, "DW_TAG_rvalue_reference_type"},
          {DW_TAG_call_site, "DW_TAG_call_site"},
          {DW_TAG_GNU_call_site, "DW_TAG_GNU_call_site"}};
}

struct Loaded {
  DwarfObject obj;
  std::unique_ptr<Dwarf> dw;
};

std::unique_ptr<Loaded> load(const std::string &name) {
  auto l = std::make_unique<Loaded>();
  std::string bytes = text_of(data_path(name + ".o"));
  l->obj.bytes.assign(bytes.begin(), bytes.end());
  dwarf_input_from_elf(l->obj);
  try {
    l->dw = std::make_unique<Dwarf>(l->obj.input);
  } catch (const Exit &e) {
    ADD_FAILURE() << name << ": " << e.message;
    throw;
  }
  return l;
}

class DwarfFixture : public ::testing::TestWithParam<const char *> {};

// Every DIE at the offset, depth and with the tag readelf shows, and every
// attribute value at the offset readelf shows (which checks the size of
// every form); names as readelf prints them.  ref: readelf's DIEs from
// `first` on.
void expect_dies_as_readelf(const Dwarf &dw, const std::vector<ReadelfDie> &ref, std::size_t first = 0,
                            bool strings = true) {
  ASSERT_LE(first + dw.dies().size(), ref.size());
  auto tags = tag_names();
  for (std::size_t i = 0; i < dw.dies().size(); i++) {
    const DwarfDie &d = dw.die(static_cast<std::uint32_t>(i));
    SCOPED_TRACE(::testing::Message() << "DIE at 0x" << std::hex << d.offset);
    const ReadelfDie &r = ref[first + i];
    EXPECT_EQ(d.offset, r.offset);
    EXPECT_EQ(d.depth, r.depth);
    EXPECT_EQ(tags.count(d.tag) ? tags[d.tag] : "?", r.tag);
    auto attrs = dw.attrs(d);
    ASSERT_EQ(attrs.size(), r.attrs.size());
    for (std::size_t k = 0; k < attrs.size(); k++) {
      EXPECT_EQ(attrs[k].offset, r.attrs[k].offset) << r.attrs[k].name;
      if (strings && (r.attrs[k].name == "DW_AT_name" || r.attrs[k].name == "DW_AT_producer")) {
        ASSERT_EQ(attrs[k].kind, DwarfValue::string);
        // "(indirect string, offset: 0x1c): walk", "(indexed string: 0x3): walk" or "walk"
        const std::string &v = r.attrs[k].value;
        std::size_t p = v.rfind("): ");
        std::string shown = v[0] == '(' && p != std::string::npos ? v.substr(p + 3) : v;
        EXPECT_EQ(std::string(attrs[k].str()), shown);
      }
    }
    // The tree links agree with the depths.
    if (d.parent != DWARF_NO_DIE) {
      EXPECT_EQ(dw.die(d.parent).depth + 1, d.depth);
      EXPECT_LT(d.parent, i);
    } else {
      EXPECT_EQ(d.depth, 0u);
    }
    if (d.first_child != DWARF_NO_DIE) { EXPECT_EQ(d.first_child, i + 1); }
    if (d.next_sibling != DWARF_NO_DIE) { EXPECT_EQ(dw.die(d.next_sibling).parent, d.parent); }
  }
}

TEST_P(DwarfFixture, DiesMatchReadelf) {
  auto l = load(GetParam());
  std::vector<ReadelfDie> ref = readelf_dies(GetParam());
  EXPECT_EQ(l->dw->dies().size(), ref.size());
  expect_dies_as_readelf(*l->dw, ref);
}

// The name a function's symbol has: its linkage name, found through the
// declaration or abstract origin it refers to, or its plain name.
std::string symbol_name_of(const Dwarf &dw, std::uint32_t d) {
  for (int step = 0; step < 4 && d != DWARF_NO_DIE; step++) {
    const DwarfDie &die = dw.die(d);
    for (std::uint16_t at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
      if (const DwarfAttr *a = dw.attr(die, at); a && a->kind == DwarfValue::string) return std::string(a->str());
    std::uint32_t next = dw.ref(die, DW_AT_specification);
    if (next == DWARF_NO_DIE) next = dw.ref(die, DW_AT_abstract_origin);
    if (next == DWARF_NO_DIE) return std::string(dw.name(die));
    d = next;
  }
  return std::string();
}

// Every function with code starts where a function symbol of its name (or,
// for clones, of another name) stands, section and offset, and is as long
// as that symbol: the low_pc relocations applied.
TEST_P(DwarfFixture, SubprogramsStandAtTheirSymbols) {
  auto l = load(GetParam());
  const Dwarf &dw = *l->dw;
  const ElfImage &img = *l->obj.elf;
  std::map<std::string, elf32_sym> by_name;
  std::map<std::pair<std::int32_t, std::uint32_t>, elf32_sym> by_addr;
  for (std::uint32_t i = 1; i < img.symbol_count(l->obj.symtab); i++) {
    elf32_sym s = img.symbol(l->obj.symtab, i);
    if ((s.st_info & 0xF) != 2) continue;  // STT_FUNC
    by_name[std::string(img.symbol_name(l->obj.symtab, s))] = s;
    by_addr[{s.st_shndx, s.st_value}] = s;
  }
  int checked = 0;
  for (std::uint32_t i = 0; i < dw.dies().size(); i++) {
    const DwarfDie &d = dw.die(i);
    if (d.tag != DW_TAG_subprogram) continue;
    const DwarfAttr *lo = dw.attr(d, DW_AT_low_pc), *hi = dw.attr(d, DW_AT_high_pc);
    if (!lo) continue;
    std::string name = symbol_name_of(dw, i);
    SCOPED_TRACE(name);
    ASSERT_EQ(lo->kind, DwarfValue::address);
    ASSERT_NE(lo->addr().section, DWARF_ABS);
    ASSERT_TRUE(hi);
    auto it = by_addr.find({lo->addr().section, lo->addr().offset});
    ASSERT_NE(it, by_addr.end()) << "no function symbol at section " << lo->addr().section << " offset " << lo->addr().offset;
    if (by_name.count(name)) {
      EXPECT_EQ(by_name[name].st_shndx, lo->addr().section);
      EXPECT_EQ(by_name[name].st_value, lo->addr().offset);
    }
    DwarfRange code;
    ASSERT_TRUE(dw.pc_range(d, code));
    EXPECT_EQ(code.begin, lo->addr());
    EXPECT_EQ(code.end.section, lo->addr().section);
    EXPECT_EQ(code.end.offset - code.begin.offset, it->second.st_size);
    checked++;
  }
  if (!is_skeleton(GetParam())) { EXPECT_GT(checked, 0); }
}

// The rows of every line program as objdump --dwarf=decodedline shows them:
// file, line (or the end of a sequence), address; and every address in a
// code section.
TEST_P(DwarfFixture, LineRowsMatchObjdump) {
  auto l = load(GetParam());
  const Dwarf &dw = *l->dw;
  struct Row {
    std::string file, line;
    std::uint32_t addr;
  };
  std::vector<Row> ref;
  for (const std::string &line : lines_of(data_path(std::string(GetParam()) + ".lines.txt"))) {
    char file[256], num[32], addr[32];
    if (std::sscanf(line.c_str(), "%255s %31s %31s", file, num, addr) != 3) continue;
    if (std::string(file) == "File" || std::string(file) == "CU:") continue;
    if (!(std::isdigit(static_cast<unsigned char>(num[0])) || num[0] == '-')) continue;
    ref.push_back({file, num, static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16))});
  }
  std::vector<Row> got;
  const ElfImage &img = *l->obj.elf;
  for (const DwarfUnit &u : dw.units()) {
    const DwarfLineTable *t = dw.line_table(u);
    ASSERT_TRUE(t);
    for (const DwarfLineRow &r : t->rows) {
      // The sources include nothing: every row is in the one source file,
      // named relative to the compilation directory "." (-fdebug-prefix-map).
      std::string path = t->path(r.file);
      EXPECT_TRUE(path == "./types.c" || path == "./shapes.cpp") << path;
      std::string base = path.substr(path.rfind('/') + 1);
      // clang's DWARF 5 tables carry an MD5 of each file.
      if (std::string(GetParam()).rfind("clang", 0) == 0 && t->version == 5) { EXPECT_TRUE(t->file(r.file)->has_md5); }
      got.push_back({base, r.end_sequence ? "-" : std::to_string(r.line), r.address.offset});
      ASSERT_NE(r.address.section, DWARF_ABS);
      EXPECT_EQ(img.section_name(static_cast<std::uint32_t>(r.address.section)).rfind(".text", 0), 0u);
      EXPECT_LE(r.address.offset, img.section(static_cast<std::uint32_t>(r.address.section)).sh_size);
    }
  }
  ASSERT_EQ(got.size(), ref.size());
  for (std::size_t i = 0; i < ref.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].file, ref[i].file);
    EXPECT_EQ(got[i].line, ref[i].line);
    EXPECT_EQ(got[i].addr, ref[i].addr);
  }
}

// readelf's name of a decoded operation.
std::string op_name(const DwarfOp &op) {
  static const std::map<unsigned, std::string> names = {
      {DW_OP_addr, "DW_OP_addr"},           {DW_OP_addrx, "DW_OP_addrx"},
      {DW_OP_fbreg, "DW_OP_fbreg"},         {DW_OP_call_frame_cfa, "DW_OP_call_frame_cfa"},
      {DW_OP_stack_value, "DW_OP_stack_value"}, {DW_OP_entry_value, "DW_OP_entry_value"},
      {DW_OP_GNU_entry_value, "DW_OP_GNU_entry_value"}, {DW_OP_piece, "DW_OP_piece"},
      {DW_OP_plus_uconst, "DW_OP_plus_uconst"}, {DW_OP_deref, "DW_OP_deref"},
      {DW_OP_const1u, "DW_OP_const1u"},     {DW_OP_const1s, "DW_OP_const1s"},
      {DW_OP_const2u, "DW_OP_const2u"},     {DW_OP_const2s, "DW_OP_const2s"},
      {DW_OP_const4u, "DW_OP_const4u"},     {DW_OP_const4s, "DW_OP_const4s"},
      {DW_OP_constu, "DW_OP_constu"},       {DW_OP_consts, "DW_OP_consts"},
      {DW_OP_plus, "DW_OP_plus"},           {DW_OP_minus, "DW_OP_minus"},
      {DW_OP_mul, "DW_OP_mul"},             {DW_OP_neg, "DW_OP_neg"},
      {DW_OP_and, "DW_OP_and"},             {DW_OP_shl, "DW_OP_shl"},
      {DW_OP_shr, "DW_OP_shr"},             {DW_OP_shra, "DW_OP_shra"},
      {DW_OP_regx, "DW_OP_regx"},           {DW_OP_bregx, "DW_OP_bregx"},
      {DW_OP_implicit_pointer, "DW_OP_implicit_pointer"}, {DW_OP_GNU_implicit_pointer, "DW_OP_GNU_implicit_pointer"},
      {DW_OP_convert, "DW_OP_convert"},     {DW_OP_GNU_parameter_ref, "DW_OP_GNU_parameter_ref"},
      {DW_OP_bit_piece, "DW_OP_bit_piece"}, {DW_OP_implicit_value, "DW_OP_implicit_value"},
      {DW_OP_dup, "DW_OP_dup"},             {DW_OP_xor, "DW_OP_xor"},
      {DW_OP_or, "DW_OP_or"},               {DW_OP_not, "DW_OP_not"},
      {DW_OP_div, "DW_OP_div"},             {DW_OP_mod, "DW_OP_mod"},
      {DW_OP_swap, "DW_OP_swap"},           {DW_OP_drop, "DW_OP_drop"},
      {DW_OP_deref_size, "DW_OP_deref_size"}};
  if (op.code >= DW_OP_lit0 && op.code <= DW_OP_lit31) return "DW_OP_lit" + std::to_string(op.code - DW_OP_lit0);
  if (op.code >= DW_OP_reg0 && op.code <= DW_OP_reg31) return "DW_OP_reg" + std::to_string(op.code - DW_OP_reg0);
  if (op.code >= DW_OP_breg0 && op.code <= DW_OP_breg31)
    return "DW_OP_breg" + std::to_string(op.code - DW_OP_breg0);
  auto it = names.find(op.code);
  return it == names.end() ? "?" : it->second;
}

// The operations of "(DW_OP_fbreg: -20; DW_OP_deref)" at the top level.
std::vector<std::string> readelf_ops(const std::string &value) {
  std::vector<std::string> ops;
  std::size_t start = value.find("(DW_OP");
  if (start == std::string::npos) return ops;
  int depth = 0;
  std::string cur;
  for (std::size_t i = start + 1; i < value.size(); i++) {
    char ch = value[i];
    if (ch == '(') depth++;
    if (ch == ')' && depth-- == 0) break;
    if (ch == ';' && depth == 0) {
      ops.push_back(trim(cur));
      cur.clear();
      continue;
    }
    cur += ch;
  }
  if (!trim(cur).empty()) ops.push_back(trim(cur));
  return ops;
}

// Every location expression of a DIE decoded into the operations readelf
// shows, with the frame-base offsets of the variables.
TEST_P(DwarfFixture, ExpressionsMatchReadelf) {
  auto l = load(GetParam());
  const Dwarf &dw = *l->dw;
  std::map<std::uint32_t, std::string> exprs;  // attribute offset -> readelf's text
  for (const ReadelfDie &d : readelf_dies(GetParam()))
    for (const ReadelfAttr &a : d.attrs)
      if (a.value.find("(DW_OP") != std::string::npos) exprs[a.offset] = a.value;
  int fbregs = 0, checked = 0;
  for (const DwarfDie &d : dw.dies())
    for (const DwarfAttr &a : dw.attrs(d)) {
      if ((a.kind != DwarfValue::exprloc && a.kind != DwarfValue::block) || !exprs.count(a.offset)) continue;
      SCOPED_TRACE(::testing::Message() << "attribute at 0x" << std::hex << a.offset << ": " << exprs[a.offset]);
      DwarfExpr e = dw.decode(dw.unit_of(d), a.bytes());
      ASSERT_TRUE(e.complete);
      std::vector<std::string> ref = readelf_ops(exprs[a.offset]);
      ASSERT_EQ(e.ops.size(), ref.size());
      for (std::size_t i = 0; i < ref.size(); i++) {
        std::string shown = ref[i].substr(0, ref[i].find_first_of(": <"));
        EXPECT_EQ(op_name(e.ops[i]), shown);
        if (e.ops[i].code == DW_OP_fbreg) {
          EXPECT_EQ(ref[i], "DW_OP_fbreg: " + std::to_string(static_cast<std::int64_t>(e.ops[i].a)));
          fbregs++;
        }
        if (e.ops[i].code == DW_OP_addr || e.ops[i].code == DW_OP_addrx) { EXPECT_NE(e.ops[i].addr.section, DWARF_ABS); }
      }
      checked++;
    }
  if (!is_skeleton(GetParam())) {
    EXPECT_GT(checked, 0);
    if (std::string(GetParam()).find("O0") != std::string::npos) { EXPECT_GT(fbregs, 0); }
  }
}

// Range and location lists: every range within one code section, every
// expression decodable; a unit's ranges (with -ffunction-sections) are its
// functions' sections.
TEST_P(DwarfFixture, ListsResolveToCode) {
  auto l = load(GetParam());
  const Dwarf &dw = *l->dw;
  const ElfImage &img = *l->obj.elf;
  int lists = 0;
  // With -ffunction-sections a unit's ranges are its functions' sections.
  std::set<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> functions, unit_ranges;
  for (std::uint32_t i = 1; i < img.symbol_count(l->obj.symtab); i++) {
    elf32_sym s = img.symbol(l->obj.symtab, i);
    if ((s.st_info & 0xF) == 2) functions.insert({s.st_shndx, s.st_value, s.st_value + s.st_size});
  }
  // The code of the function a DIE lies in: its nearest subprogram with
  // code, as (section, low, high); none outside functions.
  auto function_of = [&](const DwarfDie &d0) -> std::optional<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> {
    for (const DwarfDie *p = &d0;; p = &dw.die(p->parent)) {
      DwarfRange code;
      if (p->tag == DW_TAG_subprogram && dw.pc_range(*p, code))
        return std::make_tuple(code.begin.section, code.begin.offset, code.end.offset);
      if (p->parent == DWARF_NO_DIE) return std::nullopt;
    }
  };
  // A range inside the code of the function its DIE lies in.
  int inside = 0;
  auto expect_inside = [&](const DwarfDie &d, DwarfAddr begin, DwarfAddr end) {
    auto f = function_of(d);
    if (!f) return;
    EXPECT_EQ(begin.section, std::get<0>(*f));
    EXPECT_GE(begin.offset, std::get<1>(*f));
    EXPECT_LE(end.offset, std::get<2>(*f));
    inside++;
  };
  for (const DwarfDie &d : dw.dies()) {
    const DwarfUnit &u = dw.unit_of(d);
    for (const DwarfAttr &a : dw.attrs(d)) {
      if (a.name == DW_AT_ranges) {
        std::vector<DwarfRange> rs = dw.ranges(u, a);
        if (d.depth == 0)
          for (const DwarfRange &r : rs) unit_ranges.insert({r.begin.section, r.begin.offset, r.end.offset});
        else
          for (const DwarfRange &r : rs) expect_inside(d, r.begin, r.end);
        EXPECT_FALSE(rs.empty());
        for (const DwarfRange &r : rs) {
          ASSERT_NE(r.begin.section, DWARF_ABS);
          EXPECT_EQ(img.section_name(static_cast<std::uint32_t>(r.begin.section)).rfind(".text", 0), 0u);
          EXPECT_LE(r.begin.offset, r.end.offset);
          EXPECT_LE(r.end.offset, img.section(static_cast<std::uint32_t>(r.begin.section)).sh_size);
        }
        lists++;
      }
      bool is_list = a.kind == DwarfValue::loclist_index ||
                     (a.kind == DwarfValue::section_offset && (a.name == DW_AT_location || a.name == 0x2137));
      if (a.name == DW_AT_location && is_list) {
        std::vector<DwarfLocation> ls = dw.locations(u, a);
        for (const DwarfLocation &loc : ls) {
          if (!loc.is_default) {
            ASSERT_NE(loc.begin.section, DWARF_ABS);
            EXPECT_LE(loc.begin.offset, loc.end.offset);
            expect_inside(d, loc.begin, loc.end);
          }
          DwarfExpr e = dw.decode(u, loc.expr);
          EXPECT_TRUE(e.complete) << std::hex << unsigned(e.unknown_code) << " at 0x" << e.unknown_offset;
        }
        lists++;
      }
    }
  }
  std::string name = GetParam();
  if (name.find("O2") != std::string::npos) {
    EXPECT_GT(lists, 0);
    EXPECT_GT(inside, 0);
  }
  if (name.find("ffs") != std::string::npos || name == "clang-c-O2-dw5") { EXPECT_EQ(unit_ranges, functions); }
}

// Type units and skeletons come out with their header fields, so that the
// converter can use the one and warn about the other.
// clang's type units each sit in a .debug_info of their own (a COMDAT
// group): one reader per section, the signatures matched across them.
TEST(DwarfFixtureUnits, TypeUnitsAndSkeletons) {
  std::string bytes = text_of(data_path("clang-cxx-types-dw5.o"));
  std::vector<DwarfObject> objs(3);
  std::vector<std::unique_ptr<Dwarf>> dws;
  std::vector<ReadelfDie> ref = readelf_dies("clang-cxx-types-dw5");
  std::size_t first = 0;
  for (std::uint32_t n = 0; n < objs.size(); n++) {
    objs[n].bytes.assign(bytes.begin(), bytes.end());
    EXPECT_EQ(dwarf_input_from_elf(objs[n], n), 3u);
    dws.push_back(std::make_unique<Dwarf>(objs[n].input));
    // readelf 2.40 takes the indexed strings of the compile unit, which
    // follows the type units, from the wrong place (its producer shows as
    // "t"): its strings are checked below instead.
    expect_dies_as_readelf(*dws.back(), ref, first, n < 2);
    first += dws.back()->dies().size();
  }
  EXPECT_EQ(first, ref.size());
  // The same read with the other sections prepared once and shared.
  first = dws[0]->dies().size();
  for (std::uint32_t n = 1; n < objs.size(); n++) {
    Dwarf shared(*dws[0], objs[n].input[DwarfSect::info]);
    expect_dies_as_readelf(shared, ref, first, n < 2);
    ASSERT_EQ(shared.units().size(), dws[n]->units().size());
    EXPECT_EQ(shared.units()[0].signature, dws[n]->units()[0].signature);
    EXPECT_EQ(shared.name(shared.die(0)), dws[n]->name(dws[n]->die(0)));
    first += shared.dies().size();
  }
  std::vector<std::uint8_t> kinds;
  std::map<std::uint64_t, std::string> by_signature;  // signature -> the type's name
  for (const auto &dw : dws)
    for (const DwarfUnit &u : dw->units()) {
      kinds.push_back(u.unit_type);
      EXPECT_FALSE(u.split);
      if (u.unit_type == DW_UT_type) {
        std::uint32_t d = dw->find_die(u.offset + u.type_offset);
        ASSERT_NE(d, DWARF_NO_DIE);
        EXPECT_GE(d, u.die_begin);
        EXPECT_LT(d, u.die_end);
        by_signature[u.signature] = dw->name(dw->die(d));
      }
    }
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{DW_UT_type, DW_UT_type, DW_UT_compile}));
  // Every signature reference in the compile unit names one of the type units.
  std::set<std::string> named;
  const Dwarf &cu = *dws.back();
  for (const DwarfDie &d : cu.dies())
    for (const DwarfAttr &a : cu.attrs(d))
      if (a.kind == DwarfValue::signature) {
        ASSERT_EQ(by_signature.count(a.u), 1u);
        named.insert(by_signature[a.u]);
      }
  EXPECT_EQ(named, (std::set<std::string>{"Rect", "Shape"}));
  EXPECT_EQ(cu.name(cu.die(0)), "shapes.cpp");
  EXPECT_EQ(cu.attr(cu.die(0), DW_AT_producer)->str(), "Debian clang version 14.0.6");
  std::set<std::string> functions;
  for (const DwarfDie &d : cu.dies())
    if (d.tag == DW_TAG_subprogram && !cu.name(d).empty()) functions.insert(std::string(cu.name(d)));
  EXPECT_TRUE(functions.count("run") && functions.count("scale") && functions.count("area")) << functions.size();

  auto split = load("c-split-dw5");
  ASSERT_EQ(split->dw->units().size(), 1u);
  const DwarfUnit &u = split->dw->units()[0];
  EXPECT_EQ(u.unit_type, DW_UT_skeleton);
  EXPECT_TRUE(u.split);
  EXPECT_NE(u.dwo_id, 0u);
  EXPECT_TRUE(u.has_addr_base);
  // Before DWARF 5 a skeleton is a compile unit that names its .dwo.
  auto split4 = load("c-split-dw4");
  ASSERT_EQ(split4->dw->units().size(), 1u);
  EXPECT_EQ(split4->dw->units()[0].unit_type, DW_UT_compile);
  EXPECT_TRUE(split4->dw->units()[0].split);
  EXPECT_FALSE(load("c-O0-dw4")->dw->units()[0].split);
}

// Every section of real objects cut short at each length: the reader, and
// everything read on request, either succeeds or ends in an error naming a
// debug section (under the sanitizers: never a read outside the input).
TEST(DwarfFixtureCuts, EveryTruncationEndsInAClearError) {
  for (const char *name : {"c-O2-ffs-dw5", "clang-c-O2-dw5", "c-O2-dw4"}) {
    auto l = load(name);
    for (std::size_t k = 0; k < DWARF_SECT_COUNT; k++) {
      const DwarfSectionInput &whole = l->obj.input.sections[k];
      std::size_t size = whole.bytes.size();
      for (std::size_t cut = 0; cut < size; cut++) {
        DwarfInput in = l->obj.input;
        in.sections[k].bytes = whole.bytes.sub(0, cut);
        in.sections[k].relocs.clear();
        for (const DwarfReloc &r : whole.relocs)
          if (r.offset + 4 <= cut) in.sections[k].relocs.push_back(r);
        try {
          Dwarf dw(in);
          for (const DwarfUnit &u : dw.units()) dw.line_table(u);
          for (const DwarfDie &d : dw.dies())
            for (const DwarfAttr &a : dw.attrs(d)) {
              if (a.name == DW_AT_ranges) dw.ranges(dw.unit_of(d), a);
              if (a.name == DW_AT_location && a.kind != DwarfValue::block)
                for (const DwarfLocation &loc : dw.locations(dw.unit_of(d), a)) dw.decode(dw.unit_of(d), loc.expr);
            }
        } catch (const Exit &e) {
          EXPECT_EQ(e.message.rfind("DWARF .debug_", 0), 0u) << name << " " << dwarf_sect_name(static_cast<DwarfSect>(k))
                                                            << " cut at " << cut << ": " << e.message;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, DwarfFixture, ::testing::ValuesIn(FIXTURES), [](const auto &info) {
  std::string n = info.param;
  for (char &c : n)
    if (c == '-') c = '_';
  return n;
});

}  // namespace
}  // namespace tarvok::test
