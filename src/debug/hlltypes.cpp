#include "debug/hlltypes.h"

#include <cstdlib>
#include <string>

#include "debug/hll.h"
#include "support/diag.h"

namespace tarvok {

namespace {

// Type numbers up to this many are kept in a plain array.
constexpr std::int32_t STYPE_DENSE_LIMIT = 1 << 20;

// A $$TYPES record holds 0xFFFF bytes after its length field: as many
// members as index leaves of three bytes fit (a count field of 16 bits
// holds more), arguments of four bytes at most.
constexpr std::size_t RECORD_MAX = 0xFFFF;
constexpr std::size_t LIST_MAX = (RECORD_MAX - 2) / 3;
constexpr std::size_t ARGS_MAX = (RECORD_MAX - 2) / 4;

// The bytes of a name leaf and of an unsigned span (tt_name, tt_unsigned_span).
std::size_t name_leaf_size(pstr s) { return 2 + std::min<std::size_t>(s ? s->size() : 0, 255); }
std::size_t span_size(std::uint32_t n) { return n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : 5; }

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// Inner types and pooled names enter the key by address, which is enough because type_equal
// compares them by address too.
std::uint64_t addr(const void *p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

std::string_view sv(pstr s) { return s ? std::string_view(*s) : std::string_view(); }

// The key of a structure or class: its name and kind when it was added
// (`named_as`), and what it holds now.
std::uint64_t aggregate_key(std::uint64_t named_as, const type_node &t) {
  if (t.tag == ty_struc)
    return mix(mix(mix(named_as, addr(t.d.struc.fields)), addr(t.d.struc.types)), t.d.struc.flags);
  return mix(named_as, addr(t.d.class_.members));
}

std::uint64_t named_as_key(const type_node &t) {
  return mix(addr(t.tag == ty_struc ? t.d.struc.name : t.d.class_.name), t.tag);
}

// The key covers what equality compares, so that nodes that differ fall
// into different chains (many structures of one name among them).
[[gnu::always_inline]] inline std::uint64_t type_key(const type_node &t, std::uint64_t named_as) {
  std::uint64_t h = 0;
  const auto &d = t.d;
  switch (t.tag) {
    case ty_stabs_ref: h = static_cast<std::uint32_t>(d.stabs_ref); break;
    case ty_prim: h = static_cast<std::uint32_t>(t.index); break;
    case ty_alias: h = addr(d.alias); break;
    case ty_pointer: h = addr(d.pointer); break;
    case ty_ref: h = addr(d.ref); break;
    case ty_func:
      h = mix(mix(mix(addr(d.func.ret), addr(d.func.args)), addr(d.func.domain)),
              static_cast<std::uint32_t>(d.func.arg_count));
      break;
    case ty_args:
    case ty_types:
      h = t.list.size() + (t.tag == ty_args && t.d.args.of_method ? 1u << 31 : 0);
      for (const type_node *e : t.list) h = mix(h, addr(e));
      break;
    case ty_fields:
      h = t.fields.size();
      for (const field &f : t.fields) h = mix(mix(h, f.offset), addr(f.name));
      break;
    case ty_values:
      h = t.values.size();
      for (const value &v : t.values) h = mix(mix(h, static_cast<std::uint32_t>(v.index)), addr(v.name));
      break;
    case ty_struc:
    case ty_class: h = aggregate_key(named_as, t); break;
    case ty_enu: h = mix(mix(addr(d.enu.name), addr(d.enu.type)), addr(d.enu.values)); break;
    case ty_array:
      h = mix(mix(mix(addr(d.array.etype), addr(d.array.itype)), static_cast<std::uint32_t>(d.array.first)),
              static_cast<std::uint32_t>(d.array.last));
      break;
    case ty_bits:
      h = mix(mix(addr(d.bits.type), static_cast<std::uint32_t>(d.bits.start)), static_cast<std::uint32_t>(d.bits.count));
      break;
    case ty_member:
      h = mix(mix(mix(mix(addr(d.member.type), d.member.offset), d.member.flags), addr(d.member.name)),
              addr(d.member.sname));
      break;
    case ty_memfunc:
      h = mix(mix(mix(mix(addr(d.memfunc.type), d.memfunc.offset), d.memfunc.flags), addr(d.memfunc.name)),
              addr(d.memfunc.mnglname));
      break;
    case ty_baseclass:
      h = mix(mix(addr(d.baseclass.type), d.baseclass.offset), d.baseclass.flags);
      break;
    default: std::abort();
  }
  return mix(h, t.tag);
}

// Compares one level only: inner types and names by address, so they must have been added or
// pooled first. Sizes and counts of structures and classes and the bounds of an enumeration are
// not compared; on a match type_add returns the older node with the values it has. Whatever
// type_key hashes must be compared here too, or equal types could land in different chains.
bool type_equal(const type_node &a, const type_node &b) {
  if (a.tag != b.tag) return false;
  const auto &x = a.d;
  const auto &y = b.d;
  switch (a.tag) {
    case ty_stabs_ref: return x.stabs_ref == y.stabs_ref;
    case ty_prim: return a.index == b.index;
    case ty_alias: return x.alias == y.alias;
    case ty_pointer: return x.pointer == y.pointer;
    case ty_ref: return x.ref == y.ref;
    case ty_func:
      return x.func.ret == y.func.ret && x.func.args == y.func.args && x.func.domain == y.func.domain &&
             x.func.arg_count == y.func.arg_count;
    case ty_args: return a.list == b.list && a.d.args.of_method == b.d.args.of_method;
    case ty_types: return a.list == b.list;
    case ty_fields:
      if (a.fields.size() != b.fields.size()) return false;
      for (std::size_t i = 0; i < a.fields.size(); i++)
        if (a.fields[i].offset != b.fields[i].offset || a.fields[i].name != b.fields[i].name) return false;
      return true;
    case ty_values:
      if (a.values.size() != b.values.size()) return false;
      for (std::size_t i = 0; i < a.values.size(); i++)
        if (a.values[i].index != b.values[i].index || a.values[i].name != b.values[i].name) return false;
      return true;
    case ty_struc:
      return x.struc.fields == y.struc.fields && x.struc.types == y.struc.types && x.struc.name == y.struc.name &&
             x.struc.flags == y.struc.flags;
    case ty_enu: return x.enu.type == y.enu.type && x.enu.values == y.enu.values && x.enu.name == y.enu.name;
    case ty_array:
      return x.array.etype == y.array.etype && x.array.itype == y.array.itype && x.array.first == y.array.first &&
             x.array.last == y.array.last;
    case ty_bits: return x.bits.type == y.bits.type && x.bits.start == y.bits.start && x.bits.count == y.bits.count;
    case ty_baseclass:
      return x.baseclass.type == y.baseclass.type && x.baseclass.offset == y.baseclass.offset &&
             x.baseclass.flags == y.baseclass.flags;
    case ty_member:
      return x.member.type == y.member.type && x.member.offset == y.member.offset &&
             x.member.flags == y.member.flags && x.member.name == y.member.name && x.member.sname == y.member.sname;
    case ty_memfunc:
      return x.memfunc.type == y.memfunc.type && x.memfunc.offset == y.memfunc.offset &&
             x.memfunc.flags == y.memfunc.flags && x.memfunc.name == y.memfunc.name &&
             x.memfunc.mnglname == y.memfunc.mnglname;
    case ty_class: return x.class_.members == y.class_.members && x.class_.name == y.class_.name;
    default: std::abort();
  }
}

}  // namespace

std::size_t TypeBuilder::chain_of(std::uint64_t key) {
  // The top bits of the key well mixed (the keys are made of addresses,
  // whose low bits repeat), over a power-of-two number of chains.
  if (tg.chain_bits == 0) return 0;
  key ^= key >> 33;
  key *= 0xFF51AFD7ED558CCDull;
  key ^= key >> 33;
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - tg.chain_bits));
}

