// The stabs type parser: numbers, the type grammar, names, continued
// strings, and every diagnostic in its words.
#include <gtest/gtest.h>

#include <pthread.h>

#include <deque>
#include <functional>
#include <string>

#include "common/inproc.h"
#include "debug/stab_table.h"
#include "debug/hll.h"
#include "debug/hlltypes.h"
#include "debug/stabs.h"

namespace tarvok::test {
namespace {

using namespace std::string_literals;

class StabsParsing : public ::testing::Test, public ConverterHarness {
 protected:
  CapturedLines &w = warning_lines();
  std::deque<std::string> strings;  // what the cursor points into
  std::size_t consumed = 0;         // characters the last parse read

  void SetUp() override { parser_reset(); }

  type_node *parse(const std::string &s, const char *name = nullptr, bool complete = false) {
    strings.push_back(s);
    const char *start = strings.back().c_str();
    parse_begin(start, nullptr);
    std::string_view n = name ? std::string_view(name) : std::string_view{};
    type_node *t = complete ? parse_complete_type(n) : parse_type(n);
    consumed = static_cast<std::size_t>(hll.cursor.ptr - start);
    parse_end();
    return t;
  }
  // Type 1 is int, 2 a struct of 4 bytes, 20 a method type, 21 a class.
  void define_basics() {
    parse("1=r1;-2147483648;2147483647;");
    parse("2=s4a:1,0,32;;");
    parse("21=xsK:");
    parse("20=#21,1,21,1;");
  }
  pstr pooled(const char *s) { return tg.str_pool.addn(s); }
};

TEST_F(StabsParsing, TypeNumbers) {
  struct Case {
    const char *text;
    std::int32_t number;
    std::size_t length;
  };
  // Types past 1023 in one file (g++ with the standard containers) get
  // numbers of their own, apart from file x 1024 + type.
  const Case cases[] = {{"(1,5)", 1029, 5},           {"(0,1)", 1, 5},
                        {"23", 23, 2},                {"(2,0)", 2048, 5},
                        {"-7", -7, 2},                {"(0,1024)", 0x40000400, 8},
                        {"(3,65535)", 0x4003FFFF, 9}, {"(1023,1024)", 0x43FF0400, 11}};
  for (const Case &c : cases) {
    strings.push_back(c.text);
    parse_begin(strings.back().c_str(), nullptr);
    std::int32_t n = 0;
    ASSERT_EQ(parse_number(n), 1) << c.text;
    EXPECT_EQ(n, c.number) << c.text;
    EXPECT_EQ(static_cast<std::size_t>(hll.cursor.ptr - strings.back().c_str()), c.length) << c.text;
    parse_end();
  }
  std::int32_t n;
  for (const char *text : {"(0,65536)", "(1024,1024)", "(1024,0)", "(0,1024,1)", "(1,2,1024)"}) {
    strings.push_back(text);
    parse_begin(strings.back().c_str(), nullptr);
    try {
      parse_number(n);
      FAIL() << text << ": no error";
    } catch (const Exit &e) {
      EXPECT_EQ(e.status, 2) << text;
      EXPECT_EQ(e.message, "Error parsing number") << text;
    }
    parse_end();
  }
  // An unterminated component list reads no further than the string.
  strings.push_back("(1,");
  parse_begin(strings.back().c_str(), nullptr);
  EXPECT_EQ(parse_number(n), 0);
}

TEST_F(StabsParsing, IntegersTakeTheirDigitPatternInOctal) {
  struct Case {
    const char *text;
    std::int64_t value;
  };
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"037777777777", 0xFFFFFFFF},
      {"01777777777777777777777", -1},
      {"01000000000000000000000", INT64_MIN},
      {"0777777777777777777777", INT64_MAX},
      {"0777", 0777},
      {"-010", -8},                                // a minus sign negates octal too
      {"99999999999999999999", 7766279631452241919},  // decimal wraps at 64 bits
  };
  for (const Case &c : cases) {
    strings.push_back(c.text);
    parse_begin(strings.back().c_str(), nullptr);
    std::int64_t v = 0;
    ASSERT_EQ(parse_long_long(v), 1) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    parse_end();
  }
}

