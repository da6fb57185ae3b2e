// The call frame information decoder: objects made by gcc 12 and clang 14
// (.eh_frame and .debug_frame, C and C++ with exceptions) checked against
// what readelf --debug-dump=frames-interp prints of them, and hand-made
// sections for each instruction and for input that must not be trusted.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dwarf/dwarfframe.h"
#include "elf/elf.h"
#include "support/diag.h"

namespace tarvok::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = CfaRule::Kind;

// Builds a register-plus-offset rule with an empty expression, so it compares equal to a decoded
// rule only if that one carries no expression bytes either.
CfaRule reg(std::uint8_t r, std::int32_t off) { return CfaRule{Kind::reg_offset, r, off, {}}; }
CfaRule expr(Bytes e) { return CfaRule{Kind::expression, 0, 0, std::move(e)}; }

// The i386 DWARF register numbers, which differ from the hardware encoding for ecx's neighbours
// but agree for these three. NAMES in readelf_text follows the same numbering.
constexpr std::uint8_t ESP = 4, EBP = 5, ECX = 1;

// ---- Objects made by the compilers ----

std::string data_path(const std::string &name) { return std::string(TARVOK_TEST_DATA) + "/dwarf/frames/" + name; }

// A file that can't be opened is reported but doesn't end the test here: the function returns a
// value, so it can't use ASSERT, and the caller goes on with empty bytes.
Bytes file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An object's frame section with its relocations resolved as the ELF
// front end resolves them, and its function symbols.
struct FrameObject {
  // Declared before elf, so it is filled before the constructor body builds elf over a view of it,
  // and is destroyed after elf.
  Bytes bytes;
  std::unique_ptr<ElfImage> elf;
  View frames;
  // Picks the section format for CallFrameInfo: the two kinds encode CIE ids, CIE pointers and FDE
  // addresses differently.
  bool eh = false;
  std::vector<DwarfReloc> relocs;
  // One function symbol. In a relocatable object value is an offset within section, so the pair
  // can be passed straight to CallFrameInfo::rules.
  struct Function {
    std::int32_t section;
    std::uint32_t value, size;
  };
  std::map<std::string, Function, std::less<>> functions;

  // Loads the object in three passes: find the frame section, collect the relocations that apply
  // to it, then collect the functions. The section pass has to come first because the relocation
  // pass filters on its index.
  explicit FrameObject(const std::string &name) : bytes(file_bytes(data_path(name + ".o"))) {
    elf = std::make_unique<ElfImage>(View(std::span<const std::uint8_t>(bytes), "Truncated"));
    std::uint32_t index = 0;
    // If an object held both kinds of section, the one enumerated last would win, and frames, eh
    // and index would all describe that one.
    elf_enum_sections(*elf, [&](const elf_enum_sections_info &s) {
      if (s.secname == ".eh_frame" || s.secname == ".debug_frame") {
        frames = elf->contents(s.index);
        eh = s.secname == ".eh_frame";
        index = s.index;
      }
      return 0;
    });
    // Index 0 is the reserved null section in ELF, so it can stand for "no frame section found".
    EXPECT_NE(index, 0u) << name;
    elf_enum_relocations(*elf, [&](const elf_enum_relocations_info &r) {
      // An ELF32 relocation keeps its type in the low 8 bits of r_info. Of the types, just the
      // absolute and the pc-relative 32-bit ones are taken over.
      const std::uint32_t type = r.rel.r_info & 0xFF;
      if (r.sec_ref_index != index || !r.has_sym || (type != RELT_386_32 && type != RELT_386_PC32)) return 0;
      const elf32_sym sym = elf->symbol(r.symtab_index, r.sym_index);
      // The addend isn't recorded here: i386 objects use REL relocations, which leave it in the
      // field itself. The entry supplies only the target section and the symbol's value; symbols
      // without an ordinary section, such as absolute ones, become DWARF_ABS.
      relocs.push_back(DwarfReloc{
          r.rel.r_offset, elf_ordinary_index(sym.st_shndx) ? std::int32_t{sym.st_shndx} : DWARF_ABS, sym.st_value});
      return 0;
    });
    // The low 4 bits of st_info are the symbol type. Two functions of the same name would share
    // one entry, the later replacing the earlier.
    elf_enum_symbols(*elf, [&](const elf_enum_symbols_info &s) {
      if ((s.sym.st_info & 0xF) == SYMT_FUNC)
        functions[std::string(s.symname)] = {s.sym.st_shndx, s.sym.st_value, s.sym.st_size};
      return 0;
    });
  }
  // The section the 32-bit field at `offset` is relocated against.
  std::int32_t target_of(std::uint32_t offset) const {
    // Matches the exact start of a field, so an offset into the middle of a relocated field is not
    // found and gives DWARF_ABS.
    for (const DwarfReloc &r : relocs)
      if (r.offset == offset) return r.target_section;
    return DWARF_ABS;
  }
};

// What readelf prints of one FDE: its place, its range and the CFA column
// of its rows ("esp+4", "ebp+8", "exp").
struct ReadelfFde {
  std::uint32_t offset = 0, cie = 0, pc_begin = 0, pc_end = 0;
  std::vector<std::pair<std::uint32_t, std::string>> rows;
};

// Parses readelf's text with a small state machine: a CIE or FDE heading sets which entry the
// following rows belong to. Text before the first heading is dropped because both flags are still
// false.
std::vector<ReadelfFde> readelf_fdes(const std::string &name) {
  std::ifstream in(data_path(name + ".interp.txt"));
  EXPECT_TRUE(in) << name;
  std::vector<ReadelfFde> fdes;
  std::map<std::uint32_t, std::string> cie_cfa;  // the CFA a CIE's instructions leave
  std::uint32_t cie_at = 0;
  bool in_fde = false, in_cie = false;
  for (std::string l; std::getline(in, l);) {
    unsigned off, len, id, cie, begin, end;
    // Six conversions are reached only when the whole heading up to the end of the pc range
    // matches, so a table row can't be taken for an FDE.
    if (std::sscanf(l.c_str(), "%x %x %x FDE cie=%x pc=%x..%x", &off, &len, &id, &cie, &begin, &end) == 6) {
      fdes.push_back({off, cie, begin, end, {}});
      in_fde = true;
      in_cie = false;
    } else if (std::sscanf(l.c_str(), "%x %x %x CIE", &off, &len, &id) == 3 && l.find(" CIE") != std::string::npos) {
      // sscanf counts conversions and not the literal text after them, so three hex numbers alone
      // would give 3 as well. The search for " CIE" in the condition is what tells a CIE heading
      // apart.
      cie_at = off;
      in_cie = true;
      in_fde = false;
    } else {
      unsigned loc;
      char cfa[32];
      // A row is a hex location and the CFA text; the column heading begins with "LOC", which is
      // no hex number, and is skipped. The width 31 leaves room for the terminating zero in the
      // 32-byte buffer.
      if (std::sscanf(l.c_str(), "%x %31s", &loc, cfa) != 2) continue;
      if (in_fde) fdes.back().rows.emplace_back(loc, cfa);
      // Each row overwrites the one before, so what stays is the CFA after the CIE's last printed
      // row.
      if (in_cie) cie_cfa[cie_at] = cfa;
    }
  }
  // readelf prints no rows for an FDE without instructions: its CIE's rule
  // holds throughout.
  for (ReadelfFde &f : fdes) {
    // Runs after the whole file is read, so the CIE may stand after its FDE in the text. The added
    // row starts at pc_begin and, being the only one, later reaches to pc_end.
    if (f.rows.empty()) f.rows.emplace_back(f.pc_begin, cie_cfa[f.cie]);
  }
  return fdes;
}