// A new node goes to the front of its chain.  Of equal nodes (there are
// some only after changes in place, and they share a key) a chain holds
// the newer before the older, so that the newest is found.
void TypeBuilder::link_into_chain(type_node *t) {
  type_node *&head = tg.chains[chain_of(t->hash_key)];
  t->nexthash = head;
  head = t;
}

void TypeBuilder::change_in_place(type_node *t, type_kind tag, const type_node::data &d) {
  const std::uint64_t named_as = tg.named_as.try_emplace(t, named_as_key(*t)).first->second;
  type_node **p = &tg.chains[chain_of(t->hash_key)];
  while (*p && *p != t) {
    tg.steps++;
    p = &(*p)->nexthash;
  }
  if (*p) *p = t->nexthash;
  t->tag = tag;
  t->d = d;
  t->hash_key = type_key(*t, named_as);
  // After the nodes of its key (equal ones among them are newer: a
  // placeholder is made only while no definition of its name is known, so
  // that a definition equal to the one it becomes came after it).
  type_node **last = &tg.chains[chain_of(t->hash_key)];
  for (p = last; *p; p = &(*p)->nexthash) {
    tg.steps++;
    if ((*p)->hash_key == t->hash_key) last = &(*p)->nexthash;
  }
  t->nexthash = *last;
  *last = t;
}

// More chains as the graph grows; oldest nodes first, so that each chain
// keeps its newest-first order.
void TypeBuilder::grow_chains() {
  // The first node makes 256 chains, the 257th makes 512, and so on, which keeps the average at
  // one node per chain or less.
  tg.chain_bits = tg.chains.empty() ? 8 : tg.chain_bits + 1;
  tg.chains.assign(std::size_t{1} << tg.chain_bits, nullptr);
  for (auto &t : tg.nodes) link_into_chain(t.get());
}

int TypeBuilder::new_record_index() { return tg.hll_type_index++; }