TEST_F(StabsParsing, VoidAndRedefinitions) {
  type_node *v = parse("23=23");
  EXPECT_EQ(v->tag, ty_prim);
  EXPECT_EQ(v->index, HLL_VOID);
  EXPECT_EQ(stype_find(23), v);
  type_node *r = parse("25=24");
  EXPECT_EQ(r->tag, ty_stabs_ref);
  EXPECT_EQ(r->d.stabs_ref, 24);
  EXPECT_EQ(stype_find(25), r);
  EXPECT_EQ(parse("24"), r == stype_find(24) ? r : parse("24"));  // an unknown number is a reference
  EXPECT_EQ(parse("24")->tag, ty_stabs_ref);
}

TEST_F(StabsParsing, Ranges) {
  struct Case {
    const char *text;
    const char *name;
    int code;  // -1: the long-long structure
  };
  const Case cases[] = {
      {"r1;-128;127;", nullptr, HLL_CHAR},
      {"r1;-32768;32767;", nullptr, HLL_SHORT},
      {"r1;-2147483648;2147483647;", nullptr, HLL_LONG},
      {"r1;0;127;", nullptr, HLL_UCHAR},
      {"r1;0;255;", nullptr, HLL_UCHAR},
      {"r1;0;65535;", nullptr, HLL_USHORT},
      {"r1;0;4294967295;", nullptr, HLL_ULONG},
      {"r1;0;037777777777;", nullptr, HLL_ULONG},
      {"r1;0000000000000;01777777777777777777777;", "long long unsigned int", -1},
      {"r1;0000000000000;01777777777777777777777;", "long long int", -1},
      {"r1;0000000000000;01777777777777777777777;", "foo", HLL_ULONG},
      {"r1;01000000000000000000000;0777777777777777777777;", nullptr, -1},
      {"r1;4;0;", nullptr, HLL_FLOAT},
      {"r1;8;0;", nullptr, HLL_DOUBLE},
      {"r1;12;0;", nullptr, HLL_LDOUBLE},
      {"R3;8;0;", nullptr, HLL_COMPLEX8},
      {"R4;16;0;", nullptr, HLL_COMPLEX16},
      {"R5;20;0;", nullptr, HLL_COMPLEX20},
      {"R5;24;0;", nullptr, HLL_COMPLEX24},
  };
  for (const Case &c : cases) {
    type_node *t = parse(c.text, c.name);
    if (c.code < 0) {
      ASSERT_EQ(t->tag, ty_struc) << c.text;
      EXPECT_EQ(*t->d.struc.name, "_long_long");
      EXPECT_EQ(t->d.struc.size, 8u);
      ASSERT_EQ(t->d.struc.fields->fields.size(), 2u);
      EXPECT_EQ(*t->d.struc.fields->fields[1].name, "hi");
      EXPECT_EQ(t->d.struc.fields->fields[1].offset, 4u);
      EXPECT_EQ(t, make_long_long());  // one node per module
    } else {
      EXPECT_EQ(t->tag, ty_prim) << c.text;
      EXPECT_EQ(t->index, c.code) << c.text;
    }
  }
  EXPECT_EQ(w.text, "");
}