// A rule as readelf writes it in the CFA column.
std::string readelf_text(const CfaRule &r) {
  // Indexed by DWARF register number; 8 is the return address column, which readelf calls eip.
  // Higher numbers are printed as "r" and the number.
  static constexpr const char *NAMES[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip"};
  switch (r.kind) {
    case Kind::expression: return "exp";
    case Kind::reg_offset: {
      char buf[64];
      const std::string name = r.reg < 9 ? NAMES[r.reg] : "r" + std::to_string(r.reg);
      // The + flag prints the sign for positive offsets and zero too, giving "esp+4" or "ecx+0" as
      // in readelf's column.
      std::snprintf(buf, sizeof buf, "%s%+d", name.c_str(), r.offset);
      return buf;
    }
    case Kind::none: break;
  }
  return "u";
}

// A half-open range [begin, end) with its CFA as text. Both readelf's rows and the decoder's spans
// are turned into this form, so they can be compared as vectors.
struct TextSpan {
  std::uint32_t begin, end;
  std::string cfa;
  bool operator==(const TextSpan &) const = default;
};

// googletest uses this operator to print the spans when a comparison of two vectors fails.
std::ostream &operator<<(std::ostream &os, const TextSpan &s) {
  return os << std::hex << "[" << s.begin << ", " << s.end << ") " << s.cfa;
}

// Joins a span to the last one if they touch and have the same text. readelf starts a new row when
// another register's rule changes too: rows at 0x1 and 0x5 that both say "esp+8" become one span
// from 0x1. Both sides go through this, which also levels differing expressions that all print as
// "exp".
void add_span(std::vector<TextSpan> &v, std::uint32_t b, std::uint32_t e, const std::string &cfa) {
  if (!v.empty() && v.back().end == b && v.back().cfa == cfa)
    v.back().end = e;
  else
    v.push_back({b, e, cfa});
}

const char *const OBJECTS[] = {"gcc-c-O0-eh",         "gcc-c-O0-debug", "gcc-c-O2-eh",      "gcc-c-O2-debug",
                               "gcc-c-cet-eh",        "clang-c-O0-eh",  "clang-c-O0-debug", "gcc-cxx-O0-eh",
                               "gcc-cxx-O2-nopie-eh", "clang-cxx-O0-eh"};

// An empty fixture; the parameter is an object's base name, from which both the .o file and the
// .interp.txt file are found.
class FrameObjects : public ::testing::TestWithParam<const char *> {};

TEST_P(FrameObjects, SpansAreReadelfsRows) {
  const FrameObject obj(GetParam());
  const std::vector<ReadelfFde> fdes = readelf_fdes(GetParam());
  ASSERT_FALSE(fdes.empty());
  DebugBudget budget(1u << 20);
  // obj has to stay alive while cfi is in use, since the section contents come from the ELF image
  // it owns.
  const CallFrameInfo cfi(obj.frames, obj.eh, obj.relocs, &budget);
  EXPECT_FALSE(cfi.damaged()) << cfi.damage();
  EXPECT_EQ(cfi.fde_count(), fdes.size());
  for (const ReadelfFde &f : fdes) {
    SCOPED_TRACE(testing::Message() << "FDE at 0x" << std::hex << f.offset);
    // A row has no end of its own: it lasts until the next row's location, and the last one until
    // the FDE's pc_end.
    std::vector<TextSpan> want, got;
    for (std::size_t i = 0; i < f.rows.size(); i++)
      add_span(want, f.rows[i].first, i + 1 < f.rows.size() ? f.rows[i + 1].first : f.pc_end, f.rows[i].second);
    // The initial location follows the length and the CIE pointer.
    const std::int32_t section = obj.target_of(f.offset + 8);
    // In an object file the start address is relocated against the function's section, so
    // DWARF_ABS here would mean that no relocation was found at that field.
    EXPECT_NE(section, DWARF_ABS);
    for (const CfaSpan &s : cfi.rules(section, f.pc_begin, f.pc_end)) {
      // Expression bytes must be present exactly when the rule is an expression. The text
      // comparison can't show this, because readelf prints just "exp".
      EXPECT_EQ(s.rule.kind == Kind::expression, !s.rule.expression.empty());
      add_span(got, s.begin, s.end, readelf_text(s.rule));
    }
    EXPECT_EQ(got, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Compilers, FrameObjects, ::testing::ValuesIn(OBJECTS), [](const auto &info) {
  // googletest accepts only letters, digits and underscores in the names of parameterized tests,
  // so the hyphens have to go.
  std::string n = info.param;
  for (char &c : n)
    if (c == '-') c = '_';
  return n;
});

// The rule in the middle of a function's body, which is what the
// converter asks about: the realigned main's CFA is loaded through ebp.
struct BodyCase {
  const char *object, *function;
  CfaRule rule;
};

// The expression bytes decode as follows: 0x75 is 0x70 + 5, the breg opcode for register 5 (ebp);
// 0x74 is a one-byte SLEB128 whose bit 6 is set, so its value is 0x74 - 0x80 = -12; 0x06 loads the
// word at that address. readelf's text hides these bytes, so this table is what checks them
// against real objects.
const BodyCase BODIES[] = {
    // lea ecx,[esp+4]; and esp,-16; push [ecx-4]; push ebp; mov ebp,esp;
    // push edi; push esi; push ebx; push ecx: the CFA is [ebp-12].
    {"gcc-c-O0-eh", "main", expr({0x75, 0x74, 0x06})},  // DW_OP_breg5 -12; DW_OP_deref
    {"gcc-c-O0-debug", "main", expr({0x75, 0x74, 0x06})},
    {"gcc-c-cet-eh", "main", expr({0x75, 0x74, 0x06})},
    {"gcc-c-O0-eh", "plain", reg(EBP, 8)},
    {"gcc-c-cet-eh", "plain", reg(EBP, 8)},
    {"gcc-c-O0-eh", "saves", reg(EBP, 8)},
    {"gcc-c-O2-eh", "saves", reg(ESP, 16)},
    {"gcc-c-O2-debug", "saves", reg(ESP, 16)},
    {"clang-c-O0-eh", "aligned", reg(EBP, 8)},
    {"clang-c-O0-debug", "aligned", reg(EBP, 8)},
    {"gcc-cxx-O0-eh", "_Z7catcheri", reg(EBP, 8)},
    {"gcc-cxx-O2-nopie-eh", "_Z7catcheri.cold", reg(ESP, 32)},
    {"clang-cxx-O0-eh", "_Z7catcheri", reg(EBP, 8)},
};

TEST(FrameBodies, RuleInTheMiddleOfTheBody) {
  for (const BodyCase &c : BODIES) {
    SCOPED_TRACE(testing::Message() << c.object << " " << c.function);
    const FrameObject obj(c.object);
    // A null budget reads the section without a limit; the parameterized test above passes one
    // instead.
    const CallFrameInfo cfi(obj.frames, obj.eh, obj.relocs, nullptr);
    const auto fn = obj.functions.find(c.function);
    ASSERT_NE(fn, obj.functions.end());
    const FrameObject::Function &f = fn->second;
    // For a function at 0x10 of size 0x21 this is 0x20. The exact address matters little as long
    // as it falls after the prologue and before the epilogue.
    const std::uint32_t middle = f.value + f.size / 2;
    const std::vector<CfaSpan> spans = cfi.rules(f.section, f.value, f.value + f.size);
    ASSERT_FALSE(spans.empty());
    // Together with the check of the last end, this shows that the FDE covers the entire symbol
    // and that the answer is not cut short at either side.
    EXPECT_EQ(spans.front().begin, f.value);
    EXPECT_EQ(spans.back().end, f.value + f.size);
    const CfaSpan *at = nullptr;
    // Spans are half-open, so an address on a border belongs to the span that starts there.
    for (const CfaSpan &s : spans)
      if (s.begin <= middle && middle < s.end) at = &s;
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->rule, c.rule);
    // Asked from the middle on, the answer starts there with the same rule.
    const std::vector<CfaSpan> rest = cfi.rules(f.section, middle, f.value + f.size);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front().begin, middle);
    EXPECT_EQ(rest.front().rule, c.rule);
  }
}

// ---- Hand-made sections ----

void put_uleb(Bytes &b, std::uint64_t v) {
  // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02. Testing at the end of the loop lets 0 still produce one byte.
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    b.push_back(static_cast<std::uint8_t>(byte | (v ? 0x80 : 0)));
  } while (v);
}

