// The type graph built from the stabs: nodes shared by their contents, the
// table of stabs type numbers, and the $$TYPES records made from the nodes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug/hll.h"
#include "support/strpool.h"

namespace tarvok {

enum type_kind : std::uint32_t {
  ty_stabs_ref = 0,
  ty_prim,
  ty_alias,
  ty_pointer,
  ty_func,
  ty_args,
  ty_struc,
  ty_types,
  ty_fields,
  ty_enu,
  ty_values,
  ty_array,
  ty_bits,
  ty_ref,
  ty_member,
  ty_class,
  ty_memfunc,
  ty_baseclass,
  ty_max
};

// Member flags.
constexpr std::uint32_t MEMBER_VIS = 0x03;  // 0 private, 1 protected, 2 public
constexpr std::uint32_t MEMBER_FUNCTION = 0x08;
constexpr std::uint32_t MEMBER_VIRTUAL = 0x10;
constexpr std::uint32_t MEMBER_VOLATILE = 0x20;
constexpr std::uint32_t MEMBER_CONST = 0x40;
constexpr std::uint32_t MEMBER_STATIC = 0x80;
constexpr std::uint32_t MEMBER_CTOR = 0x100;
constexpr std::uint32_t MEMBER_DTOR = 0x200;
constexpr std::uint32_t MEMBER_BASE = 0x400;

// Structure flags.
constexpr std::uint16_t STRUC_INCOMPLETE = 0x01;

// Primitive HLL type codes.
constexpr int HLL_CHAR = 0x80;
constexpr int HLL_SHORT = 0x81;
constexpr int HLL_LONG = 0x82;
constexpr int HLL_UCHAR = 0x84;
constexpr int HLL_USHORT = 0x85;
constexpr int HLL_ULONG = 0x86;
constexpr int HLL_FLOAT = 0x88;
constexpr int HLL_DOUBLE = 0x89;
constexpr int HLL_LDOUBLE = 0x8A;
constexpr int HLL_COMPLEX8 = 0x8C;
constexpr int HLL_COMPLEX16 = 0x8D;
constexpr int HLL_COMPLEX20 = 0x8E;
constexpr int HLL_COMPLEX24 = 0x8F;
constexpr int HLL_BOOL = 0x90;
constexpr int HLL_VOID = 0x97;
constexpr int HLL_PTR = 0x20;  // added to a primitive code: 32-bit pointer to it

struct type_node;

struct field {
  std::uint32_t offset = 0;
  pstr name = nullptr;
};

struct value {
  std::int32_t index = 0;
  pstr name = nullptr;
};

struct type_node {
  type_kind tag = ty_stabs_ref;
  // -1: no record yet; 0 or more: the HLL index; -2 (-3 for an alias):
  // being made.  A primitive holds its code from the start.
  std::int32_t index = -1;
  type_node *next = nullptr;      // all nodes, newest first
  type_node *nexthash = nullptr;  // same hash chain
  union data {
    std::int32_t stabs_ref;
    type_node *alias;
    type_node *pointer;
    type_node *ref;
    // (count: the members as read; a record holds as many as fit.)
    struct {
      type_node *types, *fields;
      std::uint32_t size, count;
      std::uint16_t flags;
      pstr name;
    } struc;
    struct {
      type_node *members;
      std::uint32_t size, count;
      pstr name;
    } class_;
    struct {
      type_node *type, *values;
      std::int32_t first, last;
      pstr name;
    } enu;
    struct {
      type_node *itype, *etype;
      std::int32_t first, last;
    } array;
    struct {
      type_node *type;
      std::int32_t start, count;
    } bits;
    struct {
      type_node *ret, *args, *domain;
      std::int32_t arg_count;
    } func;
    struct {
      type_node *type;
      std::uint32_t offset, flags;
      pstr name, sname;
    } member;
    struct {
      type_node *type;
      std::uint32_t offset, flags;
      pstr name, mnglname;
    } memfunc;
    struct {
      type_node *type;
      std::uint32_t offset, flags;
    } baseclass;
    // ty_args (its types are in `list`): the argument list of a method
    // type.  Its record is written before its arguments are made: an
    // argument can lead to the method's class and so back to the list.
    struct {
      bool of_method;
    } args;
  } d{};
  std::vector<type_node *> list;  // ty_args, ty_types
  std::vector<field> fields;      // ty_fields
  std::vector<value> values;      // ty_values