TEST_F(StabsParsing, ArraysAndEnumerations) {
  parse("1=r1;-2147483648;2147483647;");
  type_node *a = parse("ar1;0;9;1");
  ASSERT_EQ(a->tag, ty_array);
  EXPECT_EQ(a->d.array.first, 0);
  EXPECT_EQ(a->d.array.last, 9);
  EXPECT_EQ(a->d.array.etype, stype_find(1));
  EXPECT_EQ(a->d.array.itype, stype_find(1));
  EXPECT_EQ(type_size(a), 40u);
  type_node *z = parse("ar0;0;-1;1");  // "0;": index type int, one character skipped
  ASSERT_EQ(z->tag, ty_array);
  EXPECT_EQ(z->d.array.itype->index, HLL_LONG);
  EXPECT_EQ(type_size(z), 0u);
  type_node *p = parse("ar1;0;0;1");
  ASSERT_EQ(p->tag, ty_pointer);
  EXPECT_EQ(p->d.pointer, stype_find(1));

  type_node *e = parse("e;", "empty");
  ASSERT_EQ(e->tag, ty_enu);
  EXPECT_TRUE(e->d.enu.values->values.empty());
  EXPECT_EQ(e->d.enu.first, 0);
  EXPECT_EQ(e->d.enu.last, 0);
  type_node *f = parse("eA:1,B:-5,C:9,;", "colour");
  ASSERT_EQ(f->tag, ty_enu);
  EXPECT_EQ(f->d.enu.first, -5);
  EXPECT_EQ(f->d.enu.last, 9);
  EXPECT_EQ(f->d.enu.type->index, HLL_LONG);
  EXPECT_EQ(f->d.enu.name, pooled("colour"));
  ASSERT_EQ(f->d.enu.values->values.size(), 3u);
  EXPECT_EQ(f->d.enu.values->values[1].index, -5);
  EXPECT_EQ(f->d.enu.values->values[1].name, pooled("B"));
  // Unnamed ones are numbered.
  EXPECT_EQ(*parse("eX:0,;")->d.enu.name, "__1");
  EXPECT_EQ(*parse("eY:0,;", " \t")->d.enu.name, "__2");
  // The boolean of "@s8;-16;".
  type_node *b = parse("@s8;-16;");
  ASSERT_EQ(b->tag, ty_enu);
  EXPECT_EQ(b->d.enu.type->index, HLL_CHAR);
  EXPECT_EQ(b->d.enu.last, 1);
  EXPECT_EQ(*b->d.enu.values->values[1].name, "true");
  EXPECT_EQ(parse("@s64;r1;0;4294967295;")->index, HLL_ULONG);
  // g++'s enumerations with an underlying type of one or two bytes take a
  // type of that size, signed when a value is negative.
  const struct {
    const char *stab;
    int base;
  } sized[] = {{"@s8;eA:0,B:200,;", HLL_UCHAR}, {"@s8;eM:-1,N:1,;", HLL_CHAR}, {"@s16;eW:-300,X:300,;", HLL_SHORT},
               {"@s16;eU:0,V:60000,;", HLL_USHORT}, {"@s32;eP:0,;", HLL_LONG}};
  for (const auto &c : sized) {
    type_node *t = parse(c.stab, "sized");
    ASSERT_EQ(t->tag, ty_enu) << c.stab;
    EXPECT_EQ(t->d.enu.type->index, c.base) << c.stab;
    EXPECT_EQ(t->d.enu.name, pooled("sized")) << c.stab;
  }
  EXPECT_EQ(parse("@4,5")->index, HLL_LONG);
}

TEST_F(StabsParsing, StructureMembersAndBitFields) {
  parse("1=r1;-2147483648;2147483647;");
  type_node *s = parse("s4a:1,0,32;;", "one");
  ASSERT_EQ(s->tag, ty_struc);
  EXPECT_EQ(s->d.struc.count, 1);
  EXPECT_EQ(s->d.struc.types->list[0], stype_find(1));
  EXPECT_EQ(s->d.struc.fields->fields[0].offset, 0u);
  EXPECT_EQ(s->d.struc.flags, 0);

  struct Case {
    const char *text;
    std::int32_t start, count;
    std::uint32_t offset;
  };
  const Case bits[] = {
      {"s4a:1,3,5;;", 3, 5, 0},
      {"s4a:1,0;;", 0, 0, 0},  // no width: a bit field of width 0
      {"s8a:1,42,6;;", 2, 6, 5},
      {"s8a:1,32,16;;", 0, 16, 4},
  };
  for (const Case &c : bits) {
    type_node *t = parse(c.text);
    ASSERT_EQ(t->tag, ty_struc) << c.text;
    type_node *m = t->d.struc.types->list[0];
    ASSERT_EQ(m->tag, ty_bits) << c.text;
    EXPECT_EQ(m->d.bits.start, c.start) << c.text;
    EXPECT_EQ(m->d.bits.count, c.count) << c.text;
    EXPECT_EQ(m->d.bits.type, stype_find(1));
    EXPECT_EQ(t->d.struc.fields->fields[0].offset, c.offset) << c.text;
  }
  // A union reads like a structure; the same text gives the same node.
  type_node *u = parse("u4i:1,0,32;f:1,0,32;;", "un");
  EXPECT_EQ(u->tag, ty_struc);
  EXPECT_EQ(u->d.struc.count, 2);
  EXPECT_EQ(parse("u4i:1,0,32;f:1,0,32;;", "un"), u);
  EXPECT_EQ(w.text, "");
}