// Stops once the remaining value is pure sign and bit 6 of the last byte agrees with that sign,
// since a reader extends from that bit. -4 is the single byte 0x7C; 64 needs 0xC0 0x00, because
// 0x40 alone would read as -64. The right shift must keep the sign, which C++20 guarantees.
void put_sleb(Bytes &b, std::int64_t v) {
  for (;;) {
    const std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if ((v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40))) {
      b.push_back(byte);
      return;
    }
    b.push_back(static_cast<std::uint8_t>(byte | 0x80));
  }
}

// Writes the least significant byte first, the byte order of i386 sections.
void put_u32(Bytes &b, std::uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Joins fixed bytes with LEB128 values, whose length depends on the value and which therefore
// can't be written as single list elements.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes uleb(std::uint64_t v) {
  Bytes b;
  put_uleb(b, v);
  return b;
}

Bytes sleb(std::int64_t v) {
  Bytes b;
  put_sleb(b, v);
  return b;
}

// Builds a section entry by entry.  The CIEs default to what gcc writes:
// "zR" with pc-relative 4-byte FDE addresses in .eh_frame, no augmentation
// in .debug_frame, code alignment 1, data alignment -4, return address 8.
struct FrameBuilder {
  // The tests set eh, bytes and relocs by position in braces, so the order of these three fields
  // matters.
  bool eh;
  Bytes bytes;
  std::vector<DwarfReloc> relocs;

  struct CieFields {
    // The state on entry to an i386 function: the CFA is esp+4, and the return address (column 8)
    // is saved at CFA-4, the factored offset 1 times the data alignment -4.
    Bytes initial = {DW_CFA_def_cfa, ESP, 4, DW_CFA_offset | 8, 1};
    std::string aug = "\x01";  // the default for the section
    // The operand of the "R" letter. It has to fit what fde() writes, which is 4-byte address
    // fields; a test that picks an 8-byte encoding must build its FDE by hand.
    Bytes aug_data = {DW_EH_PE_pcrel | DW_EH_PE_sdata4};
    std::uint8_t version = 1;
    std::uint64_t code_align = 1;
  };