void TypeBuilder::list_cut(const char *what, std::string_view name, std::size_t count, const char *items,
                           std::size_t written) {
  const std::string quoted = name.empty() ? std::string() : " `" + std::string(name) + "'";
  diag.warning("%s%s has %zu %s, more than an HLL type record can list; the first %zu are written", what,
               quoted.c_str(), count, items, written);
}

// A placeholder for a type index that is known only later: the leaf byte
// and a word; the position of the word is returned for the patch.
std::size_t TypeBuilder::index_leaf_placeholder() {
  tt_byte(0x83);
  std::size_t pos = tables.tt.size();
  tt_word(0);
  return pos;
}

std::size_t TypeBuilder::word_placeholder() {
  std::size_t pos = tables.tt.size();
  tt_word(0);
  return pos;
}

// Positions are offsets into the table, so they hold while other records are appended.
void TypeBuilder::patch(std::size_t pos, int index) { buffer_patch_word(tables.tt, pos, static_cast<std::uint32_t>(index)); }

// Frees the nodes and the string pool with them: type_node and pstr pointers obtained before are
// invalid afterwards.
void TypeBuilder::types_reset() { tg = TypeGraph{}; }

type_node *type_find(type_node *p, const type_node &src) {
  for (; p; p = p->nexthash)
    if (type_equal(*p, src)) return p;
  return nullptr;
}

type_node *TypeBuilder::type_add(const type_node &src) {
  if (src.tag >= ty_max) std::abort();
  const std::uint64_t named_as = src.tag == ty_struc || src.tag == ty_class ? named_as_key(src) : 0;
  const std::uint64_t key = type_key(src, named_as);
  if (!tg.chains.empty()) {
    type_node **head = &tg.chains[chain_of(key)];
    for (type_node **p = head; *p; p = &(*p)->nexthash) {
      tg.steps++;
      type_node *t = *p;
      if (t->hash_key != key || !type_equal(*t, src)) continue;
      // To the front: what is asked for again and again (int, a list of
      // one int) is found at once.  It is the newest of its equals, and
      // stays before them.
      if (p != head) {
        *p = t->nexthash;
        t->nexthash = *head;
        *head = t;
      }
      return t;
    }
  }
  // The node, its lists, and its share of the tables around it (its
  // allocation, its place in the maps it enters, the frame that makes it).
  if (budget)
    take(sizeof(type_node) + 128 + src.list.size() * sizeof(type_node *) + src.fields.size() * sizeof(field) +
         src.values.size() * sizeof(value));
  auto node = std::make_unique<type_node>(src);
  type_node *t = node.get();
  t->hash_key = key;
  t->next = tg.type_head;
  tg.type_head = t;
  tg.nodes.push_back(std::move(node));
  if (tg.nodes.size() > tg.chains.size())
    grow_chains();
  else
    link_into_chain(t);
  if (t->tag == ty_struc) tg.by_name[t->d.struc.name].push_back(t);
  if (t->tag == ty_class) tg.by_name[t->d.class_.name].push_back(t);
  if (t->tag == ty_memfunc) tg.memfunc_by_mangled[t->d.memfunc.mnglname] = t;
  return t;
}

type_node *TypeBuilder::method_args(std::vector<type_node *> args) {
  // A null argument list makes the function record state 0 for its arguments.
  if (args.empty()) return nullptr;
  type_node a;
  a.tag = ty_args;
  a.d.args.of_method = true;
  a.list = std::move(args);
  return type_add(a);
}

// The eight-byte integer becomes a structure of two unsigned longs, lo at offset 0 and hi at 4.
// The lists are added first, as the structure refers to their nodes.
type_node *TypeBuilder::make_long_long() {
  type_node types;
  types.tag = ty_types;
  types.list = {make_prim(HLL_ULONG), make_prim(HLL_ULONG)};
  type_node fields;
  fields.tag = ty_fields;
  fields.fields = {{0, tg.str_pool.addn("lo")}, {4, tg.str_pool.addn("hi")}};
  type_node t;
  t.tag = ty_struc;
  t.d.struc = {type_add(types), type_add(fields), 8, 2, 0, tg.str_pool.addn("_long_long")};
  return type_add(t);
}

type_node *TypeBuilder::make_prim(int code) {
  type_node t;
  t.tag = ty_prim;
  // The code is the index from the start, so make_type returns it at once and no record is
  // written.
  t.index = code;
  return type_add(t);
}

// Whether a type number goes into the dense table.  The table grows with
// the types read, never by the number alone: a large number in a small
// image must not allocate a table for it.
bool TypeBuilder::stype_dense(std::int32_t number) {
  const auto n = static_cast<std::size_t>(number);
  // With 100 nodes the bound is 4296, so number 5000 goes to the far table; with 500 nodes it is
  // 5096 and the number goes to the dense one. Numbers already inside the table stay dense.
  return number <= STYPE_DENSE_LIMIT && (n <= tg.stype_list.size() || n <= 2 * tg.nodes.size() + 4096);
}