TEST_F(StabsParsing, ForwardReferencesAndTheirCompletion) {
  parse("1=r1;-2147483648;2147483647;");
  type_node *x = parse("xsfoo:");
  ASSERT_EQ(x->tag, ty_struc);
  EXPECT_EQ(x->d.struc.flags, STRUC_INCOMPLETE);
  EXPECT_EQ(x->d.struc.size, 1u);
  EXPECT_EQ(*x->d.struc.fields->fields[0].name, "This_Is_an_Incomplete_Structure_SORRY");
  EXPECT_EQ(parse("xsfoo:"), x);
  EXPECT_EQ(parse("xufoo:"), x);
  type_node *p = parse("*(0,7)=xsfoo:");
  type_node *def = parse("s4a:1,0,32;;", "foo");
  EXPECT_EQ(def, x);  // completed in place
  EXPECT_EQ(x->d.struc.flags, 0);
  EXPECT_EQ(x->d.struc.size, 4u);
  EXPECT_EQ(p->d.pointer, x);
  EXPECT_EQ(parse("xsfoo:"), x);  // now found complete
  EXPECT_EQ(parse("xecolour:")->index, HLL_LONG);
  EXPECT_EQ(consumed, 9u);
  // The cross-reference name ends at its first colon outside <...>.
  type_node *t = parse("xsA<B::C>:");
  EXPECT_EQ(*t->d.struc.name, "A<B::C>");
}

TEST_F(StabsParsing, ClassesWithBaseClassesAndMethods) {
  define_basics();
  type_node *c = parse("s8!2,120,2;020,2;a:1,32,32;;", "D");
  ASSERT_EQ(c->tag, ty_class);
  auto &m = c->d.class_.members->list;
  ASSERT_EQ(m.size(), 3u);
  ASSERT_EQ(m[0]->tag, ty_baseclass);
  EXPECT_EQ(m[0]->d.baseclass.flags, 0x400u | 0x10 | 2);
  EXPECT_EQ(m[0]->d.baseclass.offset, 0u);
  EXPECT_EQ(m[1]->d.baseclass.flags, 0x400u | 2);
  // The structure named as a base became a class.
  EXPECT_EQ(stype_find(2)->tag, ty_class);
  EXPECT_EQ(m[2]->tag, ty_member);
  EXPECT_EQ(m[2]->d.member.offset, 4u);

  type_node *k = parse("s4f::20:m;2B*1;21;;g::20:n;0A.20:o;1C?;;", "K");
  ASSERT_EQ(w.text, "");
  ASSERT_EQ(k->tag, ty_class);
  EXPECT_EQ(k, stype_find(21));  // the placeholder became the class
  auto &f = k->d.class_.members->list;
  ASSERT_EQ(f.size(), 3u);
  ASSERT_EQ(f[0]->tag, ty_memfunc);
  EXPECT_EQ(f[0]->d.memfunc.flags, 0x08u | 2 | 0x40 | 0x10);
  EXPECT_EQ(f[0]->d.memfunc.offset, 1u);
  EXPECT_EQ(f[0]->d.memfunc.mnglname, pooled("m"));
  EXPECT_EQ(f[1]->d.memfunc.flags, 0x08u | 0);
  EXPECT_EQ(f[2]->d.memfunc.name, pooled("g"));  // an overload of g
  EXPECT_EQ(f[2]->d.memfunc.flags, 0x08u | 1 | 0x20 | 0x80);
  EXPECT_EQ(tg.memfunc_by_mangled[pooled("o")], f[2]);

  // Constructors and destructors by name, the older ones and gcc 12's.
  type_node *cd = parse("s4__comp_ctor::20:c1;2A.;__ct_base ::20:c2;2A.;__dt_del ::20:d1;2A.;__base_dtor::20:d2;2A?;;");
  auto &g = cd->d.class_.members->list;
  EXPECT_EQ(g[0]->d.memfunc.flags & 0x300, 0x100u);
  EXPECT_EQ(g[1]->d.memfunc.flags & 0x300, 0x100u);
  EXPECT_EQ(g[2]->d.memfunc.flags & 0x300, 0x200u);
  EXPECT_EQ(g[3]->d.memfunc.flags & 0x300, 0u);  // static: neither

  // Static data members, protection, the vptr marker.
  type_node *s = parse("s4cnt:/11:_ZN1S3cntE;v:/01,0,32;;~%21;", "S");
  ASSERT_EQ(s->tag, ty_class);
  auto &sm = s->d.class_.members->list;
  EXPECT_EQ(sm[0]->d.member.flags, 0x80u | 1);
  EXPECT_EQ(sm[0]->d.member.sname, pooled("_ZN1S3cntE"));
  EXPECT_EQ(sm[1]->d.member.flags, 0u);
  EXPECT_EQ(consumed, strings.back().size());
  EXPECT_EQ(w.text, "");
}