  // Appends a 32-bit entry. The length counts the body without the length field itself, and the
  // returned offset is that of the length field, which is what CIE pointers and the tests'
  // relocation offsets are based on.
  std::uint32_t entry(const Bytes &body) {
    const auto at = static_cast<std::uint32_t>(bytes.size());
    put_u32(bytes, static_cast<std::uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return at;
  }
  std::uint32_t cie(const CieFields &f) {
    Bytes b;
    // The id is what tells a CIE from an FDE: 0 in .eh_frame, all ones in .debug_frame.
    put_u32(b, eh ? 0 : 0xFFFFFFFFu);
    b.push_back(f.version);
    // The marker stands for a default that can't be chosen inside CieFields, because it depends on
    // eh.
    const std::string aug = f.aug == "\x01" ? (eh ? "zR" : "") : f.aug;
    b.insert(b.end(), aug.begin(), aug.end());
    b.push_back(0);
    // Version 4 adds the address size, 4 bytes, and the segment selector size, 0.
    if (f.version >= 4) b.insert(b.end(), {4, 0});
    put_uleb(b, f.code_align);
    put_sleb(b, -4);
    // The return address register is a single byte in version 1 and a ULEB128 in later versions.
    // For 8 both give the same byte.
    if (f.version == 1)
      b.push_back(8);
    else
      put_uleb(b, 8);
    // With "z" the data is preceded by its length, which lets a reader step over letters it
    // doesn't know. Without it aug_data is not written at all.
    if (!aug.empty() && aug[0] == 'z') {
      put_uleb(b, f.aug_data.size());
      b.insert(b.end(), f.aug_data.begin(), f.aug_data.end());
    }
    b.insert(b.end(), f.initial.begin(), f.initial.end());
    return entry(b);
  }
  std::uint32_t cie() { return cie(CieFields{}); }
  // An FDE over [pc, pc + range) of `section` (DWARF_ABS: no relocation),
  // with a "z" CIE's empty augmentation data unless `aug` says otherwise.
  std::uint32_t fde(std::uint32_t cie_at, std::int32_t section, std::uint32_t pc, std::uint32_t range,
                    const Bytes &insns, const Bytes &aug = {0}) {
    // Taken before entry() appends anything, so it is the offset of this FDE's length field and
    // the fields below can be placed relative to it.
    const auto at = static_cast<std::uint32_t>(bytes.size());
    Bytes b;
    // In .eh_frame the CIE pointer is the distance back from the pointer field itself, which is at
    // at + 4; in .debug_frame it is the CIE's offset in the section. A CIE at 0 and an FDE at 22
    // give 26 in .eh_frame and 0 in .debug_frame.
    put_u32(b, eh ? at + 4 - cie_at : cie_at);
    // The address field follows the length and the CIE pointer, hence + 8. The relocation adds 0,
    // so pc in the field is directly the offset in the section, also under a pc-relative encoding.
    if (section != DWARF_ABS) relocs.push_back(DwarfReloc{at + 8, section, 0});
    put_u32(b, pc);
    put_u32(b, range);
    // The default single 0 is the length of empty augmentation data. An FDE in .debug_frame has no
    // such field here, which makes its instructions start one byte earlier.
    if (eh) b.insert(b.end(), aug.begin(), aug.end());
    b.insert(b.end(), insns.begin(), insns.end());
    return entry(b);
  }
  CallFrameInfo read(DebugBudget *budget = nullptr) const { return CallFrameInfo(view(), eh, relocs, budget); }
  View view() const { return View(std::span<const std::uint8_t>(bytes), "Truncated"); }
};

// An arbitrary section index; the tests use 2 and 3 for sections that must not be mixed up with
// it.
constexpr std::int32_t TEXT = 1;

// Each instruction's effect on the CFA, and the ones that only have to be
// read past.  The CIE leaves esp+4; the FDE covers [0x100, 0x140).
struct InsnCase {
  const char *name;
  Bytes insns;
  std::vector<CfaSpan> spans;
  // Multiplies the operands of the advance instructions; with 1 they count bytes.
  std::uint64_t code_align = 1;
};

// Some numbers behind the spans: with code alignment 4 an advance of 2 ends at 0x108; factored
// offsets are multiplied by -4, so -2 gives 8 and -5 gives 20. After an expression,
// def_cfa_register takes up the offset that held before it, giving ecx+4. In the last case
// 0xFFFFFFFF times itself is 0xFFFFFFFE00000001: cut to 32 bits it would be an advance of 1 and
// leave a second span at 0x101, so the product must be kept wide.
const InsnCase INSNS[] = {
    {"no instructions", {}, {{0x100, 0x140, reg(ESP, 4)}}},
    {"advance_loc and def_cfa_offset",
     {DW_CFA_advance_loc | 1, DW_CFA_def_cfa_offset, 8, DW_CFA_advance_loc | 2, DW_CFA_def_cfa_register, EBP},
     {{0x100, 0x101, reg(ESP, 4)}, {0x101, 0x103, reg(ESP, 8)}, {0x103, 0x140, reg(EBP, 8)}}},
    {"advance_loc1, 2 and 4",
     cat({{DW_CFA_advance_loc1, 0x10, DW_CFA_def_cfa_offset, 8, DW_CFA_advance_loc2, 0x10, 0x00, DW_CFA_def_cfa_offset,
           12, DW_CFA_advance_loc4, 0x10, 0, 0, 0, DW_CFA_def_cfa_offset, 16}}),
     {{0x100, 0x110, reg(ESP, 4)},
      {0x110, 0x120, reg(ESP, 8)},
      {0x120, 0x130, reg(ESP, 12)},
      {0x130, 0x140, reg(ESP, 16)}}},
    {"code alignment factor",
     {DW_CFA_advance_loc | 2, DW_CFA_def_cfa_offset, 8},
     {{0x100, 0x108, reg(ESP, 4)}, {0x108, 0x140, reg(ESP, 8)}},
     4},
    {"def_cfa and the factored forms",
     cat({{DW_CFA_def_cfa, ECX, 0, DW_CFA_advance_loc | 4, DW_CFA_def_cfa_sf, EBP},
          sleb(-2),
          {DW_CFA_advance_loc | 4, DW_CFA_def_cfa_offset_sf},
          sleb(-5)}),
     {{0x100, 0x104, reg(ECX, 0)}, {0x104, 0x108, reg(EBP, 8)}, {0x108, 0x140, reg(EBP, 20)}}},
    {"def_cfa_expression, and def_cfa_register after it",
     {DW_CFA_advance_loc | 4, DW_CFA_def_cfa_expression, 3, 0x75, 0x74, 0x06, DW_CFA_advance_loc | 4,
      DW_CFA_def_cfa_register, ECX},
     {{0x100, 0x104, reg(ESP, 4)}, {0x104, 0x108, expr({0x75, 0x74, 0x06})}, {0x108, 0x140, reg(ECX, 4)}}},
    {"register rules are read past",
     cat({{DW_CFA_offset | 5, 2, DW_CFA_offset_extended, 3, 3, DW_CFA_offset_extended_sf, 6},
          sleb(-3),
          {DW_CFA_restore | 5,
           DW_CFA_restore_extended,
           3,
           DW_CFA_undefined,
           7,
           DW_CFA_same_value,
           6,
           DW_CFA_register,
           3,
           0,
           DW_CFA_expression,
           3,
           2,
           0x75,
           0x00,
           DW_CFA_val_offset,
           3,
           1,
           DW_CFA_val_offset_sf,
           3},
          sleb(-1),
          {DW_CFA_val_expression, 3, 1, 0x9c, DW_CFA_GNU_args_size, 16, DW_CFA_GNU_negative_offset_extended, 3, 1,
           DW_CFA_nop, DW_CFA_advance_loc | 4, DW_CFA_def_cfa_offset, 8}}),
     {{0x100, 0x104, reg(ESP, 4)}, {0x104, 0x140, reg(ESP, 8)}}},
    {"remember_state and restore_state take the CFA along",
     {DW_CFA_def_cfa_offset, 16, DW_CFA_advance_loc | 4, DW_CFA_remember_state, DW_CFA_def_cfa_offset, 4,
      DW_CFA_advance_loc | 1, DW_CFA_restore_state, DW_CFA_advance_loc | 4, DW_CFA_remember_state,
      DW_CFA_remember_state},
     {{0x100, 0x104, reg(ESP, 16)}, {0x104, 0x105, reg(ESP, 4)}, {0x105, 0x140, reg(ESP, 16)}}},
    {"equal rules in a row are one span",
     {DW_CFA_advance_loc | 4, DW_CFA_def_cfa_offset, 4, DW_CFA_advance_loc | 4, DW_CFA_def_cfa, ESP, 4},
     {{0x100, 0x140, reg(ESP, 4)}}},
    {"set_loc",
     {DW_CFA_set_loc, 0x20, 0x01, 0, 0, DW_CFA_def_cfa_offset, 8},
     {{0x100, 0x120, reg(ESP, 4)}, {0x120, 0x140, reg(ESP, 8)}}},
    {"an advance past the end leaves the rest unread",
     {DW_CFA_advance_loc4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     {{0x100, 0x140, reg(ESP, 4)}}},
    {"a huge advance with a large code alignment",
     {DW_CFA_advance_loc4, 0xFF, 0xFF, 0xFF, 0xFF, DW_CFA_def_cfa_offset, 8},
     {{0x100, 0x140, reg(ESP, 4)}},
     0xFFFFFFFFu},
};

TEST(FrameInstructions, EffectOnTheCfa) {
  // The same instructions are run in both formats, as only the framing around them differs.
  for (bool eh : {true, false})
    for (const InsnCase &c : INSNS) {
      SCOPED_TRACE(testing::Message() << c.name << (eh ? " (.eh_frame)" : " (.debug_frame)"));
      FrameBuilder b{eh, {}, {}};
      FrameBuilder::CieFields cie;
      cie.code_align = c.code_align;
      const std::uint32_t at = b.cie(cie);
      // The relocation has to be added before fde() is called, while bytes.size() is still the
      // FDE's start. From there the address lies after length, CIE pointer, start and range (16
      // bytes), the augmentation length in .eh_frame only, and the opcode: 18 or 17.
      Bytes insns = c.insns;
      // set_loc's address carries a relocation as the FDE's does.
      if (!insns.empty() && insns[0] == DW_CFA_set_loc)
        b.relocs.push_back(DwarfReloc{static_cast<std::uint32_t>(b.bytes.size() + (eh ? 18 : 17)), TEXT, 0});
      b.fde(at, TEXT, 0x100, 0x40, insns);
      const CallFrameInfo cfi = b.read();
      EXPECT_FALSE(cfi.damaged()) << cfi.damage();
      const std::vector<CfaSpan> got = cfi.rules(TEXT, 0x100, 0x140);
      // Fatal on a mismatch, since the loop below indexes the expected spans by the position in
      // got.
      ASSERT_EQ(got.size(), c.spans.size());
      for (std::size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].begin, c.spans[i].begin) << i;
        EXPECT_EQ(got[i].end, c.spans[i].end) << i;
        EXPECT_EQ(got[i].rule, c.spans[i].rule) << i;
      }
    }
}

