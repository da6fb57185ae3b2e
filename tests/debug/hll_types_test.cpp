// The type graph: sharing of equal nodes, the $$TYPES records made from it
// (order, indexes, forward patches), sizes, and the stabs number table.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/inproc.h"
#include "debug/stab_table.h"
#include "debug/hll.h"
#include "debug/hlltypes.h"
#include "debug/stabs.h"
#include "support/hll_decoder.h"

namespace tarvok::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

class HllTypes : public ::testing::Test, public ConverterHarness {
 protected:
  CapturedLines &w = warning_lines();
  // Also between the cases of a table: the converter's tables and types afresh.
  void SetUp() override {
    tables = HllTables{};
    types_reset();
    ps = ParseState{};
    parser_reset();
  }

  type_node *ptr(type_node *to) {
    type_node t;
    t.tag = ty_pointer;
    t.d.pointer = to;
    return type_add(t);
  }
  type_node *alias(type_node *to) {
    type_node t;
    t.tag = ty_alias;
    t.d.alias = to;
    return type_add(t);
  }
  type_node *parse(const std::string &s) {
    keep.push_back(s);
    parse_begin(keep.back().c_str(), nullptr);
    type_node *t = parse_type({});
    parse_end();
    return t;
  }
  std::vector<std::string> listing() { return decode_hll_tables(tables.tt, {}, {}, false).types_listing; }
  std::deque<std::string> keep;
};