type_node *TypeBuilder::stype_add(std::int32_t number, type_node *hll) {
  if (number < 1) error("stype_add: Invalid type index %d", number);
  if (stype_dense(number)) {
    if (tg.stype_list.size() < static_cast<std::size_t>(number)) tg.stype_list.resize(static_cast<std::size_t>(number), nullptr);
    tg.stype_list[static_cast<std::size_t>(number) - 1] = hll;
    // An entry made while the number was still out of dense range is dropped, so that only one
    // definition remains.
    if (!tg.stype_far.empty()) tg.stype_far.erase(number);
  } else {
    tg.stype_far[number] = hll;
  }
  return hll;
}

type_node *TypeBuilder::stype_find(std::int32_t number) {
  if (number < 1) error("stype_find: Invalid type index %d", number);
  // A number can sit in the far table from before the dense one reached it.
  auto i = static_cast<std::size_t>(number) - 1;
  if (i < tg.stype_list.size() && tg.stype_list[i]) return tg.stype_list[i];
  if (tg.stype_far.empty()) return nullptr;
  auto it = tg.stype_far.find(number);
  return it == tg.stype_far.end() ? nullptr : it->second;
}

// Returns the first node that is not a reference, or the last reference reached when a number is
// undefined or leads to itself. Callers must therefore still expect a ty_stabs_ref.
type_node *TypeBuilder::follow_refs(type_node *t) {
  // A chain of references that leads back to itself ends where it closes.
  std::size_t steps = tg.nodes.size() + 1;
  while (t && t->tag == ty_stabs_ref && steps-- > 0) {
    type_node *n = stype_find(t->d.stabs_ref);
    if (n == t) n = xref_namesake(t->d.stabs_ref);
    if (!n || n == t) break;
    t = n;
  }
  return t;
}

namespace {

// The kinds whose size is that of the node below them, or (an array) a
// multiple of it.
bool passes_size_on(const type_node *t) {
  switch (t->tag) {
    case ty_alias:
    case ty_enu:
    case ty_bits:
    case ty_member:
    case ty_baseclass:
    case ty_array: return true;
    default: return false;
  }
}

type_node *size_below(const type_node *t) {
  switch (t->tag) {
    case ty_alias: return t->d.alias;
    case ty_enu: return t->d.enu.type;
    case ty_bits: return t->d.bits.type;  // a bit field: the size of its declared type
    case ty_member: return t->d.member.type;
    case ty_baseclass: return t->d.baseclass.type;
    default: return t->d.array.etype;
  }
}

std::uint32_t size_multiple(const type_node *t) {
  if (t->tag != ty_array) return 1;
  return static_cast<std::uint32_t>(t->d.array.last) - static_cast<std::uint32_t>(t->d.array.first) + 1;
}

}  // namespace

// Each node of the run from tp is walked once: an array of many dimensions
// asks for the size of every dimension, each of them made of the next.
// (They point at older nodes only, so the walk ends.)
SizeRun TypeBuilder::size_run(type_node *tp) {
  std::vector<type_node *> path;
  SizeRun below;
  for (type_node *t = tp;;) {
    if (auto it = tg.size_runs.find(t); it != tg.size_runs.end()) {
      below = it->second;
      break;
    }
    if (!passes_size_on(t)) {
      below = {t, 1};
      break;
    }
    tg.steps++;
    path.push_back(t);
    t = size_below(t);
  }
  // The products are taken modulo 2^32 as a walk of the whole run would.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    below.factor *= size_multiple(*it);
    tg.size_runs.emplace(*it, below);
  }
  return below;
}