// Which FDE answers, and how the answer is clipped.
TEST(FrameLookup, FindsTheFdeOfTheSectionAndClips) {
  FrameBuilder b{true, {}, {}};
  const std::uint32_t at = b.cie();
  // The FDEs are added out of address order, and two sections have one over the same range. The
  // lookup must neither rely on the order in the section nor match by address alone.
  b.fde(at, 2, 0x20, 0x10, {DW_CFA_advance_loc | 4, DW_CFA_def_cfa_offset, 20});
  b.fde(at, TEXT, 0x20, 0x10, {DW_CFA_advance_loc | 4, DW_CFA_def_cfa_offset, 8});
  b.fde(at, TEXT, 0x00, 0x10, {DW_CFA_advance_loc | 1, DW_CFA_def_cfa_offset, 12});
  // Without a relocation an address is absolute, and a pc-relative one
  // counts from its field as if the section were at 0.
  FrameBuilder::CieFields absolute;
  absolute.aug_data = {DW_EH_PE_absptr};
  b.fde(b.cie(absolute), DWARF_ABS, 0x1000, 0x10, {DW_CFA_def_cfa_offset, 16});
  // The address field is at pcrel + 8, so the function starts at pcrel + 8 + 0x2000.
  const std::uint32_t pcrel = b.fde(at, DWARF_ABS, 0x2000, 0x10, {DW_CFA_def_cfa_offset, 24});
  const CallFrameInfo cfi = b.read();
  ASSERT_FALSE(cfi.damaged()) << cfi.damage();
  // Reduces an answer of exactly one span to a tuple; no span or several give (0, 0, -1), which
  // none of the expectations below equals.
  auto one = [&](std::int32_t s, std::uint32_t begin, std::uint32_t end) {
    const std::vector<CfaSpan> v = cfi.rules(s, begin, end);
    return v.size() == 1 ? std::tuple(v[0].begin, v[0].end, v[0].rule.offset) : std::tuple(0u, 0u, -1);
  };
  EXPECT_EQ(one(TEXT, 0x24, 0x28), std::tuple(0x24u, 0x28u, 8));
  // The FDE's second rule holds over [0x24, 0x30): the start is clipped to the query's 0x26, and
  // the end to the FDE's 0x30, not the query's 0x100.
  EXPECT_EQ(one(2, 0x26, 0x100), std::tuple(0x26u, 0x30u, 20));
  EXPECT_EQ(one(TEXT, 0x08, 0x0C), std::tuple(0x08u, 0x0Cu, 12));
  EXPECT_EQ(one(DWARF_ABS, 0x1000, 0x1010), std::tuple(0x1000u, 0x1010u, 16));
  EXPECT_EQ(one(DWARF_ABS, pcrel + 0x2008, 0x10000), std::tuple(pcrel + 0x2008, pcrel + 0x2018, 24));
  // The whole FDE shows both rules: esp+4 up to 0x24 and esp+8 from there.
  EXPECT_EQ(cfi.rules(TEXT, 0x20, 0x30).size(), 2u);
  // Not covered: between the FDEs, past the last, another section, an
  // empty range.
  EXPECT_TRUE(cfi.rules(TEXT, 0x10, 0x20).empty());
  // An FDE's end is exclusive, so 0x30 itself is already outside.
  EXPECT_TRUE(cfi.rules(TEXT, 0x30, 0x40).empty());
  EXPECT_TRUE(cfi.rules(3, 0x20, 0x30).empty());
  EXPECT_TRUE(cfi.rules(TEXT, 0x24, 0x24).empty());
}