TEST_F(StabsParsing, NamesEndAtTheirColon) {
  struct Case {
    const char *text;
    char kind;
    int colon;  // -1: none
  };
  const Case cases[] = {
      {"main:F1", 0, 4},
      {"operator<<:", 0, 10},
      {"operator<:", 0, 9},
      {"operator<<=:", 0, 11},
      {"operator new:", 0, 12},
      {"A<B::C>::f:", 0, 10},
      {"A<B::C>::f:", 'x', 7},
      {"Outer::Inner:t1", 0, 12},
      {"get::20=##1;", 0, 3},
      {"get::(0,8)=##1;", 0, 3},  // gcc 12 writes method types as (file,type)
      {"A::B:", 'x', 1},
      {"A::B", 0, -1},
      {"A<B", 0, -1},
      {"plain", 0, -1},
  };
  for (const Case &c : cases) {
    const char *p = nextcolon2(c.text, c.kind);
    EXPECT_EQ(p ? static_cast<int>(p - c.text) : -1, c.colon) << c.text;
  }
}

// Stab entries for the tests of continued strings and of the first pass.
struct Table {
  std::vector<std::uint8_t> entries, strings{0};
  void add(const std::string &s, std::uint8_t type) {
    std::uint32_t strx = static_cast<std::uint32_t>(strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    std::uint8_t e[12] = {static_cast<std::uint8_t>(strx), static_cast<std::uint8_t>(strx >> 8), 0, 0, type};
    entries.insert(entries.end(), e, e + 12);
  }
  void install(StabTable &stabs) {
    stabs.entries = View(entries, "Truncated");
    stabs.sym_count = static_cast<std::uint32_t>(entries.size() / 12);
    stabs.strings = View(strings, "Bad stab string offset");
  }
};

TEST_F(StabsParsing, ContinuedStrings) {
  Table t;
  t.add("x:T23=s4\\", 0x80);
  t.add("a:1,0,32;;", 0x80);
  t.add("y:1", 0x80);
  t.add("tail\\", 0x80);
  t.install(stabs);
  std::string buf;
  std::string_view str;
  std::int64_t i = 0;
  EXPECT_TRUE(concat_symbols(i, buf, str));
  EXPECT_EQ(str, "x:T23=s4a:1,0,32;;");
  EXPECT_EQ(i, 1);
  i = 2;
  EXPECT_FALSE(concat_symbols(i, buf, str));
  EXPECT_EQ(str, "y:1");
  i = 3;  // the last entry continues into nothing
  EXPECT_TRUE(concat_symbols(i, buf, str));
  EXPECT_EQ(str, "tail");
  EXPECT_EQ(i, 3);

  // The first pass registers the number the joined string defines.
  parse("1=r1;-2147483648;2147483647;");
  i = 0;
  parse_typedef(i);
  EXPECT_EQ(i, 1);
  ASSERT_NE(stype_find(23), nullptr);
  EXPECT_EQ(stype_find(23)->tag, ty_struc);
  EXPECT_EQ(*stype_find(23)->d.struc.name, "x");
}

TEST_F(StabsParsing, IncompleteStructuresTakeTheirLaterDefinition) {
  Table t;
  t.add("outer:T1=s12in:2=xsinner:,0,96;;", 0x80);
  t.add("inner:T3=s12a:4=r4;-2147483648;2147483647;,0,32;b:4,32,32;c:4,64,32;;", 0x80);
  t.install(stabs);
  std::int64_t i = 0;
  parse_typedef(i);
  // Without the lookahead the 96-bit member would be a bit field of the
  // one-byte placeholder.
  type_node *outer = stype_find(1);
  ASSERT_EQ(outer->tag, ty_struc);
  EXPECT_EQ(outer->d.struc.types->list[0]->tag, ty_struc);
  EXPECT_EQ(outer->d.struc.types->list[0]->d.struc.size, 12u);
  EXPECT_EQ(w.text, "");
  // A structure defined nowhere keeps its size of 1, with a warning.
  parse("s4a:5=xsnowhere:,0,32;;");
  EXPECT_NE(w.text.find("tarvok warning: size of incomplete structure nowhere is unknown (off 22)\n stabs: "
                        "s4a:5=xsnowhere:,0,32;;\n"),
            std::string::npos)
      << w.text;
}

// g++ gives a class's number to a cross reference before the class:
// a nested class is defined as "Outer::Impl" but referred to as "Impl",
// and a template instance is named like the instance defined before it.
// The definition of the number is what the number stood for all along.
TEST_F(StabsParsing, CrossReferencesStandForTheClassOfTheirNumber) {
  parse("1=r1;-2147483648;2147483647;");
  // The nested class completes the placeholder of its number.
  type_node *p = parse("2=*3=xsImpl:");
  type_node *impl = parse("3=s4a:1,0,32;f::4=#3,1,2;:m;2A.;;", "Outer::Impl");
  ASSERT_EQ(impl->tag, ty_class);
  EXPECT_EQ(*impl->d.class_.name, "Outer::Impl");
  EXPECT_EQ(p->d.pointer, impl);
  EXPECT_EQ(stype_find(3), impl);
  EXPECT_EQ(impl->d.class_.members->list[1]->d.memfunc.type->d.func.args->list[0], p);  // the this pointer

  // An instance named like one defined before: the number, not the name.
  type_node *a = parse("5=s4a:1,0,32;;", "A");
  type_node *q = parse("8=*9=xsA:");
  EXPECT_EQ(follow_refs(q->d.pointer), a);  // until the number is defined
  // A member of that number takes the size of its own definition later.
  type_node *b = parse("10=s8x:9,0,64;;", "B");
  EXPECT_NE(b->d.struc.types->list[0]->tag, ty_bits);
  type_node *a2 = parse("9=s8a:1,0,32;b:1,32,32;g::11=#9,1,8;:mg;2A.;;", "A");
  ASSERT_EQ(a2->tag, ty_class);
  EXPECT_NE(a2, a);
  EXPECT_EQ(follow_refs(q->d.pointer), a2);
  EXPECT_EQ(follow_refs(b->d.struc.types->list[0]), a2);
  EXPECT_EQ(follow_refs(a2->d.class_.members->list[2]->d.memfunc.type->d.func.args->list[0]->d.pointer), a2);
  // Read again, as the second pass does, the cross reference keeps it.
  EXPECT_EQ(follow_refs(parse("9=xsA:")), a2);
  EXPECT_EQ(type_size(q->d.pointer), 8u);
  EXPECT_EQ(w.text, "");
}

// Read out of turn for its size, a nested class is found by its own name,
// and there an array of a type defined only later is no bit field.
TEST_F(StabsParsing, NestedClassesReadOutOfTurn) {
  Table t;
  t.add("Outer:T1=s20in:2=xsInner:,0,128;n:3=r3;-2147483648;2147483647;,128,32;;", 0x80);
  t.add("Outer::Inner:T2=s16buf:4=ar3;0;15;5,0,128;;", 0x80);
  t.add("char:t5=r5;0;127;", 0x80);
  t.install(stabs);
  for (std::int64_t i = 0; i < 3; i++) parse_typedef(i);
  type_node *outer = stype_find(1);
  ASSERT_EQ(outer->tag, ty_struc);
  type_node *inner = outer->d.struc.types->list[0];
  EXPECT_EQ(inner, stype_find(2));
  ASSERT_EQ(inner->tag, ty_struc);
  EXPECT_EQ(inner->d.struc.size, 16u);
  EXPECT_EQ(inner->d.struc.types->list[0]->tag, ty_array);
  EXPECT_EQ(type_size(inner->d.struc.types->list[0]), 16u);
  EXPECT_EQ(w.text, "");
}

struct WarningCase {
  const char *text;
  std::string warning;  // the first line of the diagnostic
};

TEST_F(StabsParsing, EveryDiagnosticInItsWords) {
  const WarningCase cases[] = {
      {"r1x", "Invalid symbol data: `;' expected, found 'x' (off 2)\n stabs: r1x"},
      {"s4a:/91,0,32;;", "Invalid visibility: 9"},
      {"##1;", "We don't understand '##' methods."},
      {"r1;1;2;", "Unknown range type: 1..2"},
      {"R3;9;0;", "Unknown complex type: 9/0"},
      {"@1x", "Invalid BASE_OFFSET GNU extension format!"},
      {"s4f::1:m;2A.;;", "Invalid member function type"},
      {"s4f::20;", "Arguments for member function missing"},
      {"s4f::20:m;2X.;;", "Unknown member function qualifier: X"},
      {"s4f::20:m;2A!;;", "Unknown member function qualifier: !"},
      {"Q", "Unknown type: Q"},
      {"s4a:1,0,32;b:1,0,", "syntax error in stabs: \\x00 (off 17)\n stabs: s4a:1,0,32;b:1,0,"},
      {"s4f::20:m", "Missing semicolon after mangled arguments"},
      {"@s8;-5;", "Unknown GNU extension type code: -5, 8 bits"},
      {"@q", "Unknown GNU extension type: @q"},
      {"xsfoo", "Invalid forward reference: missing colon"},
      {"xqfoo:", "Unknown forward reference: q"},
      {"s4!1,920,2;;", "Invalid base class visibility: 9"},
      {"s4!1,020,1;;", "Invalid base class type"},
      {"s4abc", "Invalid structure type: missing colon"},
      {"s4f::20:m;2A*x;;", "Invalid data for virtual member function"},
      {"s4a:1:sym", "Invalid static member: missing semicolon"},
      {"eabc", "Invalid enum type: missing colon"},
      {"s4a:99,0,32;;", "stabs type 99 not defined"},
  };
  for (const WarningCase &c : cases) {
    SetUp();
    define_basics();
    w.text.clear();
    parse(c.text);
    EXPECT_NE(w.text.find("tarvok warning: " + c.warning + "\n"), std::string::npos) << c.text << "\n" << w.text;
  }
  // After a syntax error the type is int.
  SetUp();
  EXPECT_EQ(parse("Q")->index, HLL_LONG);
  // What a complete type leaves over.
  w.text.clear();
  parse("1x", nullptr, true);
  EXPECT_NE(w.text.find("tarvok warning: unexpected character at end of stabs type: x (off 1)\n stabs: 1x\n"),
            std::string::npos)
      << w.text;
}

TEST_F(StabsParsing, ThisCannotHappenWhenAMadePlaceholderIsDefined) {
  parse("1=r1;-2147483648;2147483647;");
  type_node *x = parse("xsbar:");
  make_type(x);
  parse("s4a:1,0,32;;", "bar");
  EXPECT_NE(w.text.find("tarvok warning: This cannot happen, case 1\n"), std::string::npos) << w.text;
  EXPECT_EQ(x->d.struc.size, 4u);
}

TEST_F(StabsParsing, NestingHasALimit) {
  std::string deep = std::string(100000, '*') + "1";
  type_node *t = parse(deep);
  EXPECT_EQ(consumed, deep.size());
  EXPECT_NE(t, nullptr);
  // One warning, not one per level.
  std::size_t first = w.text.find("stabs type nested too deeply");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(w.text.find("tarvok warning", first), std::string::npos) << w.text.substr(0, 400);
  // A nesting well below the limit is read completely and quietly.
  w.text.clear();
  type_node *p = parse(std::string(500, '*') + "1");
  EXPECT_EQ(w.text, "");
  for (int i = 0; i < 500; i++) {
    ASSERT_EQ(p->tag, ty_pointer);
    p = p->d.pointer;
  }
}

// Nesting down to the limit through every kind of type that recurses must
// fit a modest stack, in the sanitizer build too.
TEST_F(StabsParsing, NestingToTheLimitFitsAFourMegabyteStack) {
  auto repeat = [](const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
  };
  // Structures defined through numbers, some of them numbers that a
  // cross reference gave before.
  std::string numbered;
  for (int i = 2; i < 5002; i++) numbered += std::to_string(i) + "=s4a:";
  std::string xrefs;
  for (int i = 2; i < 5002; i += 2) xrefs += "x" + std::to_string(i) + ":" + std::to_string(i) + "=xsK:,0,8;";
  const std::vector<std::string> inputs = {std::string(5000, '*') + "1", repeat("s4a:", 5000) + "1",
                                           repeat("ar1;0;1;", 5000) + "1", repeat("f", 5000) + "1",
                                           repeat("k", 5000) + "1", "s4" + xrefs + ";", numbered + "1"};
  bool done = false;
  std::function<void()> work = [&] {
    for (const std::string &s : inputs) parse(s);
    done = true;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 4u << 20), 0);
  pthread_t thread;
  auto run = [](void *arg) -> void * {
    (*static_cast<std::function<void()> *>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(done);
  EXPECT_NE(w.text.find("stabs type nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace tarvok::test