std::uint32_t TypeBuilder::type_size(type_node *tp) {
  // Arrays multiply, the transparent kinds pass on (their runs known from
  // the first time); a type that reaches itself through stabs references
  // has no size.
  std::uint32_t factor = 1;
  std::size_t refs = tg.nodes.size() + 2;
  for (;;) {
    if (passes_size_on(tp)) {
      const SizeRun run = size_run(tp);
      factor *= run.factor;
      tp = run.base;
    }
    tg.steps++;
    switch (tp->tag) {
      case ty_stabs_ref: {
        if (refs-- == 0) {
          warning_parse("Cycle detected by type_size.");
          return factor * 4;
        }
        type_node *r = follow_refs(tp);
        if (r->tag == ty_stabs_ref) {
          warning_parse("stabs type %d not defined", r->d.stabs_ref);
          return factor * 4;
        }
        tp = r;
        continue;
      }
      case ty_prim:
        switch (tp->index) {
          case HLL_CHAR:
          case HLL_UCHAR:
          case HLL_BOOL: return factor * 1;
          case HLL_SHORT:
          case HLL_USHORT: return factor * 2;
          case HLL_LONG:
          case HLL_ULONG:
          case HLL_FLOAT: return factor * 4;
          case HLL_DOUBLE:
          case HLL_COMPLEX8: return factor * 8;
          case HLL_LDOUBLE: return factor * 12;
          case HLL_COMPLEX16: return factor * 16;
          case HLL_COMPLEX20: return factor * 24;
          case HLL_COMPLEX24: return factor * 32;
          case HLL_VOID: return 0;
          default:
            if (tp->index >= 0xA0 && tp->index <= 0xBF) return factor * 4;
            error("type_size: Unknown primitive type: %d", tp->index);
        }
      case ty_pointer:
      case ty_ref: return factor * 4;
      case ty_struc:
        // A placeholder's size is that of its definition elsewhere in the
        // module, if there is one.
        if ((tp->d.struc.flags & STRUC_INCOMPLETE) && !complete_placeholder(tp)) {
          const char *p = hll.cursor.ptr;
          warning_parse("size of incomplete structure %s is unknown (off %ld)\n stabs: %s",
                        tp->d.struc.name ? tp->d.struc.name->c_str() : "",
                        hll.cursor.start && p ? static_cast<long>(p - hll.cursor.start) : 0L,
                        hll.cursor.start ? hll.cursor.start : "");
        }
        if (tp->tag == ty_class) return factor * tp->d.class_.size;
        return factor * tp->d.struc.size;
      case ty_class: return factor * tp->d.class_.size;
      case ty_func:
      case ty_args:
      case ty_types:
      case ty_fields:
      case ty_values:
      case ty_memfunc: error("type_size: cannot compute size for tag %d", static_cast<int>(tp->tag));
      default: error("type_size: unknown type: %d", static_cast<int>(tp->tag));
    }
  }
}

void TypeBuilder::struct_to_class(type_node *tp) {
  if (tp->index != -1) {
    diag.warning("Base class cannot be converted from struct");
    return;
  }
  std::size_t n = tp->d.struc.count;
  type_node members;
  members.tag = ty_types;
  if (n != 0) {
    const type_node *fl = tp->d.struc.fields;
    const type_node *ty = tp->d.struc.types;
    if (!fl || fl->tag != ty_fields || fl->fields.size() != n) {
      diag.warning("Invalid struct field list");
      return;
    }
    if (!ty || ty->tag != ty_types || ty->list.size() != n) {
      diag.warning("Invalid struct types list");
      return;
    }
    for (std::size_t i = 0; i < n; i++) {
      type_node m;
      m.tag = ty_member;
      m.d.member = {ty->list[i], fl->fields[i].offset, 2, fl->fields[i].name, nullptr};
      members.list.push_back(type_add(m));
    }
  }
  type_node *list = type_add(members);
  type_node::data d{};
  d.class_ = {list, tp->d.struc.size, tp->d.struc.count, tp->d.struc.name};
  change_in_place(tp, ty_class, d);
}

// Stands in for one call of a recursive make_type. State 0 is a node not yet entered, 1 its first
// step, and higher states say where to go on once the inner type has its index.
struct TypeBuilder::mt_frame {
  explicit mt_frame(type_node *t) : tp(t) {}
  type_node *tp = nullptr;
  int state = 0;
  std::size_t patch = 0, patch2 = 0;
  std::size_t i = 0;
  // The first inner index of an enumeration or array, kept while the second inner type is made.
  int saved = 0;
  std::vector<int> results;
  std::vector<std::size_t> patches;
};