// .debug_frame: a CIE after the FDE that names it, and 64-bit entries.
TEST(FrameDebugFrame, ForwardCieAnd64BitEntries) {
  FrameBuilder b{false, {}, {}};
  // This FDE takes 4 bytes of length, 12 of fixed fields and 3 of instructions, 0x13 in all. The
  // CIE added next therefore lands at the offset named here, which the following assertion
  // confirms.
  b.fde(0x13, TEXT, 0x10, 0x10, {DW_CFA_advance_loc | 1, DW_CFA_def_cfa_offset, 8});
  ASSERT_EQ(b.cie(), 0x13u);
  // A 64-bit CIE (id all ones in 8 bytes) and an FDE naming it.
  const auto cie64 = static_cast<std::uint32_t>(b.bytes.size());
  Bytes body;
  for (int i = 0; i < 8; i++) body.push_back(0xFF);
  // Version 1, no augmentation, code alignment 1, data alignment -4 (0x7C), return address 8, and
  // then the rule esp+4.
  body.insert(body.end(), {1, 0, 1, 0x7C, 8, DW_CFA_def_cfa, ESP, 4});
  // The 64-bit form starts with the escape 0xFFFFFFFF and an 8-byte length, written here as two
  // halves. The length counts neither of them.
  put_u32(b.bytes, 0xFFFFFFFFu);
  put_u32(b.bytes, static_cast<std::uint32_t>(body.size()));
  put_u32(b.bytes, 0);
  b.bytes.insert(b.bytes.end(), body.begin(), body.end());
  Bytes fde;
  put_u32(fde, cie64);
  put_u32(fde, 0);
  // The escape and the length take 12 bytes and the 64-bit CIE pointer 8. The address fields stay
  // 4 bytes wide: the entry format doesn't change the target's address size.
  b.relocs.push_back(DwarfReloc{static_cast<std::uint32_t>(b.bytes.size() + 12 + 8), TEXT, 0});
  fde.insert(fde.end(), {0x40, 0, 0, 0, 0x10, 0, 0, 0, DW_CFA_def_cfa_offset, 24});
  put_u32(b.bytes, 0xFFFFFFFFu);
  put_u32(b.bytes, static_cast<std::uint32_t>(fde.size()));
  put_u32(b.bytes, 0);
  b.bytes.insert(b.bytes.end(), fde.begin(), fde.end());
  const CallFrameInfo cfi = b.read();
  EXPECT_FALSE(cfi.damaged()) << cfi.damage();
  ASSERT_EQ(cfi.fde_count(), 2u);
  const std::vector<CfaSpan> first = cfi.rules(TEXT, 0x10, 0x20);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].rule, reg(ESP, 8));
  const std::vector<CfaSpan> second = cfi.rules(TEXT, 0x40, 0x50);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].rule, reg(ESP, 24));
}

// Input that must not be trusted: each case follows a good CIE and FDE
// (over [0, 0x10) of TEXT) with a bad entry.  Reading stops at the bad
// one, the good FDE still answers, and nothing throws.
struct HostileCase {
  const char *name;
  bool eh;
  const char *why;  // in damage(); null: the bytes are odd but mean something
  // Appends the bad entry after the good pair. It gets the offsets of the good CIE and FDE, so it
  // can refer to either.
  std::function<void(FrameBuilder &, std::uint32_t cie, std::uint32_t good_fde)> bad;
};

// The parentheses matter: with braces this would be a list of the two bytes n and b.
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