TEST_F(HllTypes, EqualNodesAreOneNode) {
  type_node *i = make_prim(HLL_LONG);
  EXPECT_EQ(make_prim(HLL_LONG), i);
  type_node *s = parse("s4a:(0,1)=r(0,1);-2147483648;2147483647;,0,32;;");
  type_node *p1 = ptr(s), *p2 = ptr(s);
  EXPECT_EQ(p1, p2);
  EXPECT_NE(ptr(i), p1);
  int a = make_type(p1), b = make_type(p2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(tables.tt_boundary.size(), 4u);  // pointer, structure, its list and member: once
  // Lists compare element by element.
  type_node l1, l2;
  l1.tag = l2.tag = ty_args;
  l1.list = {i, s};
  l2.list = {i, s};
  EXPECT_EQ(type_add(l1), type_add(l2));
  l2.list = {s, i};
  EXPECT_NE(type_add(l1), type_add(l2));
}

TEST_F(HllTypes, PointersToPrimitivesNeedNoRecord) {
  type_node *i = make_prim(HLL_LONG);
  EXPECT_EQ(make_type(ptr(i)), 0xA2);
  EXPECT_EQ(make_type(ptr(make_prim(HLL_VOID))), 0xB7);
  EXPECT_TRUE(tables.tt.empty());
  // A pointer to a pointer to int is a record naming 0xA2.
  EXPECT_EQ(make_type(ptr(ptr(i))), 0x200);
  EXPECT_EQ(tables.tt, (Bytes{0x05, 0x00, 0x7A, 0x01, 0x83, 0xA2, 0x00}));
  // The shortcut sees the target as it stands: a typedef made earlier
  // is its primitive, one not made yet is a record.
  type_node *made = alias(make_prim(HLL_SHORT));
  make_type(made);
  EXPECT_EQ(make_type(ptr(made)), 0xA1);
  tables.tt.clear();
  type_node *fresh = alias(make_prim(HLL_USHORT));
  EXPECT_EQ(make_type(ptr(fresh)), 0x201);
  EXPECT_EQ(tables.tt, (Bytes{0x05, 0x00, 0x7A, 0x01, 0x83, 0x85, 0x00}));
}

TEST_F(HllTypes, AStructureThatPointsToItself) {
  type_node *s = parse("1=s8v:2=r2;-2147483648;2147483647;,0,32;next:3=*1,32,32;;");
  stype_add(1, s);
  int idx = make_type(stype_find(1));
  EXPECT_EQ(idx, 0x200);
  EXPECT_EQ(listing(), (std::vector<std::string>{
                           "0x200 struct __1, 8 bytes, 2 members: int v @0; struct __1 * next @4",
                           "0x201 type list: 0x202 0x203",
                           "0x202 member int v @0",
                           "0x203 member struct __1 * next @4",
                           "0x204 pointer to struct __1",
                       }));
  EXPECT_EQ(w.text, "");
}

TEST_F(HllTypes, RecordsOfEveryKind) {
  parse("1=r1;-2147483648;2147483647;");
  struct Case {
    const char *stabs;
    std::vector<std::string> listing;
  };
  const Case cases[] = {
      {"e;", {"0x200 enum __1 of int, 0..0"}},
      {"eA:1,B:-5,;", {"0x200 value list: A=1, B=4294967291", "0x201 enum __1 of int, -5..1: A=1, B=4294967291"}},
      {"ar1;0;9;1", {"0x200 array int[10], 40 bytes, index int"}},
      {"&1", {"0x200 reference to int"}},
      {"f1", {"0x200 function int ()"}},
      {"s4a:1,3,5;;",
       {"0x200 struct __1, 4 bytes, 1 members: bits 3:5 a @0", "0x201 type list: 0x202",
        "0x202 member bits 3:5 a @0", "0x203 bit field at bit 3, 5 bits"}},
      {"s0;", {"0x200 struct __1, 0 bytes, 0 members"}},
      // Base classes and methods make their inner types before their own
      // record; a method's argument list comes before its arguments.
      {"s4!1,020,2=s4x:1,0,32;;;f::3=#2,1,2,1;:_m;2A.;;",
       {"0x200 class __2, 4 bytes, 2 members: base public class __1 @0; public method f: int (class __1, int)",
        "0x201 type list: 0x205 0x208", "0x202 class __1, 4 bytes, 1 members: int x @0", "0x203 type list: 0x204",
        "0x204 member int x @0", "0x205 base class base public class __1 @0", "0x206 function int (class __1, int)",
        "0x207 argument list: 0x202 0x82", "0x208 method public method f: int (class __1, int)"}},
      // gcc's void at the end of a method's arguments is no argument.
      {"#(0,9)=s4x:1,0,32;;,1,(0,10)=*(0,9),(0,11)=&(0,9),(0,12)=(0,12);",
       {"0x200 function int (struct __1 *, struct __1 &)", "0x201 struct __1, 4 bytes, 1 members: int x @0",
        "0x202 type list: 0x203", "0x203 member int x @0", "0x204 argument list: 0x205 0x206",
        "0x205 pointer to struct __1", "0x206 reference to struct __1"}},
  };
  for (const Case &c : cases) {
    SetUp();
    parse("1=r1;-2147483648;2147483647;");
    make_type(parse(c.stabs));
    EXPECT_EQ(listing(), c.listing) << c.stabs;
  }
  // An enumeration without values has the empty leaf as its value list.
  SetUp();
  make_type(parse("e;"));
  EXPECT_EQ(tables.tt[7], 0x80);
}

TEST_F(HllTypes, FunctionsWriteTheirRecordFirst) {
  type_node *i = make_prim(HLL_LONG);
  type_node args;
  args.tag = ty_args;
  args.list = {i, ptr(i)};
  type_node f;
  f.tag = ty_func;
  f.d.func = {i, type_add(args), nullptr, 2};
  EXPECT_EQ(make_type(type_add(f)), 0x200);
  EXPECT_EQ(tables.tt, (Bytes{0x0C, 0x00, 0x54, 0x05, 0x02, 0x00, 0x02, 0x00, 0x83, 0x82, 0x00, 0x83, 0x01, 0x02,
                            0x0A, 0x00, 0x7F, 0x04, 0x01, 0x83, 0x82, 0x00, 0x01, 0x83, 0xA2, 0x00}));
}

TEST_F(HllTypes, Sizes) {
  parse("1=r1;-2147483648;2147483647;");
  struct Case {
    const char *stabs;
    std::uint32_t size;
  };
  const Case cases[] = {{"ar1;0;9;1", 40},         {"ar1;0;-1;1", 0},    {"ar1;0;1;ar1;0;2;R3;8;0;", 48},
                        {"k1", 4},                 {"*1", 4},           {"s12;", 12},
                        {"r1;12;0;", 12},          {"eA:0,;", 4},       {"R5;24;0;", 32},
                        {"@s8;-16;", 1},           {"r1;0;65535;", 2},  {"xsnone:", 1}};
  for (const Case &c : cases) EXPECT_EQ(type_size(parse(c.stabs)), c.size) << c.stabs;
  try {
    type_size(parse("f1"));
    FAIL();
  } catch (const Exit &e) {
    EXPECT_EQ(e.message, "type_size: cannot compute size for tag 4");
  }
}

TEST_F(HllTypes, StabsNumbers) {
  type_node *i = make_prim(HLL_LONG);
  stype_add(1029, i);
  EXPECT_EQ(tg.stype_list.size(), 1029u);
  EXPECT_EQ(stype_find(1028), nullptr);
  EXPECT_EQ(stype_find(1029), i);
  EXPECT_EQ(stype_find(5000), nullptr);
  stype_add(1029, make_prim(HLL_CHAR));  // a later definition replaces
  EXPECT_EQ(stype_find(1029)->index, HLL_CHAR);
  // Far numbers do not claim a table of their size.
  stype_add(2000000000, i);
  EXPECT_EQ(stype_find(2000000000), i);
  EXPECT_LT(tg.stype_list.size(), 2000000u);
  for (std::int32_t bad : {0, -3}) {
    try {
      stype_find(bad);
      FAIL();
    } catch (const Exit &e) {
      EXPECT_EQ(e.message, "stype_find: Invalid type index " + std::to_string(bad));
    }
    try {
      stype_add(bad, i);
      FAIL();
    } catch (const Exit &e) {
      EXPECT_EQ(e.message, "stype_add: Invalid type index " + std::to_string(bad));
    }
  }
}

TEST_F(HllTypes, CyclesAndUndefinedNumbers) {
  struct Case {
    const char *stabs;
    const char *warning;
    int count;  // how often
  };
  const Case cases[] = {
      {"1=k1", "Cycle detected by make_type.", 1},          // an alias reaches itself
      {"1=ar1;0;3;1", "Cycle detected by make_type.", 1},   // an array is its own index type
      {"1=2", "Undefined stabs type 2 referenced", 1},
  };
  for (const Case &c : cases) {
    SetUp();
    w.text.clear();
    make_type(parse(c.stabs));
    make_type(stype_find(1));  // made already: no second warning
    int n = 0;
    for (std::size_t p = 0; (p = w.text.find(c.warning, p)) != std::string::npos; p++) n++;
    EXPECT_EQ(n, c.count) << c.stabs << "\n" << w.text;
  }
  // A chain of references that closes on itself ends.
  SetUp();
  parse("5=6");
  parse("6=5");
  EXPECT_EQ(follow_refs(stype_find(5))->tag, ty_stabs_ref);
  EXPECT_EQ(type_size(stype_find(5)), 4u);
  EXPECT_NE(w.text.find("stabs type 6 not defined"), std::string::npos) << w.text;
  // An alias that reaches itself has no size either.
  parse("7=k7");
  w.text.clear();
  EXPECT_EQ(type_size(stype_find(7)), 4u);
  EXPECT_NE(w.text.find("Cycle detected by type_size."), std::string::npos) << w.text;
}

TEST_F(HllTypes, StructuresBecomeClasses) {
  type_node *s = parse("s8a:(0,1)=r(0,1);-2147483648;2147483647;,0,32;b:(0,1),32,32;;");
  struct_to_class(s);
  ASSERT_EQ(s->tag, ty_class);
  EXPECT_EQ(s->d.class_.size, 8u);
  ASSERT_EQ(s->d.class_.members->list.size(), 2u);
  EXPECT_EQ(s->d.class_.members->list[1]->d.member.offset, 4u);
  EXPECT_EQ(s->d.class_.members->list[1]->d.member.flags, 2u);
  // Not once its record is made.
  type_node *t = parse("s4c:(0,1),0,32;;");
  make_type(t);
  struct_to_class(t);
  EXPECT_EQ(t->tag, ty_struc);
  EXPECT_NE(w.text.find("tarvok warning: Base class cannot be converted from struct\n"), std::string::npos);
  // Nor with lists that do not match its count.
  type_node bad;
  bad.tag = ty_struc;
  bad.d.struc = {t->d.struc.types, t->d.struc.fields, 4, 2, 0, tg.str_pool.addn("bad")};
  type_node *b = type_add(bad);
  struct_to_class(b);
  EXPECT_EQ(b->tag, ty_struc);
  EXPECT_NE(w.text.find("tarvok warning: Invalid struct field list\n"), std::string::npos);
  bad.d.struc = {t->d.struc.fields, t->d.struc.fields, 4, 1, 0, tg.str_pool.addn("bad2")};
  struct_to_class(type_add(bad));
  EXPECT_NE(w.text.find("tarvok warning: Invalid struct types list\n"), std::string::npos);
}

TEST_F(HllTypes, ManyTypesStayFast) {
  // Hashing keeps every lookup short: 50000 distinct structures with
  // members, each parsed twice (as the two passes do), share their nodes.
  for (int pass = 0; pass < 2; pass++)
    for (int i = 1; i <= 50000; i++) {
      std::string s = std::to_string(i) + "=s8a" + std::to_string(i) + ":(0,1)=r(0,1);-2147483648;2147483647;,0,32;b:*" +
                      std::to_string(i) + ",32,32;;";
      parse(s);
    }
  EXPECT_LT(tg.nodes.size(), 50000u * 9);
  make_type(stype_find(50000));
}

// ---- What a conversion costs, and lists longer than a record holds ----

class HllTypeShapes : public HllTypes {
 protected:
  type_node *array(type_node *element, std::int32_t last) {
    type_node a;
    a.tag = ty_array;
    a.d.array = {make_prim(HLL_LONG), element, 0, last};
    return type_add(a);
  }
  // A structure named `name` of one member per name, each an int.
  type_node *structure(const std::string &name, const std::vector<std::string> &members, std::uint16_t flags = 0) {
    type_node types, fields;
    types.tag = ty_types;
    fields.tag = ty_fields;
    for (std::size_t k = 0; k < members.size(); k++) {
      types.list.push_back(make_prim(HLL_LONG));
      fields.fields.push_back({static_cast<std::uint32_t>(4 * k), tg.str_pool.addn(members[k])});
    }
    type_node t;
    t.tag = ty_struc;
    t.d.struc = {type_add(types), type_add(fields), static_cast<std::uint32_t>(4 * members.size()),
                 static_cast<std::uint32_t>(members.size()), flags, tg.str_pool.addn(name)};
    return type_add(t);
  }
  std::vector<std::string> problems() { return decode_hll_tables(tables.tt, {}, {}, false).problems; }
  type_node *parse_named(const std::string &s, std::string_view name) {
    keep.push_back(s);
    parse_begin(keep.back().c_str(), nullptr);
    type_node *t = parse_type(name);
    parse_end();
    return t;
  }
  static std::vector<std::string> names(const std::string &prefix, int n) {
    std::vector<std::string> v;
    for (int k = 0; k < n; k++) v.push_back(prefix + std::to_string(k));
    return v;
  }
};

TEST_F(HllTypeShapes, EachArraySizeIsWorkedOutOnce) {
  type_node *i = make_prim(HLL_LONG);
  type_node *a7 = array(i, 6), *a57 = array(a7, 4), *a357 = array(a57, 2);
  // From the inside out and back; the runs found once serve the arrays
  // made of them later, through an alias too.
  EXPECT_EQ(type_size(a7), 28u);
  EXPECT_EQ(type_size(a357), 420u);
  EXPECT_EQ(type_size(a57), 140u);
  EXPECT_EQ(type_size(array(alias(a57), 9)), 1400u);
  // Lengths multiply modulo 2^32, as a walk over them all would.
  EXPECT_EQ(type_size(array(array(i, 65535), 65535)), 0u);
  EXPECT_EQ(type_size(array(array(i, 65535), 8191)), 0x80000000u);
  // The size of an array of a placeholder follows the placeholder once it
  // is defined.
  parse("1=r1;-2147483648;2147483647;");
  type_node *of_foo = parse("ar1;0;3;xsfoo:");
  EXPECT_EQ(type_size(of_foo), 4u);
  EXPECT_NE(w.text.find("size of incomplete structure foo is unknown"), std::string::npos) << w.text;
  parse_named("s8a:1,0,32;b:1,32,32;;", "foo");
  EXPECT_EQ(type_size(of_foo), 32u);
  // The records of n dimensions cost n steps of a kind, not n * n.
  std::vector<std::uint64_t> steps;
  for (int n : {5000, 10000}) {
    SetUp();
    type_node *t = make_prim(HLL_LONG);
    for (int k = 0; k < n; k++) t = array(t, 1);
    const std::uint64_t before = tg.steps;
    make_type(t);
    steps.push_back(tg.steps - before);
    EXPECT_EQ(tables.tt_boundary.size(), static_cast<std::size_t>(n));
  }
  EXPECT_LE(static_cast<double>(steps[1]) / static_cast<double>(steps[0]), 2.5) << steps[0] << " " << steps[1];
}

TEST_F(HllTypeShapes, StructuresAreKnownByWhatTheyHold) {
  // Of one name, with other members: other nodes, found in as many steps
  // for twice as many.
  std::vector<std::uint64_t> steps;
  for (int n : {10000, 20000}) {
    SetUp();
    const std::uint64_t before = tg.steps;
    for (int k = 0; k < n; k++) structure("S", {"m" + std::to_string(k)});
    for (int k = 0; k < n; k += 97) EXPECT_EQ(structure("S", {"m" + std::to_string(k)})->d.struc.fields->fields[0].name,
                                             tg.str_pool.find("m" + std::to_string(k)));
    steps.push_back(tg.steps - before);
    EXPECT_EQ(tg.by_name[tg.str_pool.find("S")].size(), static_cast<std::size_t>(n));
  }
  EXPECT_LE(static_cast<double>(steps[1]) / static_cast<double>(steps[0]), 2.5) << steps[0] << " " << steps[1];
  // Equal ones are one node; a placeholder completed in place is found by
  // what it holds now.
  type_node *s = structure("T", {"a", "b"});
  EXPECT_EQ(structure("T", {"a", "b"}), s);
  type_node *placeholder = structure("U", {"This_Is_an_Incomplete_Structure_SORRY"}, STRUC_INCOMPLETE);
  type_node *u = structure("U", {"x"});
  change_in_place(placeholder, ty_struc, u->d);
  // (The same contents twice now: the definition made after the
  // placeholder is found.)
  EXPECT_EQ(structure("U", {"x"}), u);
  type_node *v = structure("V", {"This_Is_an_Incomplete_Structure_SORRY"}, STRUC_INCOMPLETE);
  type_node::data d = structure("W", {"y"})->d;
  d.struc.name = tg.str_pool.addn("V");
  change_in_place(v, ty_struc, d);
  EXPECT_EQ(structure("V", {"y"}), v);
  // Found under its old name: a placeholder of one name completed as a
  // class of another (g++'s "Outer::Inner" where "Inner" was referred to).
  type_node *inner = structure("Inner", {"This_Is_an_Incomplete_Structure_SORRY"}, STRUC_INCOMPLETE);
  type_node::data c{};
  c.class_ = {structure("X", {"z"})->d.struc.types, 4, 1, tg.str_pool.addn("Outer::Inner")};
  change_in_place(inner, ty_class, c);
  type_node same;
  same.tag = ty_class;
  same.d = c;
  EXPECT_NE(type_add(same), inner);
}

TEST_F(HllTypeShapes, ListsLongerThanARecordHoldsAreCut) {
  // A structure from the stabs, as the structures from DWARF: the count
  // and the list say as many members, a reader finds them all.
  std::string stab = "s120000";
  for (int k = 0; k < 30000; k++) stab += "m" + std::to_string(k) + ":1," + std::to_string(32 * k) + ",32;";
  parse("1=r1;-2147483648;2147483647;");
  make_type(parse_named(stab + ";", "wide"));
  EXPECT_NE(w.text.find("tarvok warning: structure `wide' has 30000 members, more than an HLL type record can list; "
                        "the first 21844 are written\n"),
            std::string::npos)
      << w.text.substr(0, 300);
  const HllDecoded t = decode_hll_tables(tables.tt, {}, {}, false);
  EXPECT_EQ(t.problems, std::vector<std::string>{});
  ASSERT_FALSE(t.types_listing.empty());
  EXPECT_EQ(t.types_listing[0].rfind("0x200 struct wide, 120000 bytes, 21844 members: int m0 @0; ", 0), 0u)
      << t.types_listing[0].substr(0, 100);
  // A method's argument list, whose record comes before its arguments.
  SetUp();
  w.text.clear();
  type_node *i = make_prim(HLL_LONG);
  type_node f;
  f.tag = ty_func;
  f.d.func = {i, method_args(std::vector<type_node *>(20000, i)), nullptr, 20000};
  type_node m;
  m.tag = ty_memfunc;
  m.d.memfunc = {type_add(f), 0, MEMBER_FUNCTION | 2, tg.str_pool.addn("many"), tg.str_pool.addn("_many")};
  make_type(type_add(m));
  EXPECT_EQ(w.text, "tarvok warning: function type of `many' has 20000 arguments, more than an HLL type record can "
                    "list; the first 16383 are written\n");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  // A static member whose two names do not fit one record: the second is
  // cut to what does.
  SetUp();
  w.text.clear();
  i = make_prim(HLL_LONG);
  type_node sm;
  sm.tag = ty_member;
  sm.d.member = {i, 0, MEMBER_STATIC | 2, tg.str_pool.addn(std::string(40000, 'n')), tg.str_pool.addn(std::string(40000, 's'))};
  make_type(type_add(sm));
  EXPECT_EQ(w.text, "tarvok warning: HLL type record: name of 40000 characters cut to 32757 to fit the record\n");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  EXPECT_EQ(tables.tt.size(), 0xFFFFu + 2);
}

TEST_F(HllTypeShapes, TypesPastTheLastIndexAreVoid) {
  type_node *i = make_prim(HLL_LONG);
  auto bits = [&](std::int32_t n) {
    type_node b;
    b.tag = ty_bits;
    b.d.bits = {i, 0, n};
    return type_add(b);
  };
  for (int k = 1; k <= 65020; k++) ASSERT_EQ(make_type(bits(k)), 0x200 + k - 1);
  // A structure of ten members needs twelve records: it is void as a
  // whole, and so is every type made after it.
  EXPECT_EQ(make_type(structure("late", names("m", 10))), HLL_VOID);
  EXPECT_EQ(make_type(bits(70000)), HLL_VOID);
  EXPECT_EQ(make_type(bits(1)), 0x200);  // made before
  EXPECT_EQ(w.text, "tarvok warning: More than 65024 HLL types, the most that 16-bit type indexes can number; the "
                    "types past them are void\n");
  EXPECT_EQ(problems(), std::vector<std::string>{});
  EXPECT_EQ(tables.tt_boundary.size(), 65020u);
}

}  // namespace
}  // namespace tarvok::test