// One step of making f.tp, given the index `ret` of the inner type made
// last.  Sets `done` with the result, or `call` for an inner type to make
// first, or neither to go on with the next state at once.
void TypeBuilder::make_step(mt_frame &f, const mt_frame *parent, int ret, bool &done, int &result,
                            type_node *&call) {
  type_node *tp = f.tp;
  auto &d = tp->d;
  auto finish = [&](int r) {
    done = true;
    result = r;
  };
  switch (tp->tag) {
    case ty_stabs_ref:
      if (f.state == 1) {
        type_node *t = stype_find(d.stabs_ref);
        if (t == tp)
          if (type_node *ns = xref_namesake(d.stabs_ref)) t = ns;
        if (!t) {
          // Later uses of the same reference take the same index quietly.
          warning_parse("Undefined stabs type %d referenced", d.stabs_ref);
          tp->index = HLL_LONG;
          return finish(HLL_LONG);
        }
        f.state = 2;
        call = t;
      } else {
        tp->index = ret;
        finish(ret);
      }
      return;
    case ty_alias:
      if (f.state == 1) {
        f.state = 2;
        call = d.alias;
      } else {
        tp->index = ret;
        finish(ret);
      }
      return;
    case ty_pointer:
      if (f.state == 1) {
        int ti = d.pointer->index;
        if (ti >= 0x80 && ti <= 0x9F) {
          tp->index = ti + HLL_PTR;
          return finish(tp->index);
        }
        tp->index = new_record_index();
        tt_start(0x7A, 1);
        f.patch = index_leaf_placeholder();
        tt_end();
        f.state = 2;
        call = d.pointer;
      } else {
        patch(f.patch, ret);
        finish(tp->index);
      }
      return;
    case ty_ref:
      if (f.state == 1) {
        tp->index = new_record_index();
        tt_start(0x48, 0);
        f.patch = word_placeholder();
        tt_end();
        f.state = 2;
        call = d.ref;
      } else {
        patch(f.patch, ret);
        finish(tp->index);
      }
      return;
    case ty_struc:
      if (f.state == 1) {
        const type_node *fl = d.struc.fields;
        const type_node *ty = d.struc.types;
        std::size_t n = d.struc.count;
        if (!fl || fl->fields.size() < n) n = fl ? fl->fields.size() : 0;
        if (!ty || ty->list.size() < n) n = ty ? ty->list.size() : 0;
        std::uint32_t count = d.struc.count;
        if (count > LIST_MAX) {
          list_cut("structure", sv(d.struc.name), count, "members", std::min(n, LIST_MAX));
          count = static_cast<std::uint32_t>(std::min(n, LIST_MAX));
        }
        n = std::min(n, LIST_MAX);
        tp->index = new_record_index();
        tt_start(0x40, 1);
        tt_dword(d.struc.size);
        tt_word(count);
        f.patch = word_placeholder();
        tt_enc(sv(d.struc.name));
        tt_end();
        type_node members;
        members.tag = ty_types;
        for (std::size_t i = 0; i < n; i++) {
          type_node m;
          m.tag = ty_member;
          m.d.member = {ty->list[i], fl->fields[i].offset, 2, fl->fields[i].name, nullptr};
          members.list.push_back(type_add(m));
        }
        f.state = 2;
        call = type_add(members);
      } else {
        patch(f.patch, ret);
        finish(tp->index);
      }
      return;
    case ty_class:
      if (f.state == 1) {
        // The member list's record lists no more than LIST_MAX.
        std::uint32_t count = d.class_.count;
        const std::size_t listed = d.class_.members ? d.class_.members->list.size() : 0;
        if (count > LIST_MAX || listed > LIST_MAX) {
          list_cut("class", sv(d.class_.name), std::max<std::size_t>(count, listed), "members", std::min(listed, LIST_MAX));
          count = static_cast<std::uint32_t>(std::min<std::size_t>(count, LIST_MAX));
        }
        tp->index = new_record_index();
        tt_start(0x40, 0);
        tt_dword(d.class_.size);
        tt_word(count);
        f.patch = word_placeholder();
        tt_enc(sv(d.class_.name));
        tt_end();
        if (!d.class_.members) return finish(tp->index);
        f.state = 2;
        call = d.class_.members;
      } else {
        patch(f.patch, ret);
        finish(tp->index);
      }
      return;
    case ty_member:
      if (f.state == 1) {
        bool is_static = d.member.flags & MEMBER_STATIC;
        tp->index = new_record_index();
        tt_start(0x46, is_static ? 1 : 0);
        tt_byte(d.member.flags & MEMBER_VIS);
        f.patch = word_placeholder();
        tt_unsigned_span(d.member.offset);
        tt_enc(is_static ? sv(d.member.sname) : std::string_view());
        tt_enc_fit(sv(d.member.name));
        tt_end();
        f.state = 2;
        call = d.member.type;
      } else {
        patch(f.patch, ret);
        finish(tp->index);
      }
      return;
    case ty_memfunc:
      if (f.state == 1) {
        f.state = 2;
        call = d.memfunc.type;
      } else {
        std::uint32_t fl = d.memfunc.flags;
        std::uint32_t qual = (fl & MEMBER_STATIC ? 0x01 : 0) | (fl & MEMBER_CONST ? 0x04 : 0) |
                             (fl & MEMBER_VOLATILE ? 0x08 : 0) | (fl & MEMBER_VIRTUAL ? 0x10 : 0);
        tp->index = new_record_index();
        tt_start(0x45, qual);
        tt_byte(fl & MEMBER_VIS);
        tt_byte(fl & MEMBER_CTOR ? 1 : fl & MEMBER_DTOR ? 2 : 0);
        tt_word(static_cast<std::uint32_t>(ret));
        if (fl & MEMBER_VIRTUAL) tt_unsigned_span(d.memfunc.offset);
        tt_enc(sv(d.memfunc.name));
        tt_end();
        finish(tp->index);
      }
      return;
    case ty_baseclass:
      if (f.state == 1) {
        f.state = 2;
        call = d.baseclass.type;
      } else {
        tp->index = new_record_index();
        tt_start(0x41, d.baseclass.flags & MEMBER_VIRTUAL ? 1 : 0);
        tt_byte(d.baseclass.flags & MEMBER_VIS);
        tt_word(static_cast<std::uint32_t>(ret));
        tt_unsigned_span(d.baseclass.offset);
        tt_end();
        finish(tp->index);
      }
      return;
    case ty_enu:
      if (f.state == 1) {
        f.state = 2;
        call = d.enu.type;
      } else if (f.state == 2) {
        f.saved = ret;
        f.state = 3;
        if (d.enu.values)
          call = d.enu.values;
        else
          ret = -1;  // no list: the empty leaf (handled in state 3 below)
      } else {
        tp->index = new_record_index();
        tt_start(0x7B, 0);
        tt_index(f.saved);
        tt_index(d.enu.values ? ret : -1);
        tt_signed_span(d.enu.first);
        tt_signed_span(d.enu.last);
        tt_name(sv(d.enu.name));
        tt_end();
        finish(tp->index);
      }
      return;
    case ty_values: {
      if (tp->values.empty()) {
        tp->index = -1;
        return finish(-1);
      }
      // As many as the record holds, named after the enumeration they are for.
      std::size_t n = 0;
      for (std::size_t bytes = 2; n < tp->values.size(); n++) {
        const value &v = tp->values[n];
        bytes += name_leaf_size(v.name) + span_size(static_cast<std::uint32_t>(v.index));
        if (bytes > RECORD_MAX) break;
      }
      if (n < tp->values.size())
        list_cut("enumeration", parent && parent->tp->tag == ty_enu ? sv(parent->tp->d.enu.name) : std::string_view(),
                 tp->values.size(), "values", n);
      tp->index = new_record_index();
      tt_start(0x7F, 3);
      for (std::size_t i = 0; i < n; i++) {
        tt_name(sv(tp->values[i].name));
        tt_unsigned_span(static_cast<std::uint32_t>(tp->values[i].index));
      }
      tt_end();
      return finish(tp->index);
    }
    case ty_array:
      if (f.state == 1) {
        f.state = 2;
        call = d.array.itype;
      } else if (f.state == 2) {
        f.saved = ret;
        f.state = 3;
        call = d.array.etype;
      } else {
        std::uint32_t size = type_size(tp);
        tp->index = new_record_index();
        tt_start(0x78, 0);
        tt_dword(size);
        tt_index(f.saved);
        tt_index(ret);
        tt_name("");
        tt_end();
        finish(tp->index);
      }
      return;
    case ty_bits:
      tp->index = new_record_index();
      tt_start(0x5C, 0x0A);
      tt_byte(static_cast<std::uint32_t>(d.bits.start));
      tt_unsigned_span(static_cast<std::uint32_t>(d.bits.count));
      tt_end();
      return finish(tp->index);
    case ty_func:
      switch (f.state) {
        case 1: {
          // The argument list's record lists no more than ARGS_MAX.
          auto count = static_cast<std::uint32_t>(d.func.arg_count);
          const std::size_t listed = d.func.args ? d.func.args->list.size() : 0;
          if (count > ARGS_MAX || listed > ARGS_MAX) {
            const bool method = parent && parent->tp->tag == ty_memfunc;
            const std::string_view name = method ? sv(parent->tp->d.memfunc.name) : mt_context_;
            list_cut(name.empty() ? "function type" : "function type of", name, std::max<std::size_t>(count, listed),
                     "arguments", std::min(listed, ARGS_MAX));
            count = static_cast<std::uint32_t>(std::min<std::size_t>(count, ARGS_MAX));
          }
          tp->index = new_record_index();
          tt_start(0x54, 5);
          tt_word(count);
          tt_word(count);
          f.patch = index_leaf_placeholder();
          f.patch2 = index_leaf_placeholder();
          tt_end();
          f.state = 3;
          if (d.func.domain) call = d.func.domain;  // made for its records; its index is not used
          return;
        }
        case 3:
          f.state = 4;
          call = d.func.ret;
          return;
        case 4:
          patch(f.patch, ret);
          if (!d.func.args) {
            patch(f.patch2, 0);
            return finish(tp->index);
          }
          f.state = 5;
          call = d.func.args;
          return;
        default:
          patch(f.patch2, ret);
          return finish(tp->index);
      }
    case ty_args: {
      const std::size_t n = std::min(tp->list.size(), ARGS_MAX);  // (the function type said how many)
      if (tp->d.args.of_method && !tp->list.empty()) {
        if (f.state == 1) {
          tp->index = new_record_index();
          tt_start(0x7F, 4);
          for (std::size_t i = 0; i < n; i++) {
            tt_byte(1);
            f.patches.push_back(index_leaf_placeholder());
          }
          tt_end();
          f.state = 2;
        } else {
          patch(f.patches[f.i], ret);
          f.i++;
        }
        if (f.i < n) {
          call = tp->list[f.i];
          return;
        }
        return finish(tp->index);
      }
      if (f.state == 1) {
        if (tp->list.empty()) {
          tp->index = 0;
          return finish(0);
        }
        f.state = 2;
      } else if (f.state == 3) {
        f.results.push_back(ret);
        f.i++;
        f.state = 2;
      }
      if (f.i < n) {
        f.state = 3;
        call = tp->list[f.i];
        return;
      }
      tp->index = new_record_index();
      tt_start(0x7F, 4);
      for (int r : f.results) {
        tt_byte(1);
        tt_index(r);
      }
      tt_end();
      return finish(tp->index);
    }
    case ty_types: {
      // (The structure or class it lists the members of said how many.)
      const std::size_t n = std::min(tp->list.size(), LIST_MAX);
      if (f.state == 1) {
        if (tp->list.empty()) {
          tp->index = 0;
          return finish(0);
        }
        tp->index = new_record_index();
        tt_start(0x7F, 1);
        for (std::size_t i = 0; i < n; i++) f.patches.push_back(index_leaf_placeholder());
        tt_end();
        f.state = 2;
      } else {
        patch(f.patches[f.i], ret);
        f.i++;
      }
      if (f.i < n) {
        call = tp->list[f.i];
        return;
      }
      return finish(tp->index);
    }
    case ty_fields: {
      if (tp->fields.empty()) {
        tp->index = 0;
        return finish(0);
      }
      std::size_t n = 0;
      for (std::size_t bytes = 2; n < tp->fields.size(); n++) {
        bytes += name_leaf_size(tp->fields[n].name) + span_size(tp->fields[n].offset);
        if (bytes > RECORD_MAX) break;
      }
      if (n < tp->fields.size()) list_cut("field list", {}, tp->fields.size(), "fields", n);
      tp->index = new_record_index();
      tt_start(0x7F, 2);
      for (std::size_t i = 0; i < n; i++) {
        tt_name(sv(tp->fields[i].name));
        tt_unsigned_span(tp->fields[i].offset);
      }
      tt_end();
      return finish(tp->index);
    }
    default: error("make_type: unknown tag %d", static_cast<int>(tp->tag));
  }
}