const HostileCase HOSTILE[] = {
    {"truncated CIE", true, "the CIE is cut short",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       // The entry is complete by its length, but the CIE ends right after the id and the version
       // byte.
       b.entry({0, 0, 0, 0, 1});
     }},
    {"length past the end", true, "the entry runs past the end of the section",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       // The length says 0x100, but only 4 bytes follow.
       b.bytes.insert(b.bytes.end(), {0x00, 0x01, 0, 0, 0, 0, 0, 0});
     }},
    {"a length field cut short", true, "the entry's length runs past the end of the section",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       b.bytes.insert(b.bytes.end(), {4, 0});
     }},
    {"reserved length", false, "an entry of length 0 or of a reserved length",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       // 0xFFFFFFF0 is the lowest of the lengths DWARF reserves; 0xFFFFFFFF is the 64-bit escape.
       b.bytes.insert(b.bytes.end(), {0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
     }},
    {"64-bit length past the end", false, "the entry runs past the end of the section",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       // The length is 2 to the 63rd, which would turn negative in a signed 64-bit number, so a
       // bound check must not be done in signed arithmetic.
       b.bytes.insert(b.bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x80});
     }},
    {"zero length in .debug_frame", false, "an entry of length 0 or of a reserved length",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) { put_u32(b.bytes, 0); }},
    {"zero terminator in .eh_frame", true, nullptr,
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       // A zero length ends .eh_frame, so the two bytes after it, too few for a length field, are
       // not read and no damage is reported.
       b.bytes.insert(b.bytes.end(), {0, 0, 0, 0, 0xFF, 0xFF});
     }},
    {"CIE pointer before the section", true, "points where no CIE can be",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       // The distance back is 0xFFFF, far more than the bytes in front of the field.
       b.entry({0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
     }},
    {"CIE pointer into the FDE itself", true, "points where no CIE can be",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       // Two bytes back from the pointer field is the middle of this entry's own length field.
       b.entry({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
     }},
    {"CIE pointer to an FDE", true, "names no CIE",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t good) { b.fde(good, TEXT, 0x40, 0x10, {}); }},
    {".debug_frame CIE pointer past the end", false, "points where no CIE can be",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) { b.fde(0x10000, TEXT, 0x40, 0x10, {}); }},
    {"CIE of version 2", true, "version is not 1, 3 or 4",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       f.version = 2;
       b.cie(f);
     }},
    {"augmentation without z", true, "an augmentation this reader does not know",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       f.aug = "X";
       b.cie(f);
     }},
    {"unknown augmentation letter after z", true, nullptr,
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       f.aug = "zRX";
       // The length before this data is 3: "R" takes the first byte, and the two for the unknown
       // letter are stepped over. The FDE that follows can thus still be read.
       f.aug_data = {0x1b, 0x55, 0x66};
       const std::uint32_t at = b.cie(f);
       b.fde(at, TEXT, 0x40, 0x10, {DW_CFA_def_cfa_offset, 8});
     }},
    {"FDE address encoding that cannot be read", true, "FDEs' addresses an encoding that cannot be read",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       f.aug_data = {DW_EH_PE_aligned};
       b.cie(f);
     }},
    {"indirect FDE address", true, "FDEs' addresses an encoding that cannot be read",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       f.aug_data = {DW_EH_PE_indirect | DW_EH_PE_pcrel | DW_EH_PE_sdata4};
       b.cie(f);
     }},
    {"8-byte PC-relative FDE address past 63 bits", true, "the FDE's address cannot be read",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       f.aug_data = {DW_EH_PE_pcrel | DW_EH_PE_udata8};
       const std::uint32_t cie = b.cie(f);
       Bytes id;
       // The entry is put together by hand because fde() writes 4-byte addresses. The id is the
       // same distance back that fde() computes.
       put_u32(id, static_cast<std::uint32_t>(b.bytes.size()) + 4 - cie);
       // The start is 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit value. It has no relocation,
       // so the field's own offset would be added and carry it past 63 bits.
       b.entry(cat({id, repeat(0xFF, 7), {0x7F}, repeat(0, 8), {0}}));
     }},
    {"personality of an unknown format", true, "personality routine has an encoding that cannot be read",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       f.aug = "zPR";
       // "P" comes before "R", and with an unknown format the size of its pointer is unknown, so
       // the place of the "R" byte can't be found either.
       f.aug_data = {0x07, 0, 0, 0, 0, 0x1b};
       b.cie(f);
     }},
    {"personality past the augmentation data", true, "augmentation data runs past its length",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       f.aug = "zP";
       // The encoding asks for a 4-byte pointer, but the declared length leaves only 2 bytes for
       // it.
       f.aug_data = {DW_EH_PE_udata4, 0, 0};
       b.cie(f);
     }},
    {"FDE augmentation data past its end", true, "the FDE's augmentation data runs past its end",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) { b.fde(cie, TEXT, 0x40, 0x10, {}, {0x7F}); }},
    {"FDE range past the address space", true, "range runs past the end of the address space",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) { b.fde(cie, TEXT, 0xFFFFFFF0u, 0x20, {}); }},
    {"unknown instruction", true, "instruction this reader does not know",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) { b.fde(cie, TEXT, 0x40, 0x10, {0x3F}); }},
    {"instruction operand cut short", true, "runs past the end of its entry",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       // 0x84 has the continuation bit set, and the entry ends before the next byte.
       b.fde(cie, TEXT, 0x40, 0x10, {DW_CFA_def_cfa, 0x84});
     }},
    {"LEB128 of 17 bytes", true, "runs past the end of its entry",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       // The bytes carry only zero bits and all lie within the entry; it is the length of the
       // number that is refused.
       b.fde(cie, TEXT, 0x40, 0x10, cat({{DW_CFA_def_cfa_offset}, repeat(0x80, 16), {0}}));
     }},
    {"CFA register past 255", true, "register or offset is out of range",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       // A rule keeps its register in 8 bits, where 300 would turn into 44.
       b.fde(cie, TEXT, 0x40, 0x10, cat({{DW_CFA_def_cfa}, uleb(300), {4}}));
     }},
    {"CFA offset past 32 bits", true, "register or offset is out of range",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       b.fde(cie, TEXT, 0x40, 0x10, cat({{DW_CFA_def_cfa_offset}, uleb(0x100000000ull)}));
     }},
    {"factored offset past 32 bits", true, "register or offset is out of range",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       // 0x40000000 times -4 is -2 to the 32nd. Cut to 32 bits it would pass as offset 0, so the
       // range check has to follow the multiplication.
       b.fde(cie, TEXT, 0x40, 0x10, cat({{DW_CFA_def_cfa_offset_sf}, sleb(0x40000000)}));
     }},
    {"expression longer than its entry", true, "runs past the end of its entry",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       b.fde(cie, TEXT, 0x40, 0x10, {DW_CFA_def_cfa_expression, 0x20, 1});
     }},
    {"empty CFA expression", true, "DW_CFA_def_cfa_expression is empty",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       b.fde(cie, TEXT, 0x40, 0x10, {DW_CFA_def_cfa_expression, 0});
     }},
    {"CFA expression too long to keep", true, "DW_CFA_def_cfa_expression is empty or too long",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       // One byte over the limit. The expression is complete within its entry, so the length limit
       // alone rejects it.
       b.fde(cie, TEXT, 0x40, 0x10,
             cat({{DW_CFA_def_cfa_expression}, uleb(CFI_MAX_EXPRESSION + 1), repeat(0x96, CFI_MAX_EXPRESSION + 1)}));
     }},
    {"remember_state without end", true, "nested too deep",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       b.fde(cie, TEXT, 0x40, 0x10, repeat(DW_CFA_remember_state, CFI_MAX_STATES + 1));
     }},
    {"remember_state left open", true, nullptr,
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       // Exactly the limit, the counterpart to the case above: this many open states are accepted,
       // and leaving them open at the end is no damage.
       b.fde(cie, TEXT, 0x40, 0x10, repeat(DW_CFA_remember_state, CFI_MAX_STATES));
     }},
    {"restore_state without remember_state", true, "without a remembered state",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) { b.fde(cie, TEXT, 0x40, 0x10, {DW_CFA_restore_state}); }},
    {"advance in a CIE", true, "a location advance in a CIE",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       FrameBuilder::CieFields f;
       // A CIE has no location of its own that could be advanced.
       f.initial = {DW_CFA_advance_loc | 1};
       b.cie(f);
     }},
    {"set_loc backwards", true, "DW_CFA_set_loc goes back",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       // The address after the opcode is 18 bytes into the FDE, as in FrameInstructions. It is set
       // to 0x20, before the FDE's start at 0x40.
       b.relocs.push_back(DwarfReloc{static_cast<std::uint32_t>(b.bytes.size() + 18), TEXT, 0});
       b.fde(cie, TEXT, 0x40, 0x10, {DW_CFA_set_loc, 0x20, 0, 0, 0});
     }},
    {"set_loc into another section", true, "DW_CFA_set_loc goes back or out of the function's section",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       // 0x44 would lie within the FDE's range; what is wrong is the section the relocation names.
       b.relocs.push_back(DwarfReloc{static_cast<std::uint32_t>(b.bytes.size() + 18), 2, 0});
       b.fde(cie, TEXT, 0x40, 0x10, {DW_CFA_set_loc, 0x44, 0, 0, 0});
     }},
    {"relocation outside the section", true, "a relocation outside the section or over another",
     [](FrameBuilder &b, std::uint32_t, std::uint32_t) {
       // The 4-byte field would start at the second of the four bytes added here plus one, and so
       // end two bytes past the section.
       b.relocs.push_back(DwarfReloc{static_cast<std::uint32_t>(b.bytes.size() + 2), TEXT, 0});
       b.bytes.insert(b.bytes.end(), {0, 0, 0, 0});
     }},
    {"relocations over each other", true, "a relocation outside the section or over another",
     [](FrameBuilder &b, std::uint32_t cie, std::uint32_t) {
       const std::uint32_t at = b.fde(cie, TEXT, 0x40, 0x10, {});
       // fde() already relocates the 4 bytes at at + 8; this one begins in the middle of them.
       b.relocs.push_back(DwarfReloc{at + 10, TEXT, 0});
     }},
};

