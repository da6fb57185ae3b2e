// OS/2 import and export definitions of a.out modules: IMPDEF and EXPDEF
// comments of ordinary modules, and the import modules of import libraries
// (import definitions and import tables), which become library modules
// holding only an IMPDEF comment, with their names looked up in other
// members of the same archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "aout/aout_test_util.h"
#include "driver/driver.h"
#include "driver/input.h"
#include "omf/omflib.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace tarvok::test {
namespace {

// Symbol types of the two halves of an import definition and of an export definition; the
// definition itself is the text of the symbol's name.
constexpr std::uint8_t IMP1 = 0x69, IMP2 = 0x6B, EXPORT = 0x6C;
// Bit 0 marks a symbol as external: 0x05 is the text type 4 plus 1, 0x07 the data type 6 plus 1.
// SETT_EXT is an element of a text set, the kind that "__os2dll" has in an import table.
constexpr std::uint8_t UNDF_EXT = 0x01, TEXT_EXT = 0x05, DATA_EXT = 0x07, BSS_EXT = 0x09, SETT_EXT = 0x17;

class AoutImport : public ::testing::Test, public AoutHarness {
 protected:
  void SetUp() override { aout_reset(); }
  void TearDown() override { aout_release(); }
};

// Puts a record in one line, so that a mismatch shows all fields at once. The entry name is quoted
// because an empty one is meaningful: the entry is then called the same as the internal name.
std::string describe(const OmfImpdef &i) {
  return "internal=" + i.internal_name + " module=" + i.module_name +
         (i.by_ordinal ? " ordinal=" + std::to_string(i.ordinal) : " entry='" + i.entry_name + "'");
}

// Flags are printed as two hex digits. In the cases below 80 goes with an ordinal, 40 with a name
// that has no ordinal, and 00 with neither.
std::string describe(const OmfExpdef &e) {
  char flags[8];
  std::snprintf(flags, sizeof flags, "%02x", e.flags);
  return std::string("flags=") + flags + " exported='" + e.exported_name + "' internal=" + e.internal_name +
         " ordinal=" + std::to_string(e.ordinal);
}

// ---- Images ----

Bytes import_definition(const std::string &pub, const std::string &def) {
  // Takes both halves as given, without checking that they agree, so that mismatched pairs can be
  // built too. There is no text, data or other symbol, which is what makes the module an import
  // module.
  AoutBuilder b;
  b.add_symbol(pub, IMP1, 0, 0, 0);
  b.add_symbol(def, IMP2, 0, 0, 0);
  return b.build();
}

// Where an import-table field's string is: in this module's text or data
// (a relocation by section), at a symbol of another member (an external
// relocation), or nowhere (no relocation).
enum class Where { text, data, external, none };

// Describes one import-table module; the defaults give a valid import by name. A string such as
// mod_str is used when its place is text or data, and the matching symbol such as mod_sym when it
// is external.
struct Table {
  std::string pub = "_DosFoo";
  std::uint32_t flag = 0;
  std::uint32_t jmp = 1;         // field 4: the jump operand
  std::uint32_t ordinal = 0;     // field 12 when flag is 1
  std::uint8_t opcode = 0xE9;    // the byte before the operand
  Where mod = Where::external, proc = Where::data;
  std::string mod_str = "DOSCALLS", proc_str = "DosFooImpl";
  std::string mod_sym = "__DLLNAME", proc_sym = "__PROCNAME";
  // Optional, so that a test can give any value, including one outside the text, without moving
  // the table itself.
  std::optional<std::uint32_t> table_value{};  // the "__os2dll" value; default the table's offset 8
  std::vector<std::pair<std::string, std::uint8_t>> extra{};  // more symbols
};

// text: jmp rel32, 3 bytes, the 16-byte table at 8, then text strings.
Bytes import_table(const Table &s) {
  // The offsets in the finished text are: opcode 0, jump operand 1, flag 8, jump field 12, module
  // name pointer 16, and at 20 either the ordinal or the pointer to the routine name. Strings
  // start at 24.
  AoutBuilder b;
  Bytes text = {s.opcode, 0, 0, 0, 0, 0x90, 0x90, 0x90};
  Bytes table(16, 0);
  store_u32(table, 0, s.flag);
  store_u32(table, 4, s.jmp);
  if (s.flag == 1) store_u32(table, 12, s.ordinal);
  text.insert(text.end(), table.begin(), table.end());
  // Filler, so that the first string in the data is at offset 4 and a reader that ignores the
  // offset finds 0xAA instead of a name.
  Bytes data(4, 0xAA);
  struct Field {
    std::uint32_t offset;
    Where where;
    std::string str, sym;
  };
  // The module name is needed in both forms. The routine name is added for any flag but 1, since
  // field 20 then holds the ordinal and must not be relocated.
  std::vector<Field> fields = {{16, s.mod, s.mod_str, s.mod_sym}};
  if (s.flag != 1) fields.push_back({20, s.proc, s.proc_str, s.proc_sym});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> data_fields;  // field offset, data offset
  // These two are symbols 0 and 1, so a name symbol added in the loop is 2 or higher; the
  // relocation uses the index that add_symbol() returns.
  b.add_symbol(s.pub, TEXT_EXT, 0, 0, 0);
  b.add_symbol("__os2dll", SETT_EXT, 0, 0, s.table_value.value_or(8));
  for (const Field &f : fields) {
    switch (f.where) {
      case Where::text:
        // The pointer is stored before the string is appended, while text.size() is still the
        // address where it will start: 24 for the first one. Section type 4 in the relocation
        // stands for the text.
        store_u32(text, f.offset, static_cast<std::uint32_t>(text.size()));
        put_string(text, f.str, true);
        b.add_text_reloc({static_cast<std::int32_t>(f.offset), 4, false, 2, false});
        break;
      case Where::data:
        // Just remembered here: data follows the text in the image, so its addresses are not known
        // until the last text string is in. Section type 6 stands for the data.
        data_fields.emplace_back(f.offset, static_cast<std::uint32_t>(data.size()));
        put_string(data, f.str, true);
        b.add_text_reloc({static_cast<std::int32_t>(f.offset), 6, false, 2, false});
        break;
      case Where::external: {
        // The pointer field stays 0; the relocation to the undefined symbol is all that tells
        // where the name is, and the converter has to look through the other members for it.
        int sym = b.add_symbol(f.sym, UNDF_EXT, 0, 0, 0);
        b.add_text_reloc({static_cast<std::int32_t>(f.offset), static_cast<std::uint32_t>(sym), false, 2, true});
        break;
      }
      case Where::none: break;
    }
  }
  // Now the text has its final length. With the defaults it is 24 bytes and the routine name is at
  // data offset 4, so field 20 gets 28; with "DOSCALLS" in the text it is 33 bytes and the field
  // gets 37.
  for (auto [field, off] : data_fields) store_u32(text, field, static_cast<std::uint32_t>(text.size()) + off);
  // Data and BSS symbols at the start of their sections (image addresses).
  for (const auto &[name, type] : s.extra)
    b.add_symbol(name, type, 0, 0,
                 type == DATA_EXT ? static_cast<std::uint32_t>(text.size())
                 : type == BSS_EXT ? static_cast<std::uint32_t>(text.size() + data.size())
                                   : 0);
  // Passed on last, since the code above both patches and lengthens these buffers.
  b.set_text(text);
  b.set_data(data);
  return b.build();
}

// A member defining `sym` at the string `str` (with its NUL unless cut):
// a text symbol (0x05) or a data symbol (0x07, an image address).
Bytes string_member(const std::string &sym, const std::string &str, std::uint8_t type, bool nul = true) {
  AoutBuilder b;
  // Two filler bytes put the string at offset 2, so the symbol's value has to be used to find it.
  Bytes sec(2, 0x55);
  std::uint32_t off = static_cast<std::uint32_t>(sec.size());
  put_string(sec, str, nul);
  // Gives the member another public before the one searched for. The name includes the string's
  // length and first eight characters, as in "_text_of___DLLNAME8DOSCALLS", so that members with
  // different strings can share a library without a clash.
  b.add_symbol("_text_of_" + sym + std::to_string(str.size()) + str.substr(0, 8), TEXT_EXT, 0, 0, 0);
  if (type == TEXT_EXT) {
    b.set_text(sec);
    b.add_symbol(sym, type, 0, 0, off);
  } else {
    b.set_text(Bytes(4, 0x90));
    b.set_data(sec);
    // A data symbol's value counts from the start of the text. With 4 bytes of text and the string
    // at data offset 2 it is 6, and the reader has to take the 4 off again.
    b.add_symbol(sym, type, 0, 0, 4 + off);
  }
  return b.build();
}

// ---- Converting an archive in process ----

struct LibResult {
  bool ok = false;
  std::string error;
  std::string archive;  // its path, which messages name
  OmfLibrary lib;
};

// One archive member to build; the order in a vector of these is the order in the archive, and so
// the order of the search for symbols.
struct Member {
  std::string name;
  Bytes bytes;
};

// Builds the archive, runs the driver on it within this process and reads the library back before
// returning, because the files belong to the local TempDir. The path kept in the result then
// serves just for comparing messages.
LibResult convert_archive_members(AoutHarness &h, const std::vector<Member> &members) {
  TempDir dir;
  ArBuilder ar;
  for (const Member &m : members) ar.add_member(m.name, m.bytes);
  LibResult r;
  r.archive = (dir / "imp.a").string();
  write_file(r.archive, ar.build());
  AoutWarnings w;
  // A run of the driver under the test's settings.
  Driver driver(RunHooks(&w, ClockTime{0x12345678, 0x4242}));
  // The driver has options of its own, so those the test set in the harness are copied over, and
  // the quiet setting is handed to its diagnostics as well.
  driver.opt = h.options;
  driver.diag.set_quiet(h.options.quiet != 0);
  try {
    driver.convert(r.archive, (dir / "imp.lib").string());
    r.ok = true;
  } catch (const Exit &e) {
    // A fatal error arrives as an Exit exception. Anything else that is thrown is not expected and
    // is left to fail the test.
    r.error = e.message;
  }
  if (r.ok) r.lib = read_library(read_file((dir / "imp.lib").string()));
  return r;
}

// Sorted, so that comparisons don't depend on where hashing put the names. Duplicates are kept and
// would show.
std::vector<std::string> dictionary(const OmfLibrary &lib) {
  std::vector<std::string> names;
  for (const DictionaryEntry &e : all_dictionary_names(lib)) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<int> record_types(const OmfModule &m) {
  std::vector<int> out;
  for (const OmfRecord &rec : m.records) out.push_back(rec.type);
  return out;
}

// The library module of an import: THEADR, the IMPDEF comment, MODEND, and
// its internal name in the dictionary at the module's page (not its name).
void expect_import_module(const LibResult &r, std::size_t i, const std::string &impdef) {
  // In a helper, ASSERT_ leaves the helper but not the test that called it. Callers that go on to
  // index the result use at(), which throws where [] would read past the end.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.lib.problems, std::vector<std::string>{});
  ASSERT_GT(r.lib.modules.size(), i);
  const OmfModule &m = r.lib.modules[i];
  EXPECT_EQ(record_types(m), (std::vector<int>{omf::THEADR, omf::COMENT, omf::MODEND32}));
  ASSERT_EQ(m.impdefs.size(), 1u);
  EXPECT_EQ(describe(m.impdefs[0]), impdef);
  ASSERT_EQ(m.comments.size(), 1u);
  EXPECT_EQ(m.comments[0].attributes, 0x00);
  // Class 0xA0 is the comment class for OMF extensions, which IMPDEF and EXPDEF share; the subtype
  // tells them apart.
  EXPECT_EQ(m.comments[0].comment_class, 0xA0);
  std::optional<std::uint16_t> page = lib_lookup(r.lib, m.impdefs[0].internal_name);
  ASSERT_TRUE(page);
  // Compares addresses: the dictionary entry has to lead to this very module, not to one with the
  // same contents.
  EXPECT_EQ(r.lib.module_at_page(*page), &m);
  // An ordinary module is also listed by its name with "!" in place of the extension, as "imp1!"
  // for "imp1.o". For an import module that entry must be absent.
  EXPECT_FALSE(lib_lookup(r.lib, m.name.substr(0, m.name.find('.')) + "!"));
}

// ---- Import-definition modules ----

TEST_F(AoutImport, ImportDefinitionModulesInALibrary) {
  struct Case {
    const char *def;
    int strip;
    std::string impdef;
  };
  // The name ends at "=", the module at the first "." after it, and the rest is an ordinal if it
  // is a number as a whole. So "SOME.DLL.5" gives module SOME and entry "DLL.5", while "4x" is a
  // name. Leading blanks and a plus sign belong to a number. An entry equal to the internal name
  // is written as empty.
  const std::vector<Case> cases = {
      {"func=SOMEDLL.42", 0, "internal=func module=SOMEDLL ordinal=42"},
      {"func=SOMEDLL.func", 0, "internal=func module=SOMEDLL entry=''"},
      {"func=SOMEDLL.other", 0, "internal=func module=SOMEDLL entry='other'"},
      {"func=SOMEDLL.4x", 0, "internal=func module=SOMEDLL entry='4x'"},
      {"func=SOME.DLL.5", 0, "internal=func module=SOME entry='DLL.5'"},
      {"func=SOMEDLL. +7", 0, "internal=func module=SOMEDLL ordinal=7"},
      {"func=SOMEDLL.65535", 0, "internal=func module=SOMEDLL ordinal=65535"},
      // Too large for a 32-bit number: not an ordinal, so a name.
      {"func=SOMEDLL.4294967297", 0, "internal=func module=SOMEDLL entry='4294967297'"},
      {"func=.1", 0, "internal=func module= ordinal=1"},
      // -z: one underscore off the internal name, compared with the entry.
      {"_func=SOMEDLL.func", 1, "internal=func module=SOMEDLL entry=''"},
      {"_func=SOMEDLL._func", 1, "internal=func module=SOMEDLL entry='_func'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.def);
    aout_reset();
    options.opt_rmunder = c.strip;
    std::string def = c.def;
    // The first half is cut from the definition itself, "func" from "func=SOMEDLL.42", so the two
    // agree in every row.
    LibResult r = convert_archive_members(*this, {{"imp1.o", import_definition(def.substr(0, def.find('=')), def)}});
    expect_import_module(r, 0, c.impdef);
    // The vector has one element, so the import's internal name must be the sole dictionary entry.
    EXPECT_EQ(dictionary(r.lib), std::vector<std::string>{r.lib.modules.at(0).impdefs.at(0).internal_name});
  }
}

TEST_F(AoutImport, BadImportDefinitions) {
  struct Case {
    std::string pub, def, message;
  };
  // An ordinal has to be 1 to 65535; 0, 70000 and -3 are numbers and hence errors, not names. The
  // names are compared before the "=" is looked for: "fund=" differs at once, while "funcs="
  // begins with "func" and then lacks the "=" where it is due. A module name of 256 characters is
  // more than a length byte can count.
  const std::vector<Case> cases = {
      {"func", "func=SOMEDLL.0", "Invalid import record: invalid ordinal"},
      {"func", "func=SOMEDLL.70000", "Invalid import record: invalid ordinal"},
      {"func", "func=SOMEDLL.-3", "Invalid import record: invalid ordinal"},
      {"func", "func=SOMEDLL.", "Invalid import record: invalid name"},
      {"func", "fund=SOMEDLL.1", "Invalid import record: names don't match"},
      {"func", "fun", "Invalid import record: names don't match"},
      {"func", "func", "Invalid import record: missing `='"},
      {"func", "funcs=SOMEDLL.1", "Invalid import record: missing `='"},
      {"func", "func=SOMEDLL", "Invalid import record: missing `.'"},
      {"func", "func=" + std::string(256, 'D') + ".1", "Invalid import record: module name too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.def);
    aout_reset();
    LibResult r = convert_archive_members(*this, {{"imp1.o", import_definition(c.pub, c.def)}});
    EXPECT_FALSE(r.ok);
    // The prefix shows which member of which archive is at fault.
    EXPECT_EQ(r.error, r.archive + "(imp1.o): " + c.message);
  }
}

// Only a module of nothing but the two halves is an import module; every
// other module with import definitions is converted in full, each pair
// becoming an IMPDEF comment (names unchanged, no dictionary entry).
TEST_F(AoutImport, ImportDefinitionsInOrdinaryModules) {
  struct Case {
    const char *label;
    std::vector<std::pair<std::string, std::uint8_t>> symbols;
    std::vector<std::string> impdefs;
  };
  // A finished pair is forgotten: in the second row "_b=DLL2._b" comes after the "_a" pair and
  // must wait for its own first half, not be compared with "_a". In the third row "_y" takes the
  // place of the waiting "_x", and "_z" never gets a second half.
  const std::vector<Case> cases = {
      {"one pair and a text symbol",
       {{"_f", IMP1}, {"_f=DLL1.3", IMP2}, {"_g", TEXT_EXT}},
       {"internal=_f module=DLL1 ordinal=3"}},
      {"pairs in either order, other entries between their halves",
       {{"_a", IMP1}, {"_g", TEXT_EXT}, {"_a=DLL1.A", IMP2}, {"_b=DLL2._b", IMP2}, {"_b", IMP1}},
       {"internal=_a module=DLL1 entry='A'", "internal=_b module=DLL2 entry=''"}},
      {"the latest of each half counts; a lone half writes nothing",
       {{"_x", IMP1}, {"_y", IMP1}, {"_y=D.1", IMP2}, {"_z", IMP1}, {"_g", TEXT_EXT}},
       {"internal=_y module=D ordinal=1"}},
      {"two first halves only", {{"_x", IMP1}, {"_y", IMP1}}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The same image goes through both kinds of output and must give the same IMPDEF comments;
    // only a library has a dictionary to look at as well.
    for (int in_library = 0; in_library < 2; in_library++) {
      aout_reset();
      options.opt_rmunder = 1;  // does not touch the internal names here
      AoutBuilder b;
      b.set_text(Bytes(4, 0x90));
      for (const auto &[name, type] : c.symbols) b.add_symbol(name, type, 0, 0, 0);
      OmfModule m;
      std::vector<std::string> dict;
      if (in_library) {
        LibResult r = convert_archive_members(*this, {{"imp.o", b.build()}});
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.lib.modules.size(), 1u);
        m = r.lib.modules[0];
        dict = dictionary(r.lib);
      } else {
        AoutResult r = aout_convert(b.build());
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.problems, std::vector<std::string>{});
        m = r.module;
      }
      std::vector<std::string> got;
      for (const OmfImpdef &i : m.impdefs) got.push_back(describe(i));
      EXPECT_EQ(got, c.impdefs) << "in library: " << in_library;
      EXPECT_FALSE(m.segdefs.empty());  // a full module
      // What may be listed is "_g" without its underscore and the module's own name. An import
      // name here would mean that the module was treated as an import module.
      for (const std::string &name : dict) EXPECT_TRUE(name == "g" || name == "imp!") << name;
    }
  }
}

// With -x, an import module is converted like any other module; members
// named IMPORT#... are not converted at all.
TEST_F(AoutImport, ObjectOutputConvertsImportModulesInFull) {
  TempDir dir;
  ArBuilder ar;
  // Holds a valid definition, so its absence from the output is due to the member's name alone.
  ar.add_member("IMPORT#1", import_definition("f", "f=DLL.1"));
  ar.add_member("imp.o", import_definition("g", "g=DLL.G"));
  ar.add_member("tab.o", import_table(Table{.mod = Where::text}));
  write_file((dir / "imp.a").string(), ar.build());
  options.opt_x = 1;
  options.output_dir = (dir / "").string();
  Driver driver(RunHooks(&captured, ClockTime{0x12345678, 0x4242}));
  driver.opt = options;
  // Without an output name, each object is named after its member and put into output_dir.
  driver.convert((dir / "imp.a").string(), std::nullopt);
  // The archive is in the same directory, so it is listed too; there is no third object for
  // "IMPORT#1".
  EXPECT_EQ(list_dir(dir.path().string()), (std::vector<std::string>{"imp.a", "imp.obj", "tab.obj"}));
  OmfFile imp = read_object(read_file((dir / "imp.obj").string()));
  EXPECT_EQ(imp.problems, std::vector<std::string>{});
  ASSERT_EQ(imp.modules.size(), 1u);
  ASSERT_EQ(imp.modules[0].impdefs.size(), 1u);
  EXPECT_EQ(describe(imp.modules[0].impdefs[0]), "internal=g module=DLL entry='G'");
  // An import module in a library has no name list, so finding one shows that the whole conversion
  // took place.
  EXPECT_FALSE(imp.modules[0].lnames.empty());
  // The import table stays code and data; "__os2dll" is an ordinary set.
  OmfFile tab = read_object(read_file((dir / "tab.obj").string()));
  EXPECT_EQ(tab.problems, std::vector<std::string>{});
  ASSERT_EQ(tab.modules.size(), 1u);
  EXPECT_TRUE(tab.modules[0].impdefs.empty());
  std::vector<std::string> segs;
  for (const OmfSegdef &s : tab.modules[0].segdefs) segs.push_back(s.name);
  EXPECT_NE(std::find(segs.begin(), segs.end(), "SET2__os2dll"), segs.end());
}

// ---- Import-table modules ----

TEST_F(AoutImport, ImportTableModulesInALibrary) {
  struct Case {
    const char *label;
    Table table;
    std::vector<Member> others;  // members after the import module
    int strip;
    std::string impdef;
  };
  // The same symbol once in a data section and once in a text section, with different strings, so
  // that a result shows which kind of address was followed.
  const Member dll_data{"dll.o", string_member("__DLLNAME", "DOSCALLS", DATA_EXT)};
  const Member dll_text{"dll.o", string_member("__DLLNAME", "PMWIN", TEXT_EXT)};
  // With -z the public "_DosFoo" becomes "DosFoo" before it is compared with the routine name,
  // which is then equal and written as empty. The row without -z gets the same result from
  // "_DosFoo" on both sides. In the row with a later member the search has to pass "a.o", which
  // defines a different symbol.
  const std::vector<Case> cases = {
      {"by name; module name at a data symbol of another member", Table{}, {dll_data}, 0,
       "internal=_DosFoo module=DOSCALLS entry='DosFooImpl'"},
      {"module name at a text symbol of another member", Table{}, {dll_text}, 0,
       "internal=_DosFoo module=PMWIN entry='DosFooImpl'"},
      {"by ordinal, module name in its own text", Table{.flag = 1, .ordinal = 123, .mod = Where::text}, {}, 0,
       "internal=_DosFoo module=DOSCALLS ordinal=123"},
      {"both names in its own data", Table{.mod = Where::data, .proc = Where::data}, {}, 0,
       "internal=_DosFoo module=DOSCALLS entry='DosFooImpl'"},
      {"routine name at a symbol of another member",
       Table{.mod = Where::text, .proc = Where::external},
       {{"p.o", string_member("__PROCNAME", "DosRealFoo", DATA_EXT)}}, 0,
       "internal=_DosFoo module=DOSCALLS entry='DosRealFoo'"},
      {"routine name equal to the public name", Table{.proc_str = "_DosFoo"}, {dll_data}, 0,
       "internal=_DosFoo module=DOSCALLS entry=''"},
      {"-z", Table{.proc_str = "DosFoo"}, {dll_data}, 1, "internal=DosFoo module=DOSCALLS entry=''"},
      {"a long routine name", Table{.mod = Where::text, .proc_str = std::string(250, 'p')}, {}, 0,
       "internal=_DosFoo module=DOSCALLS entry='" + std::string(250, 'p') + "'"},
      {"the name found in a later member, past other objects", Table{},
       {{"a.o", string_member("__OTHER", "OTHER", DATA_EXT)}, {"b.o", string_member("__DLLNAME", "LATER", TEXT_EXT)}},
       0, "internal=_DosFoo module=LATER entry='DosFooImpl'"},
      {"undefined, BSS and other entries do not disturb", Table{.extra = {{"_x", UNDF_EXT}, {"_s", 0x64}}},
       {dll_data}, 0, "internal=_DosFoo module=DOSCALLS entry='DosFooImpl'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    aout_reset();
    options.opt_rmunder = c.strip;
    // The import module comes first and the member with the name after it, so the name must be
    // found before that member's turn to be converted has come.
    std::vector<Member> members = {{"tab.o", import_table(c.table)}};
    members.insert(members.end(), c.others.begin(), c.others.end());
    LibResult r = convert_archive_members(*this, members);
    expect_import_module(r, 0, c.impdef);
  }
}

// Modules that do not have the shape of an import-table module are
// converted in full, without an IMPDEF comment.
TEST_F(AoutImport, NotImportTableModules) {
  const Member dll{"dll.o", string_member("__DLLNAME", "DOSCALLS", DATA_EXT)};
  struct Case {
    const char *label;
    Table table;
  };
  // Each row adds one symbol to a table that is otherwise valid: an import-table module may define
  // one text symbol and the "__os2dll" set, and nothing else that is external.
  const std::vector<Case> cases = {
      {"two text publics", Table{.extra = {{"_second", TEXT_EXT}}}},
      {"an external data symbol", Table{.extra = {{"_d", DATA_EXT}}}},
      {"an external BSS symbol", Table{.extra = {{"_b", BSS_EXT}}}},
      {"another text set", Table{.extra = {{"__ctors", SETT_EXT}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    aout_reset();
    LibResult r = convert_archive_members(*this, {{"tab.o", import_table(c.table)}, dll});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.lib.problems, std::vector<std::string>{});
    // A module that is no import module is still kept, beside the member with the string.
    ASSERT_EQ(r.lib.modules.size(), 2u);
    EXPECT_TRUE(r.lib.modules[0].impdefs.empty());
    EXPECT_FALSE(r.lib.modules[0].segdefs.empty());
  }
}

TEST_F(AoutImport, BadImportTables) {
  struct Case {
    const char *label;
    Table table;
    std::vector<Member> others;
    std::string message;
  };
  const Member dll{"dll.o", string_member("__DLLNAME", "DOSCALLS", DATA_EXT)};
  const Bytes short_member = {0x07, 0x01, 0, 0};  // an a.out magic, but no header
  // The size word claims far more strings than the image holds, so the symbol is present but its
  // name cannot be read.
  AoutBuilder huge_strings;
  huge_strings.add_symbol("__DLLNAME", DATA_EXT, 0, 0, 0);
  huge_strings.set_string_table_size(0x7FFFFFF0);
  // The default text is 24 bytes, so a table at 24 starts just behind it. At 0xFFFFFFF0 the end,
  // 16 bytes on, wraps to 0 in 32 bits and would seem to fit. A jump operand at 0 has no byte
  // before it for the opcode, and 0xE8 is a CALL. In the rows where the search ends early, the
  // good member behind the bad one must not be reached.
  const std::vector<Case> cases = {
      {"flag 2", Table{.flag = 2}, {dll}, "Invalid import table: invalid flag"},
      {"table beyond the text", Table{.table_value = 24}, {dll}, "Invalid import table: beyond end of segment"},
      {"table at a negative offset", Table{.table_value = 0xFFFFFFF0u}, {dll}, "Invalid import table: beyond end of segment"},
      {"ordinal 0", Table{.flag = 1, .ordinal = 0}, {dll}, "Invalid import table: invalid ordinal number"},
      {"ordinal 65536", Table{.flag = 1, .ordinal = 65536}, {dll}, "Invalid import table: invalid ordinal number"},
      {"jump operand at 0", Table{.jmp = 0}, {dll}, "Invalid import table: invalid fixup address"},
      {"jump operand beyond the text", Table{.jmp = 0x7FFFFFFF}, {dll}, "Invalid import table: invalid fixup address"},
      {"no JMP before the operand", Table{.opcode = 0xE8}, {dll}, "Invalid import table: fixup does not belong to a JMP instruction"},
      {"module name without relocation", Table{.mod = Where::none}, {}, "Invalid import table: invalid pointer to module name"},
      {"routine name without relocation", Table{.proc = Where::none}, {dll}, "Invalid import table: invalid pointer to procedure name"},
      {"routine name of 257 characters", Table{.proc_str = std::string(257, 'p')}, {dll},
       "Invalid import table: invalid pointer to procedure name"},
      {"module name of 257 characters in another member", Table{},
       {{"dll.o", string_member("__DLLNAME", std::string(257, 'M'), DATA_EXT)}},
       "Invalid import table: invalid pointer to module name"},
      {"the module name's symbol in no member", Table{}, {}, "Symbol `__DLLNAME' not found"},
      {"the symbol only in members that the search passes over", Table{},
       {{"IMPORT#7", dll.bytes}, {"__.IMPORT", dll.bytes}}, "Symbol `__DLLNAME' not found"},
      {"the search ends at a member that is too short", Table{}, {{"s.o", short_member}, dll},
       "Symbol `__DLLNAME' not found"},
      {"the search ends at a member whose strings lie outside it", Table{}, {{"h.o", huge_strings.build()}, dll},
       "Symbol `__DLLNAME' not found"},
      {"the string runs to the end of the section", Table{},
       {{"dll.o", string_member("__DLLNAME", "DOSCALLS", DATA_EXT, false)}}, "String extends beyond end of segment"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    aout_reset();
    std::vector<Member> members = {{"tab.o", import_table(c.table)}};
    members.insert(members.end(), c.others.begin(), c.others.end());
    LibResult r = convert_archive_members(*this, members);
    EXPECT_FALSE(r.ok);
    // The message names the importing module even where the fault lies in the member that holds
    // the string.
    EXPECT_EQ(r.error, r.archive + "(tab.o): " + c.message);
  }
}

// Many import modules name one module-name symbol: it is fetched from the
// archive once and kept for the rest of the input file.
TEST_F(AoutImport, ModuleNamesAreFetchedOnce) {
  TempDir dir;
  ArBuilder first, later;
  // Only the first archive has the name. The second and third rounds read from one without it, so
  // they succeed just if the name was kept from the first.
  first.add_member("dll.o", string_member("__DLLNAME", "DOSCALLS", DATA_EXT));
  later.add_member("x.o", Bytes(40, 0));  // would end a new search
  write_file((dir / "first.a").string(), first.build());
  write_file((dir / "later.a").string(), later.build());
  std::string msg;
  auto lib = omflib_create((dir / "t.lib").string(), 16, msg);
  ASSERT_TRUE(lib) << msg;
  // The steps have an order: header, then the modules one by one, then omflib_finish(), and
  // omflib_close() at the end.
  ASSERT_EQ(omflib_header(*lib, msg), 0) << msg;
  ModuleOutput out;
  out.out_lib = lib.get();
  out.inp_fname = out.error_fname = "imp.a";
  const char *files[] = {"first.a", "later.a", "later.a"};
  const char *publics[] = {"_DosA", "_DosB", "_DosC"};
  for (int i = 0; i < 3; i++) {
    // The stream is exchanged while the archive object stays the same. To the converter this is
    // still one input file, and what it keeps for that file remains valid.
    archive.file = std::fopen((dir / files[i]).string().c_str(), "rb");
    ASSERT_NE(archive.file, nullptr);
    // Begins the module in the library and stores its page in the output settings, which the
    // conversion below works with.
    ASSERT_EQ(omflib_write_module(*lib, std::string(publics[i]) + ".obj", &out.mod_page, msg), 0) << msg;
    Bytes image = import_table(Table{.pub = publics[i]});
    try {
      convert_aout(run, out, archive, image.data(), image.size());
    } catch (const Exit &e) {
      ADD_FAILURE() << publics[i] << ": " << e.message;
    }
    std::fclose(archive.file);
    // The stream is closed, so the harness must not keep a pointer to it.
    archive.file = nullptr;
  }
  // Drops what was kept for this input before the fixture is released.
  archive = InputArchive{};
  ASSERT_EQ(omflib_finish(*lib, msg), 0) << msg;
  ASSERT_EQ(omflib_close(*lib, msg), 0) << msg;
  OmfLibrary l = read_library(read_file((dir / "t.lib").string()));
  EXPECT_EQ(l.problems, std::vector<std::string>{});
  ASSERT_EQ(l.modules.size(), 3u);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(describe(l.modules[i].impdefs.at(0)),
              "internal=" + std::string(publics[i]) + " module=DOSCALLS entry='DosFooImpl'");
}

// The cache lives for one input file: a second archive gets its own names.
TEST_F(AoutImport, EveryArchiveLooksUpItsOwnNames) {
  TempDir dir;
  // Both archives define the same symbol with different strings and go through one run. A name
  // carried over from the first would put ONE into the second library.
  for (const char *dll : {"ONE", "TWO"}) {
    ArBuilder ar;
    ar.add_member("tab.o", import_table(Table{}));
    ar.add_member("dll.o", string_member("__DLLNAME", dll, DATA_EXT));
    write_file((dir / (std::string(dll) + ".a")).string(), ar.build());
  }
  RunResult r = run_tarvok({"-O", (dir / "").string(), (dir / "ONE.a").string(), (dir / "TWO.a").string()});
  ASSERT_TRUE(r.status_is(0)) << r;
  for (const char *dll : {"ONE", "TWO"}) {
    OmfLibrary l = read_library(read_file((dir / (std::string(dll) + ".lib")).string()));
    EXPECT_EQ(l.problems, std::vector<std::string>{});
    ASSERT_EQ(l.modules.size(), 2u);
    EXPECT_EQ(describe(l.modules[0].impdefs.at(0)),
              "internal=_DosFoo module=" + std::string(dll) + " entry='DosFooImpl'");
  }
}

// ---- Export definitions ----

Bytes exporting(const std::vector<std::string> &exports) {
  // Offers one symbol of each sort to export: "_foo" in the text, "_bar" at image address 8, which
  // is the first byte of data behind 8 bytes of text, and "_ext", which is not defined here.
  AoutBuilder b;
  b.set_text(Bytes(8, 0x90));
  b.set_data(Bytes(4, 0));
  b.add_symbol("_foo", TEXT_EXT, 0, 0, 0);
  b.add_symbol("_bar", DATA_EXT, 0, 0, 8);
  b.add_symbol("_ext", UNDF_EXT, 0, 0, 0);
  for (const std::string &e : exports) b.add_symbol(e, EXPORT, 0, 0, 0);
  return b.build();
}

TEST_F(AoutImport, ExportDefinitions) {
  struct Case {
    const char *def;
    std::vector<std::string> expdefs;  // none: dropped
  };
  // The form is exported name, ordinal, "=", internal name, type. The ordinal is read as a C
  // constant, so 0x10 is 16 and 010 is 8; none or 0 means no ordinal. The type word isn't compared
  // with the symbol's section: "_foo" passes as code, data and bss. The last two rows name a
  // symbol that the module doesn't define, and the export is dropped without an error.
  const std::vector<Case> cases = {
      {",5=_foo,code", {"flags=80 exported='' internal=_foo ordinal=5"}},
      {"FOO,=_foo,data", {"flags=40 exported='FOO' internal=_foo ordinal=0"}},
      {"FOO,0x10=_foo,bss", {"flags=80 exported='FOO' internal=_foo ordinal=16"}},
      {"FOO,010=_bar,common", {"flags=80 exported='FOO' internal=_bar ordinal=8"}},
      {",=_foo,code", {"flags=00 exported='' internal=_foo ordinal=0"}},
      {"FOO,0=_foo,code", {"flags=40 exported='FOO' internal=_foo ordinal=0"}},
      {"FOO, +65535=_foo,code", {"flags=80 exported='FOO' internal=_foo ordinal=65535"}},
      {"_foo,1=_foo,code", {"flags=80 exported='_foo' internal=_foo ordinal=1"}},
      {"BAR,7=_missing,code", {}},
      {"BAR,7=_ext,code", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.def);
    aout_reset();
    AoutResult r = aout_convert(exporting({c.def}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.problems, std::vector<std::string>{});
    std::vector<std::string> got;
    for (const OmfExpdef &e : r.module.expdefs) got.push_back(describe(e));
    EXPECT_EQ(got, c.expdefs);
  }
}

// Import and export comments follow the group definitions, in symbol-table
// order, before the external names.
TEST_F(AoutImport, CommentsFollowTheGroups) {
  AoutBuilder b;
  b.set_text(Bytes(4, 0x90));
  b.add_symbol("_foo", TEXT_EXT, 0, 0, 0);
  // The exports are placed around the import and their names are in reverse alphabetical order, so
  // that neither sorting nor simple symbol order would give the expected result.
  b.add_symbol("B,2=_foo,code", EXPORT, 0, 0, 0);
  b.add_symbol("_imp", IMP1, 0, 0, 0);
  b.add_symbol("_imp=D.9", IMP2, 0, 0, 0);
  b.add_symbol("A,1=_foo,code", EXPORT, 0, 0, 0);
  b.add_symbol("_ext", UNDF_EXT, 0, 0, 0);
  AoutResult r = aout_convert(b.build());
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> expdefs;
  for (const OmfExpdef &e : r.module.expdefs) expdefs.push_back(e.exported_name);
  EXPECT_EQ(expdefs, (std::vector<std::string>{"B", "A"}));
  // The records between the last GRPDEF and the first EXTDEF: IMPDEF and EXPDEF comments only.
  std::size_t last_grp = 0, first_ext = 0;
  // Keeps the last GRPDEF but the first EXTDEF. Index 0 can stand for "not found" because the
  // first record of a module is its THEADR.
  for (std::size_t i = 0; i < r.module.records.size(); i++) {
    if (r.module.records[i].type == omf::GRPDEF) last_grp = i;
    if (r.module.records[i].type == omf::EXTDEF && first_ext == 0) first_ext = i;
  }
  // A distance of 4 leaves three records between: one import and two exports. Were the order
  // reversed, the unsigned difference would be huge and fail here, before the loop uses it.
  ASSERT_EQ(first_ext - last_grp, 4u);
  std::vector<int> subtypes;
  for (std::size_t i = last_grp + 1; i < first_ext; i++) {
    const OmfRecord &rec = r.module.records[i];
    ASSERT_EQ(rec.type, omf::COMENT);
    // An attribute byte, the class and the subtype are read below.
    ASSERT_GE(rec.data.size(), 3u);
    EXPECT_EQ(rec.data[1], 0xA0);
    subtypes.push_back(rec.data[2]);
  }
  EXPECT_EQ(subtypes, (std::vector<int>{1, 2, 2}));  // imports first, then exports
}

TEST_F(AoutImport, BadExportDefinitions) {
  struct Case {
    std::string def, message;
  };
  // In "08" the leading 0 makes the number octal, reading stops at the 8, and the field doesn't
  // end at the "=". A blank alone has no digits and ends the same way. The type is everything
  // after the comma behind the internal name, hence "code,x". Each message repeats the definition
  // in full, since a module may hold many.
  const std::vector<Case> cases = {
      {"FOO,5_foo,code", "Invalid export record: missing `='. stabs: FOO,5_foo,code"},
      {"FOO5=_foo,code", "Invalid export record: missing ordinal. stabs: FOO5=_foo,code"},
      {"FOO=_foo,code", "Invalid export record: missing ordinal. stabs: FOO=_foo,code"},
      {"FOO,70000=_foo,code",
       "Invalid export record: ordinal value is out of range (0-65k): 70000. stabs: FOO,70000=_foo,code"},
      {"FOO,-1=_foo,code",
       "Invalid export record: ordinal value is out of range (0-65k): -1. stabs: FOO,-1=_foo,code"},
      {"FOO,5x=_foo,code", "Invalid export record: ordinal field doesn't end at `=. stabs: FOO,5x=_foo,code"},
      {"FOO, =_foo,code", "Invalid export record: ordinal field doesn't end at `=. stabs: FOO, =_foo,code"},
      {"FOO,08=_foo,code", "Invalid export record: ordinal field doesn't end at `=. stabs: FOO,08=_foo,code"},
      {"FOO,5=_foo", "Invalid export record: Symbol type is missing. stabs: FOO,5=_foo"},
      {"FOO,5=_foo,text", "Invalid export record: Invalid symbol type: text. stabs: FOO,5=_foo,text"},
      {"FOO,5=_foo,code,x", "Invalid export record: Invalid symbol type: code,x. stabs: FOO,5=_foo,code,x"},
      {"FOO,5=,code", "Invalid export record: No (internal) symbol name. stabs: FOO,5=,code"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.def);
    aout_reset();
    AoutResult r = aout_convert(exporting({c.def}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.message);
  }
}

TEST_F(AoutImport, BadDefinitionsExitWithStatusTwo) {
  struct Case {
    const char *label;
    Bytes image;
    std::string err;
  };
  // The second row is no library member, so its import definition goes through the ordinary
  // conversion, which checks the pair just as strictly.
  const std::vector<Case> cases = {
      {"export", exporting({"FOO,5=_foo,text"}),
       "m.o: Invalid export record: Invalid symbol type: text. stabs: FOO,5=_foo,text"},
      {"import definition in an object file", import_definition("f", "g=D.1"),
       "m.o: Invalid import record: names don't match"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file((dir / "m.o").string(), c.image);
    RunResult r = run_tarvok({"-o", "m.obj", "m.o"}, {}, {}, dir.path().string());
    EXPECT_TRUE(r.status_is(2)) << r;
    // One line, naming the object.
    EXPECT_EQ(r.err, "tarvok: " + c.err + "\n");
    // Nothing may stand under the output name after a failed run.
    EXPECT_FALSE(std::filesystem::exists(dir / "m.obj"));
  }
}

}  // namespace
}  // namespace tarvok::test