int TypeBuilder::make_type(type_node *root, std::string_view context) {
  mt_context_ = context;
  // The graph can be deep (types that reach each other through pointers
  // and members), so the walk keeps its own stack instead of recursing.
  if (root->index >= 0) return root->index;
  if (tg.indexes_used_up) return HLL_VOID;
  // What this call makes, to be taken back if its records pass the last
  // 16-bit index.
  const std::size_t tt_before = tables.tt.size(), boundaries_before = tables.tt_boundary.size();
  const int index_before = tg.hll_type_index;
  std::vector<type_node *> &entered = tg.entered;
  entered.clear();
  std::vector<mt_frame> stack;
  stack.emplace_back(root);
  int ret = 0;
  while (!stack.empty()) {
    mt_frame &f = stack.back();
    type_node *tp = f.tp;
    bool done = false;
    int result = 0;
    type_node *call = nullptr;
    if (f.state == 0) {
      type_node *target = tp->tag == ty_stabs_ref && tp->index <= -2 ? follow_refs(tp) : nullptr;
      if (target && target->index >= 0) {
        // A reference met again while it is being made, as a class's own
        // number in the types of its methods: its class has its index.
        done = true;
        result = target->index;
      } else if (tp->index <= -2 && !(tp->tag == ty_alias && tp->index == -2)) {
        warning_parse("Cycle detected by make_type.");
        done = true;
      } else if (tp->index >= 0) {
        done = true;
        result = tp->index;
      } else {
        tp->index -= 1;
        f.state = 1;
        entered.push_back(tp);
      }
    }
    if (!done) make_step(f, stack.size() > 1 ? &stack[stack.size() - 2] : nullptr, ret, done, result, call);
    if (done) {
      stack.pop_back();
      ret = result;
    } else if (call) {
      stack.emplace_back(call);
    }
  }
  if (tg.hll_type_index > 0x10000) {
    // Past the last index: the type is void, and so is every type not made
    // yet, rather than records whose members, method types or lists have
    // indexes that wrap round to other types.
    for (type_node *t : entered) t->index = -1;
    tables.tt.resize(tt_before);
    tables.tt_boundary.resize(boundaries_before);
    tg.hll_type_index = index_before;
    tg.indexes_used_up = true;
    diag.warning("More than %d HLL types, the most that 16-bit type indexes can number; the types past them are "
                 "void",
                 0xFFFF - 0x200 + 1);
    return HLL_VOID;
  }
  return ret;
}

void TypeBuilder::type_tag(std::uint32_t type, int index, pstr name) {
  if (!name) return;
  // Names over 250 bytes change the record to 0x19, whose name has an encoded length; a type
  // without a name gets no record.
  if (type == 0x19 || name->size() > 250) {
    sst_start(0x19);
    buffer_word(tables.sst, static_cast<std::uint32_t>(index));
    sst_enc_name(*name);
  } else {
    sst_start(type);
    buffer_word(tables.sst, static_cast<std::uint32_t>(index));
    buffer_nstr(tables.sst, *name);
  }
  sst_end();
}

}  // namespace tarvok