TEST(FrameHostile, StopsAtTheBadEntryAndKeepsWhatCameBefore) {
  for (const HostileCase &c : HOSTILE) {
    SCOPED_TRACE(c.name);
    FrameBuilder b{c.eh, {}, {}};
    const std::uint32_t cie = b.cie();
    // Gives two spans, esp+4 over [0, 1) and esp+8 over [1, 0x10), which are asked for again once
    // the bad entry has been read.
    const std::uint32_t good = b.fde(cie, TEXT, 0x00, 0x10, {DW_CFA_advance_loc | 1, DW_CFA_def_cfa_offset, 8});
    c.bad(b, cie, good);
    std::optional<CallFrameInfo> cfi;
    // An optional lets the object be built inside the macro and still be used after it.
    ASSERT_NO_THROW(cfi.emplace(b.read()));
    EXPECT_EQ(cfi->damaged(), c.why != nullptr) << (cfi->damage() ? cfi->damage() : "");
    if (c.why && cfi->damage()) {
      EXPECT_NE(std::string(cfi->damage()).find(c.why), std::string::npos) << cfi->damage();
      // The reported place must be no earlier than the good FDE and no later than the section's
      // end; the exact offset is left open, since it differs from case to case.
      EXPECT_GE(cfi->damaged_at(), good);
      EXPECT_LE(cfi->damaged_at(), b.bytes.size());
      EXPECT_NE(cfi->damage(), nullptr);
    }
    const std::vector<CfaSpan> kept = cfi->rules(TEXT, 0, 0x10);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].rule, reg(ESP, 8));
    // Whatever was read of the bad entry answers without faults.
    for (std::uint32_t pc = 0x10; pc < 0x60; pc += 4) (void)cfi->rules(TEXT, pc, pc + 0x20);
  }
}

// Every prefix of a real section, and every single-byte change of it,
// reads without faults: a cut ends the reading at the entry it falls in.
TEST(FrameHostile, PrefixesAndFlippedBytesOfRealSections) {
  for (const char *name : {"gcc-cxx-O0-eh", "gcc-c-O0-debug", "clang-c-O0-debug"}) {
    SCOPED_TRACE(name);
    const FrameObject obj(name);
    const std::span<const std::uint8_t> all = obj.frames.bytes();
    const CallFrameInfo whole(obj.frames, obj.eh, obj.relocs, nullptr);
    for (std::size_t n = 0; n < all.size(); n++) {
      // Relocations that don't fit into the prefix are left out, because one outside the section
      // counts as damage by itself and would hide what the cut does.
      std::vector<DwarfReloc> relocs;
      for (const DwarfReloc &r : obj.relocs)
        if (r.offset + 4 <= n) relocs.push_back(r);
      const CallFrameInfo cut(View(all.first(n), "Truncated"), obj.eh, relocs, nullptr);
      // Cutting the section can lose FDEs but must never bring up new ones.
      EXPECT_LE(cut.fde_count(), whole.fde_count());
    }
    Bytes copy(all.begin(), all.end());
    for (std::size_t i = 0; i < copy.size(); i++)
      for (std::uint8_t x : {0x01, 0x80, 0xFF}) {
        // The masks change the lowest bit, the top bit (which is the continuation bit in LEB128
        // numbers) and the entire byte. The same XOR after the queries restores the byte, so each
        // round differs from the original in one place.
        copy[i] ^= x;
        const CallFrameInfo flipped(View(std::span<const std::uint8_t>(copy), "Truncated"), obj.eh, obj.relocs,
                                    nullptr);
        // The answers are not checked, as a changed byte may well give another valid rule. An
        // exception or a fault would fail the test.
        for (const auto &[fn, f] : obj.functions) (void)flipped.rules(f.section, f.value, f.value + f.size);
        copy[i] ^= x;
      }
  }
}

// Many FDEs share one CIE with long initial instructions: they are run
// once, not once per FDE, and the tables stay within the budget.
TEST(FrameCost, CieInstructionsRunOnce) {
  FrameBuilder b{true, {}, {}};
  FrameBuilder::CieFields f;
  // The CIE has 4001 instructions. Run anew for each of the 2000 FDEs they would cost about 8
  // million steps.
  f.initial = cat({{DW_CFA_def_cfa, ESP, 4}, repeat(DW_CFA_nop, 4000)});
  const std::uint32_t cie = b.cie(f);
  for (std::uint32_t i = 0; i < 2000; i++)
    b.fde(cie, TEXT, i * 0x10, 0x10, {DW_CFA_advance_loc | 1, DW_CFA_def_cfa_offset, 8});
  // The section is 4020 bytes of CIE and 2000 FDEs of 20 bytes, 44020 in all, so the limit is
  // 176080.
  DebugBudget budget(b.bytes.size() * 4);
  const CallFrameInfo cfi = b.read(&budget);
  EXPECT_FALSE(cfi.damaged());
  for (std::uint32_t i = 0; i < 2000; i++) ASSERT_EQ(cfi.rules(TEXT, i * 0x10, i * 0x10 + 0x10).size(), 2u);
  // Checked after the 2000 queries. The bounds grow with the section's size, so the test fails if
  // the cost becomes a product of CIE length and FDE count.
  EXPECT_LT(budget.steps, 4 * b.bytes.size());
  EXPECT_LT(budget.used(), b.bytes.size() * 2);
}

TEST(FrameCost, TablesPastTheBudgetAreAnError) {
  FrameBuilder b{true, {}, {}};
  const std::uint32_t cie = b.cie();
  for (std::uint32_t i = 0; i < 100; i++) b.fde(cie, TEXT, i * 0x10, 0x10, {});
  // Far too small for the tables of 100 FDEs.
  DebugBudget budget(256);
  try {
    (void)b.read(&budget);
    // Reached only if the read returns. Unlike malformed input, which is recorded as damage, an
    // exceeded budget is thrown as an Exit.
    FAIL() << "no error";
  } catch (const Exit &e) {
    // The message must name the section with an offset and, below, the limit that was exceeded.
    EXPECT_NE(e.message.find("DWARF .eh_frame offset 0x"), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("256 bytes"), std::string::npos) << e.message;
  }
}

}  // namespace
}  // namespace tarvok::test