  std::uint64_t hash_key = 0;  // the key of the chain the node is in
};

// What type_size knows of a node that passes its size on or multiplies it
// (an array): the first node below it that does neither, and the product
// of the array lengths on the way.  Those kinds never change in place, so
// each is worked out once.
struct SizeRun {
  type_node *base = nullptr;
  std::uint32_t factor = 1;
};

// Everything the converter builds for one module's types.
struct TypeGraph {
  strpool str_pool;
  std::vector<std::unique_ptr<type_node>> nodes;  // owns them, oldest first
  type_node *type_head = nullptr;
  std::vector<type_node *> chains;  // hash chain heads, a power of two of them
  unsigned chain_bits = 0;
  // Stabs type numbers: dense for the usual (file, type) numbers, a map
  // beyond, so that a hostile number cannot claim gigabytes (a tree: the
  // numbers are the input's, and could be chosen to share a hash bucket).
  std::vector<type_node *> stype_list;
  std::map<std::int32_t, type_node *> stype_far;
  int hll_type_index = 0x200;
  // Past the last type index: no type is made any more.
  bool indexes_used_up = false;
  std::vector<type_node *> entered;  // the nodes make_type has entered in its call
  // Structures and classes of each name, oldest first, and the newest
  // method of each mangled name: the parser and the procedure records
  // look them up instead of walking every node.
  std::unordered_map<pstr, std::vector<type_node *>> by_name;
  std::unordered_map<pstr, type_node *> memfunc_by_mangled;
  std::unordered_map<const type_node *, SizeRun> size_runs;
  // The name and kind a structure or class had when it was added, for each
  // one changed in place since (a placeholder completed, a structure made
  // a class): it is found by its new contents under its old name and kind.
  std::unordered_map<const type_node *, std::uint64_t> named_as;
  // The steps of the walks whose length the input decides (hash chains,
  // sizes, references, the records made): what a test of the cost reads.
  std::uint64_t steps = 0;
};
// The first node of the hash chain from p that equals src, or none.
type_node *type_find(type_node *p, const type_node &src);

// The second layer of the converter: the module's type graph and the
// $$TYPES records made from it.  The parser above it completes what the
// graph cannot know by itself.
class TypeBuilder : public HllWriter {
 public:
  using HllWriter::HllWriter;

  void types_reset();  // frees the module's graph and pool

  type_node *type_add(const type_node &src);
  // A structure or class becomes what `tag` and `d` say, in place (those
  // pointing to it see the change); it moves to the chain of its new
  // contents.
  void change_in_place(type_node *t, type_kind tag, const type_node::data &d);
  // The argument list of a method type; none for no arguments.
  type_node *method_args(std::vector<type_node *> args);
  type_node *make_prim(int code);
  // HLL has no 64-bit integer: a structure of two unsigned longs, lo and hi.
  type_node *make_long_long();

  type_node *stype_add(std::int32_t number, type_node *hll);
  type_node *stype_find(std::int32_t number);
  type_node *follow_refs(type_node *t);
  std::uint32_t type_size(type_node *tp);
  void struct_to_class(type_node *tp);
  // `context` names what the type is made for (a procedure, a variable),
  // for the messages about function types cut short.
  int make_type(type_node *root, std::string_view context = {});
  void type_tag(std::uint32_t type, int index, pstr name);

  // Asked of the parser: the size of an incomplete structure, looked up
  // in the module's definitions of its name; and the structure that a
  // type number stands for while only a reference to the number is known.
  virtual bool complete_placeholder(type_node *tp) = 0;
  virtual type_node *xref_namesake(std::int32_t number) = 0;

  TypeGraph tg;

 protected:
  struct mt_frame;
  std::size_t chain_of(std::uint64_t key);
  void link_into_chain(type_node *t);
  void grow_chains();
  SizeRun size_run(type_node *tp);
  int new_record_index();
  void list_cut(const char *what, std::string_view name, std::size_t count, const char *items, std::size_t written);
  std::string_view mt_context_;
  std::size_t index_leaf_placeholder();
  std::size_t word_placeholder();
  void patch(std::size_t pos, int index);
  bool stype_dense(std::int32_t number);
  void make_step(mt_frame &f, const mt_frame *parent, int ret, bool &done, int &result, type_node *&call);
};

}  // namespace tarvok
