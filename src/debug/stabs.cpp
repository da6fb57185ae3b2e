#include "debug/stabs.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "debug/hll.h"
#include "debug/stabdefs.h"
#include "support/diag.h"

namespace tarvok {

const char *&StabsParser::cur() { return hll.cursor.ptr; }

long StabsParser::offset_of(const char *p) { return hll.cursor.start && p ? static_cast<long>(p - hll.cursor.start) : 0; }

// Parser diagnostics, silent once the parser has given up on a string.
__attribute__((format(printf, 2, 3))) void StabsParser::pwarn(const char *fmt, ...) {
  if (ps.give_up) return;
  va_list ap;
  va_start(ap, fmt);
  diag.vwarning(fmt, ap);
  va_end(ap);
}

__attribute__((format(printf, 2, 3))) void StabsParser::pwarn_parse(const char *fmt, ...) {
  if (ps.give_up) return;
  va_list ap;
  va_start(ap, fmt);
  vwarning_parse(fmt, ap);
  va_end(ap);
}

pstr StabsParser::pool(const char *s, const char *end) { return tg.str_pool.addn(std::string_view(s, static_cast<std::size_t>(end - s))); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

type_node *StabsParser::syntax_error() {
  const char *p = cur();
  pwarn_parse("syntax error in stabs: %c (off %ld)\n stabs: %s", *p, offset_of(p), hll.cursor.start);
  return make_prim(HLL_LONG);
}

struct StabsParser::tmp_field {
  type_node *type = nullptr;
  std::uint32_t offset = 0;
  pstr name = nullptr;
  pstr sname = nullptr;
  pstr mnglname = nullptr;
  std::uint32_t flags = 0;
};

type_node *StabsParser::make_list(type_kind tag, const std::vector<type_node *> &list) {
  type_node t;
  t.tag = tag;
  t.list = list;
  return type_add(t);
}

// The newest incomplete placeholder of that name, or none.
type_node *StabsParser::newest_placeholder(pstr name) {
  auto it = tg.by_name.find(name);
  if (it == tg.by_name.end()) return nullptr;
  for (auto n = it->second.rbegin(); n != it->second.rend(); ++n)
    if ((*n)->tag == ty_struc && ((*n)->d.struc.flags & STRUC_INCOMPLETE)) return *n;
  return nullptr;
}

// The newest complete structure or class of that name, or none.
type_node *StabsParser::newest_complete(pstr name) {
  auto it = tg.by_name.find(name);
  if (it == tg.by_name.end()) return nullptr;
  for (auto n = it->second.rbegin(); n != it->second.rend(); ++n) {
    if ((*n)->tag == ty_class) return *n;
    if ((*n)->tag == ty_struc && !((*n)->d.struc.flags & STRUC_INCOMPLETE)) return *n;
  }
  return nullptr;
}

// Whether the size of t waits for a definition: t is (an array of) a
// number defined only through a cross reference that found a namesake
// (whose size need not be that of the number's class), or, with
// `undefined_too`, a number not defined yet.
bool StabsParser::size_not_known_yet(type_node *t, bool undefined_too) {
  for (std::size_t steps = tg.nodes.size() + 1; steps-- > 0;) {
    if (t->tag == ty_stabs_ref) {
      type_node *n = stype_find(t->d.stabs_ref);
      if (!n) return undefined_too;
      if (n == t) return undefined_too || xref_namesake(t->d.stabs_ref) != nullptr;
      t = n;
    } else if (t->tag == ty_array) {
      t = t->d.array.etype;
    } else if (t->tag == ty_alias) {
      t = t->d.alias;
    } else {
      return false;
    }
  }
  return false;
}

namespace {

bool is_ctor_dtor(const std::vector<pstr> &names, pstr name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The type nodes are built outside the functions that recurse: nested
// types go one call chain deep per level, and the frames on that chain
// must stay small for the nesting limit to fit any stack.
[[gnu::noinline]] type_node *StabsParser::bits_type(type_node *mt, std::int32_t bitoff, std::int32_t width) {
  type_node b;
  b.tag = ty_bits;
  b.d.bits = {mt, bitoff & 7, width};
  return type_add(b);
}


type_node *StabsParser::parse_struct(std::string_view type_name) {
  const char *&p = cur();
  type_node *number_placeholder = ps.number_placeholder;
  ps.number_placeholder = nullptr;
  std::int32_t size;
  if (!parse_number(size)) return syntax_error();
  bool is_class = false;
  std::vector<tmp_field> fl;

  if (*p == '!') {
    p++;
    is_class = true;
    std::int32_t n;
    if (!parse_number(n)) return syntax_error();
    if (!parse_char(',')) return syntax_error();
    for (std::int32_t i = 0; i < n; i++) {
      tmp_field f;
      f.flags = MEMBER_BASE;
      char c = *p;
      if (c == '0') {
        p++;
      } else if (c == '1') {
        f.flags |= MEMBER_VIRTUAL;
        p++;
      } else {
        pwarn("Invalid base class visibility: %c", c);
        if (c) p++;
      }
      f.flags |= parse_visibility();
      std::int32_t bitoff;
      if (!parse_number(bitoff)) return syntax_error();
      if (!parse_char(',')) return syntax_error();
      f.offset = static_cast<std::uint32_t>(bitoff >> 3);
      // A base class named through a type number stays a reference to
      // that number: its definition may come later (see define_xref).
      type_node *bt = parse_type({});
      type_node *base = follow_refs(bt);
      if (base->tag == ty_struc) {
        if (!(base->d.struc.flags & STRUC_INCOMPLETE)) struct_to_class(base);
      } else if (base->tag != ty_class && !(base->tag == ty_stabs_ref && !ps.resolving.empty())) {
        // (a structure read out of turn can name a base that the table
        // defines only after it)
        pwarn("Invalid base class type");
      }
      f.type = bt;
      if (!parse_char(';')) return syntax_error();
      fl.push_back(f);
    }
  }

  while (*p != ';') {
    const char *colon = nextcolon(p);
    if (!colon) {
      pwarn("Invalid structure type: missing colon");
      return syntax_error();
    }
    tmp_field f;
    f.flags = 2;
    f.name = pool(p, colon);
    p = colon + 1;
    if (*p == ':') {
      // The methods of that name, one entry per overload.
      is_class = true;
      p++;
      for (;;) {
        type_node *mt = parse_type({});
        if (mt->tag != ty_func) {
          pwarn_parse("Invalid member function type");
          return syntax_error();
        }
        f.offset = 0;
        if (*p != ':') {
          pwarn_parse("Arguments for member function missing");
          return syntax_error();
        }
        p++;
        const char *m0 = p;
        if (!parse_mangled_args()) return syntax_error();
        f.mnglname = pool(m0, p - 1);
        f.flags = parse_visibility() | MEMBER_FUNCTION;
        switch (*p) {
          case 'A': p++; break;
          case 'B': f.flags |= MEMBER_CONST; p++; break;
          case 'C': f.flags |= MEMBER_VOLATILE; p++; break;
          case 'D': f.flags |= MEMBER_CONST | MEMBER_VOLATILE; p++; break;
          default:
            pwarn_parse("Unknown member function qualifier: %c", *p);
            if (*p) p++;
        }
        switch (*p) {
          case '.': p++; break;
          case '*': {
            f.flags |= MEMBER_VIRTUAL;
            p++;
            std::int32_t vi;
            bool ok = parse_number(vi) && parse_char(';');
            if (ok) {
              f.offset = static_cast<std::uint32_t>(vi);
              parse_type({});  // the class that introduced the method
              ok = parse_char(';');
            }
            if (!ok) {
              pwarn("Invalid data for virtual member function");
              return syntax_error();
            }
            break;
          }
          case '?': f.flags |= MEMBER_STATIC; p++; break;
          default:
            pwarn_parse("Unknown member function qualifier: %c", *p);
            if (*p) p++;
        }
        if (!(f.flags & MEMBER_STATIC)) {
          if (is_ctor_dtor(ps.ctor_names, f.name)) f.flags |= MEMBER_CTOR;
          if (is_ctor_dtor(ps.dtor_names, f.name)) f.flags |= MEMBER_DTOR;
        }
        f.type = mt;
        fl.push_back(f);
        if (*p == ';') {
          p++;
          break;
        }
        pstr name = f.name;
        f = tmp_field{};
        f.flags = 0x0A;
        f.name = name;
      }
    } else {
      if (*p == '/') {
        is_class = true;
        p++;
        f.flags = parse_visibility();
      }
      type_node *mt = parse_type({});
      if (*p == ':') {
        p++;
        f.flags |= MEMBER_STATIC;
        const char *semi = std::strchr(p, ';');
        if (!semi) {
          pwarn("Invalid static member: missing semicolon");
          return syntax_error();
        }
        f.sname = pool(p, semi);
        p = semi + 1;
        f.offset = 0;
      } else {
        if (!parse_char(',')) return syntax_error();
        std::int32_t bitoff;
        if (!parse_number(bitoff)) return syntax_error();
        std::int32_t width = 0;
        if (*p == ',') {
          p++;
          if (!parse_number(width)) return syntax_error();
        }
        if (!parse_char(';')) return syntax_error();
        // A structure read out of turn can use numbers that the table
        // defines only after it, and a cross reference can give a number
        // that the table defines later: a member of such a type (or an
        // array of them) has no size to compare yet, and on whole bytes
        // it is taken as no bit field.
        const bool undefined =
            (!ps.resolving.empty() || !ps.xref_numbers.empty()) && size_not_known_yet(mt, !ps.resolving.empty());
        if ((bitoff & 7) != 0 || (undefined ? width <= 0 || (width & 7) != 0
                                            : std::int64_t{width} != 8 * std::int64_t{type_size(mt)}))
          mt = bits_type(mt, bitoff, width);
        f.offset = static_cast<std::uint32_t>(bitoff >> 3);
      }
      f.type = mt;
      fl.push_back(f);
    }
  }
  p++;  // the ';' that ends the members
  if (*p == '~') {
    p++;
    if (!parse_char('%')) return syntax_error();
    parse_type({});  // the class that holds the virtual table pointer
    if (!parse_char(';')) return syntax_error();
  }
  return finish_struct(type_name, size, is_class, fl, number_placeholder);
}

type_node *StabsParser::finish_struct(std::string_view type_name, std::int32_t size, bool is_class,
                         const std::vector<tmp_field> &fl, type_node *number_placeholder) {
  pstr name = add_struct_name(type_name);
  type_node t;
  if (is_class) {
    std::vector<type_node *> members;
    for (const tmp_field &f : fl) {
      type_node m;
      if (f.flags & MEMBER_FUNCTION) {
        type_node *ft = follow_refs(f.type);
        if (ft->tag != ty_func && ft->tag != ty_stabs_ref)
          error("Invalid type for member function %s", f.name ? f.name->c_str() : "");
        m.tag = ty_memfunc;
        m.d.memfunc = {f.type, f.offset, f.flags, f.name, f.mnglname};
      } else if (f.flags & MEMBER_BASE) {
        m.tag = ty_baseclass;
        m.d.baseclass = {f.type, f.offset, f.flags};
      } else {
        m.tag = ty_member;
        m.d.member = {f.type, f.offset, f.flags, f.name, f.sname};
      }
      members.push_back(type_add(m));
    }
    t.tag = ty_class;
    t.d.class_ = {make_list(ty_types, members), static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(fl.size()),
                  name};
  } else {
    std::vector<type_node *> types;
    type_node fields;
    fields.tag = ty_fields;
    for (const tmp_field &f : fl) {
      types.push_back(f.type);
      fields.fields.push_back({f.offset, f.name});
    }
    t.tag = ty_struc;
    t.d.struc = {make_list(ty_types, types), type_add(fields), static_cast<std::uint32_t>(size),
                 static_cast<std::uint32_t>(fl.size()), 0, name};
  }
  // A forward reference to this name made a placeholder: it becomes this
  // type in place, so that earlier pointers to it see the definition.
  // The placeholder of the type number comes first.
  if (number_placeholder && (number_placeholder->tag != ty_struc ||
                             !(number_placeholder->d.struc.flags & STRUC_INCOMPLETE)))
    number_placeholder = nullptr;
  if (type_node *ph = number_placeholder ? number_placeholder : newest_placeholder(name)) {
    if (ph->index != -1) pwarn("This cannot happen, case 1");
    change_in_place(ph, t.tag, t.d);
    return ph;
  }
  return type_add(t);
}

[[gnu::noinline]] type_node *StabsParser::parse_enum(std::string_view type_name, std::int32_t bits) {
  const char *&p = cur();
  type_node vals;
  vals.tag = ty_values;
  std::int32_t first = 0, last = 0;
  while (*p != ';') {
    const char *colon = nextcolon(p);
    if (!colon) {
      pwarn("Invalid enum type: missing colon");
      return syntax_error();
    }
    pstr name = pool(p, colon);
    p = colon + 1;
    std::int32_t v;
    if (!parse_number(v)) return syntax_error();
    if (!parse_char(',')) return syntax_error();
    if (vals.values.empty()) {
      first = last = v;
    } else {
      first = std::min(first, v);
      last = std::max(last, v);
    }
    vals.values.push_back({v, name});
  }
  p++;
  // One of one or two bytes is stored as a type of that size, signed when a
  // value needs it (stabs say no more); any other as the 32-bit integer.
  int base = HLL_LONG;
  if (bits == 8) base = first < 0 ? HLL_CHAR : HLL_UCHAR;
  if (bits == 16) base = first < 0 ? HLL_SHORT : HLL_USHORT;
  type_node t;
  t.tag = ty_enu;
  t.d.enu = {make_prim(base), type_add(vals), first, last, add_struct_name(type_name)};
  return type_add(t);
}

[[gnu::noinline]] type_node *StabsParser::parse_range(std::string_view type_name) {
  std::int32_t dummy;
  if (!parse_number(dummy)) return syntax_error();
  if (!parse_char(';')) return syntax_error();
  std::int64_t lo, hi;
  if (!parse_long_long(lo)) return syntax_error();
  if (!parse_char(';')) return syntax_error();
  if (!parse_long_long(hi)) return syntax_error();
  if (!parse_char(';')) return syntax_error();
  struct bound {
    std::int64_t lo, hi;
    int code;
  };
  static constexpr bound table[] = {
      {-128, 127, HLL_CHAR},   {-32768, 32767, HLL_SHORT}, {INT32_MIN, INT32_MAX, HLL_LONG},
      {0, 127, HLL_UCHAR},     {0, 255, HLL_UCHAR},        {0, 65535, HLL_USHORT},
      {0, 4294967295, HLL_ULONG},
  };
  for (const bound &b : table)
    if (lo == b.lo && hi == b.hi) return make_prim(b.code);
  if (lo == 0 && hi == -1) {
    if (type_name == "long long unsigned int" || type_name == "long long int") return make_long_long();
    return make_prim(HLL_ULONG);
  }
  if (lo == INT64_MIN && hi == INT64_MAX) return make_long_long();
  if (hi == 0) {
    if (lo == 4) return make_prim(HLL_FLOAT);
    if (lo == 8) return make_prim(HLL_DOUBLE);
    if (lo == 12) return make_prim(HLL_LDOUBLE);
  }
  pwarn_parse("Unknown range type: %lld..%lld", static_cast<long long>(lo), static_cast<long long>(hi));
  return syntax_error();
}

[[gnu::noinline]] type_node *StabsParser::array_type(type_node *itype, type_node *etype, std::int32_t lo, std::int32_t hi) {
  type_node t;
  if (lo == 0 && hi == 0) {
    t.tag = ty_pointer;
    t.d.pointer = etype;
  } else {
    t.tag = ty_array;
    t.d.array = {itype, etype, lo, hi};
  }
  return type_add(t);
}

[[gnu::noinline]] type_node *StabsParser::function_type(type_node *ret, type_node *domain, std::int32_t arg_count,
                                           type_node *args) {
  type_node t;
  t.tag = ty_func;
  t.d.func = {ret, args, domain, arg_count};
  return type_add(t);
}

type_node *StabsParser::parse_array() {
  const char *&p = cur();
  if (!parse_char('r')) return syntax_error();
  type_node *itype;
  if (p[0] == '0' && p[1] == ';') {
    itype = make_prim(HLL_LONG);
    p++;
  } else {
    itype = parse_type({});
  }
  std::int32_t lo, hi;
  if (!parse_char(';')) return syntax_error();
  if (!parse_number(lo)) return syntax_error();
  if (!parse_char(';')) return syntax_error();
  if (!parse_number(hi)) return syntax_error();
  if (!parse_char(';')) return syntax_error();
  type_node *etype = parse_type({});
  return array_type(itype, etype, lo, hi);
}

type_node *StabsParser::parse_method() {
  const char *&p = cur();
  // A list of its own keeps the caller's parameter list intact.
  std::vector<type_node *> args;
  if (*p == '#') {
    p++;
    type_node *ret = parse_type({});
    if (!parse_char(';')) return syntax_error();
    pwarn_parse("We don't understand '##' methods.");
    return function_type(ret, nullptr, 0);
  }
  type_node *domain = parse_type({});
  if (!parse_char(',')) return syntax_error();
  type_node *ret = parse_type({});
  while (*p != ';') {
    if (!parse_char(',')) return syntax_error();
    args.push_back(parse_type({}));
  }
  p++;
  // The arguments as declared, after the this pointer of an ordinary
  // method; gcc ends the list with void unless the method takes '...'.
  if (!args.empty()) {
    type_node *last = follow_refs(args.back());
    if (last->tag == ty_prim && last->index == HLL_VOID) args.pop_back();
  }
  if (type_node *list = method_args(std::move(args)))
    return function_type(ret, domain, static_cast<std::int32_t>(list->list.size()), list);
  return function_type(ret, domain, 0);
}

[[gnu::noinline]] type_node *StabsParser::parse_xref() {
  const char *&p = cur();
  char kind = *p;
  if (kind) p++;
  const char *colon = nextcolon2(p, 'x');
  if (!colon) {
    pwarn("Invalid forward reference: missing colon");
    return syntax_error();
  }
  pstr name = pool(p, colon);
  p = colon + 1;
  switch (kind) {
    case 's':
    case 'u': {
      if (type_node *t = newest_complete(name)) return t;
      type_node types;
      types.tag = ty_types;
      types.list.push_back(make_prim(HLL_CHAR));
      type_node fields;
      fields.tag = ty_fields;
      fields.fields.push_back({0, tg.str_pool.addn("This_Is_an_Incomplete_Structure_SORRY")});
      type_node t;
      t.tag = ty_struc;
      t.d.struc = {type_add(types), type_add(fields), 1, 1, STRUC_INCOMPLETE, name};
      return type_add(t);
    }
    case 'e': return make_prim(HLL_LONG);
    default:
      pwarn("Unknown forward reference: %c", kind);
      return syntax_error();
  }
}

[[gnu::noinline]] type_node *StabsParser::bool_type() {
  type_node vals;
  vals.tag = ty_values;
  vals.values = {{0, tg.str_pool.addn("false")}, {1, tg.str_pool.addn("true")}};
  type_node t;
  t.tag = ty_enu;
  t.d.enu = {make_prim(HLL_CHAR), type_add(vals), 0, 1, add_struct_name({})};
  if (!parse_char(';')) return syntax_error();
  return type_add(t);
}

type_node *StabsParser::parse_extension(std::string_view type_name) {
  const char *&p = cur();
  if (*p == 's') {
    p++;
    std::int32_t bits;
    if (!parse_number(bits)) return syntax_error();
    if (!parse_char(';')) return syntax_error();
    if (*p == 'r') return parse_type(type_name);
    // g++ gives an enumeration whose underlying type is not int its size
    // this way (enum class E : std::uint8_t is "@s8;e...").
    if (*p == 'e') {
      p++;
      return parse_enum(type_name, bits);
    }
    std::int32_t code;
    if (!parse_number(code)) return syntax_error();
    if (bits == 8 && code == -16) return bool_type();
    pwarn("Unknown GNU extension type code: %ld, %ld bits", static_cast<long>(code), static_cast<long>(bits));
    return syntax_error();
  }
  if (is_digit(*p) || *p == '(') {
    std::int32_t a, b;
    if (!parse_number(a) || !parse_char(',') || !parse_number(b)) {
      pwarn_parse("Invalid BASE_OFFSET GNU extension format!");
      return syntax_error();
    }
    return make_prim(HLL_LONG);
  }
  pwarn("Unknown GNU extension type: @%c", *p);
  return syntax_error();
}

[[gnu::noinline]] type_node *StabsParser::stabs_ref_type(std::int32_t n) {
  type_node t;
  t.tag = ty_stabs_ref;
  t.d.stabs_ref = n;
  return type_add(t);
}

[[gnu::noinline]] type_node *StabsParser::wrapped_type(char c, type_node *inner) {
  type_node t;
  if (c == '*') {
    t.tag = ty_pointer;
    t.d.pointer = inner;
  } else if (c == '&') {
    t.tag = ty_ref;
    t.d.ref = inner;
  } else {
    t.tag = ty_alias;
    t.d.alias = inner;
  }
  return type_add(t);
}

[[gnu::noinline]] type_node *StabsParser::parse_complex() {
  std::int32_t kind, bytes, code;
  if (!parse_number(kind) || !parse_char(';')) return syntax_error();
  if (!parse_number(bytes) || !parse_char(';')) return syntax_error();
  if (!parse_number(code) || !parse_char(';')) return syntax_error();
  if (code == 0) {
    if (bytes == 8) return make_prim(HLL_COMPLEX8);
    if (bytes == 16) return make_prim(HLL_COMPLEX16);
    if (bytes == 20) return make_prim(HLL_COMPLEX20);
    if (bytes == 24) return make_prim(HLL_COMPLEX24);
  }
  pwarn_parse("Unknown complex type: %ld/%ld", static_cast<long>(bytes), static_cast<long>(code));
  return syntax_error();
}

namespace {

bool is_complete(const type_node *t) {
  return t->tag == ty_class || (t->tag == ty_struc && !(t->d.struc.flags & STRUC_INCOMPLETE));
}

}  // namespace

// A cross reference "n=xs name:".  g++ writes one where the class of
// number n has not been defined yet; the definition of n follows later.
// Until then, n stands for what the name finds: a placeholder, which
// that definition completes whatever its name (see define_struct), or a
// complete structure of the same name, as a template instance is named
// like all the others.  Such a structure need not be the class of n:
// the table then holds a reference to n itself, so that the types made
// through n mean the definition of n once there is one, and that
// structure (xref_namesake) otherwise.
type_node *StabsParser::define_xref(std::int32_t n, std::string_view type_name) {
  type_node *prev = stype_find(n);
  type_node *t = parse_type(type_name);
  // Read again (the second pass): the number keeps what it stands for.
  if (prev) return prev;
  if (is_complete(t)) {
    ps.xref_numbers[n] = t;
    return stype_add(n, stabs_ref_type(n));
  }
  ps.xref_numbers[n] = nullptr;
  return stype_add(n, t);
}

// The structure or class that number n is defined as, after a cross
// reference made n stand for something else: a placeholder becomes the
// definition in place (g++ names a nested class "Outer::Inner" where it
// defines it and "Inner" where it refers to it, so the names need not
// match); inside the definition, n is the class being defined.
type_node *StabsParser::define_struct(std::int32_t n, std::string_view type_name) {
  if (ps.xref_numbers.empty() || !ps.xref_numbers.erase(n)) return parse_type(type_name);
  type_node *prev = stype_find(n);
  if (prev && prev->tag == ty_struc && (prev->d.struc.flags & STRUC_INCOMPLETE))
    ps.number_placeholder = prev;
  else
    stype_add(n, nullptr);
  type_node *t = parse_type(type_name);
  ps.number_placeholder = nullptr;
  return t;
}

// Number n defined as a structure or a cross reference.
[[gnu::noinline]] type_node *StabsParser::define_aggregate(std::int32_t n, std::string_view type_name) {
  if (*cur() == 'x') return define_xref(n, type_name);
  return stype_add(n, define_struct(n, type_name));
}

type_node *StabsParser::parse_numbered(std::string_view type_name) {
  const char *&p = cur();
  std::int32_t n;
  if (!parse_number(n)) return syntax_error();
  if (p[0] == '=' && (is_digit(p[1]) || p[1] == '(')) {
    // "N=N" is void; anything else is read as a definition of N.
    const char *eq = p;
    p++;
    std::int32_t m;
    if (parse_number(m) && m == n) return stype_add(n, make_prim(HLL_VOID));
    p = eq;
  }
  if (*p == '=') {
    p++;
    if (*p == 's' || *p == 'u' || *p == 'x') return define_aggregate(n, type_name);
    return stype_add(n, parse_type(type_name));
  }
  if (type_node *t = stype_find(n)) return t;
  return stabs_ref_type(n);
}

type_node *StabsParser::parse_type_at(std::string_view type_name) {
  const char *&p = cur();
  char c = *p;
  if (is_digit(c) || c == '(') return parse_numbered(type_name);
  switch (c) {
    case '*':
    case '&':
    case 'k':
    case 'B': {
      p++;
      type_node *inner = parse_type({});
      return wrapped_type(c, inner);
    }
    case 'f': {
      p++;
      type_node *ret = parse_type({});
      return function_type(ret, nullptr, 0);
    }
    case '#': p++; return parse_method();
    case 'r': p++; return parse_range(type_name);
    case 'R': p++; return parse_complex();
    case 'a': p++; return parse_array();
    case 'e': p++; return parse_enum(type_name);
    case 's':
    case 'u': p++; return parse_struct(type_name);
    case 'x': p++; return parse_xref();
    case '@': p++; return parse_extension(type_name);
    default:
      pwarn_parse("Unknown type: %c", c);
      return syntax_error();
  }
}

void StabsParser::build_definition_index() {
  if (defs.built) return;
  defs.built = true;
  const StabTable &st = stabs;
  for (std::uint32_t i = 0; i < st.sym_count; i++) {
    switch (st.n_type(i)) {
      case N_GSYM:
      case N_FUN:
      case N_STSYM:
      case N_LCSYM:
      case N_RSYM:
      case N_LSYM:
      case N_PSYM: break;
      default: continue;
    }
    std::string_view s = st.name(i);
    const char *colon = std::strchr(s.data(), ':');
    if (!colon) continue;
    defs.by_name[std::string_view(s.data(), static_cast<std::size_t>(colon - s.data()))].push_back(i);
    // g++ names a nested class "Outer::Inner" and refers to it as "Inner".
    if (colon[1] == ':') {
      const char *end = nextcolon(s.data());
      const char *inner = nullptr;
      int depth = 0;
      for (const char *q = s.data(); end && q + 1 < end; q++) {
        if (*q == '<') depth++;
        if (*q == '>') depth--;
        if (depth == 0 && q[0] == ':' && q[1] == ':') inner = q + 2;
      }
      if (inner && inner < end)
        defs.by_name[std::string_view(inner, static_cast<std::size_t>(end - inner))].push_back(i);
    }
  }
}

void StabsParser::parser_reset() {
  ps = ParseState{};
  defs = DefinitionIndex{};
  for (const char *n : {"__comp_ctor", "__base_ctor", "__ct_comp", "__ct_base", "__ct_comp ", "__ct_base "})
    ps.ctor_names.push_back(tg.str_pool.addn(n));
  for (const char *n : {"__comp_dtor", "__base_dtor", "__dt_comp", "__dt_base", "__dt_del", "__dt_comp ",
                        "__dt_base ", "__dt_del "})
    ps.dtor_names.push_back(tg.str_pool.addn(n));
}

void StabsParser::parse_begin(const char *start, const std::int64_t *pindex) {
  hll.cursor.start = start;
  hll.cursor.ptr = start;
  hll.cursor.pindex = pindex;
  ps.depth = ps.depth_base;
  ps.give_up = false;
}

void StabsParser::parse_end() {
  hll.cursor.start = nullptr;
  hll.cursor.ptr = nullptr;
  hll.cursor.pindex = nullptr;
  ps.give_up = false;
}

type_node *StabsParser::parse_type(std::string_view type_name) {
  if (ps.give_up) return make_prim(HLL_LONG);
  if (ps.depth >= MAX_TYPE_NESTING) {
    pwarn_parse("stabs type nested too deeply (more than %d levels)", MAX_TYPE_NESTING);
    // Nothing more of this string is read: every level returns at its end.
    ps.give_up = true;
    hll.cursor.ptr += std::strlen(hll.cursor.ptr);
    return make_prim(HLL_LONG);
  }
  ps.depth++;
  type_node *t = parse_type_at(type_name);
  ps.depth--;
  return t;
}

type_node *StabsParser::parse_complete_type(std::string_view type_name) {
  type_node *t = parse_type(type_name);
  const char *p = cur();
  if (*p != 0)
    pwarn_parse("unexpected character at end of stabs type: %c (off %ld)\n stabs: %s", *p, offset_of(p),
                hll.cursor.start);
  return t;
}

int StabsParser::hll_type() { return make_type(parse_complete_type({})); }

int StabsParser::parse_long_long(std::int64_t &number) {
  // A local cursor: the shared one would be stored back at every digit.
  const char *p = cur();
  const bool neg = *p == '-';
  if (neg) p++;
  const unsigned base = *p == '0' ? 8 : 10;
  number = 0;
  auto digit = [base](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0') < base; };
  if (!digit(*p)) {
    cur() = p;
    return 0;
  }
  // 64 bits, wrapping: octal bounds are their digit pattern.
  std::uint64_t v = 0;
  for (; digit(*p); p++) v = v * base + static_cast<unsigned>(*p - '0');
  cur() = p;
  if (neg) v = 0 - v;
  number = static_cast<std::int64_t>(v);
  return 1;
}

int StabsParser::parse_number(std::int32_t &number) {
  const char *&p = cur();
  if (*p != '(') {
    std::int64_t v;
    if (!parse_long_long(v)) return 0;
    number = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return 1;
  }
  std::uint64_t result = 0;
  for (int component = 0;; component++) {
    if (*p == 0) return 0;
    p++;  // the '(' or the separator
    std::int64_t c;
    if (!parse_long_long(c)) return 0;
    if (c > 1023) {
      // g++ numbers the types of one file past 1023 in large modules (the
      // standard containers take that many).  Such a (file,type) pair gets
      // a number of its own above every file x 1024 + type, so that no
      // two pairs meet.
      if (component != 1 || c > 0xFFFF || *p != ')') error("Error parsing number");
      result = 0x40000000 | result << 16 | static_cast<std::uint64_t>(c);
      p++;
      break;
    }
    result = result * 1024 + static_cast<std::uint64_t>(c);
    if (*p == ')') {
      p++;
      break;
    }
  }
  number = static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
  return 1;
}

int StabsParser::parse_char(char c) {
  const char *&p = cur();
  if (*p == c) {
    p++;
    return 1;
  }
  pwarn_parse("Invalid symbol data: `%c' expected, found '%c' (off %ld)\n stabs: %s", c, *p, offset_of(p),
              hll.cursor.start);
  return 0;
}

int StabsParser::parse_mangled_args() {
  const char *&p = cur();
  const char *semi = std::strchr(p, ';');
  if (!semi) {
    pwarn("Missing semicolon after mangled arguments");
    return 0;
  }
  p = semi + 1;
  return 1;
}

std::uint32_t StabsParser::parse_visibility() {
  const char *&p = cur();
  char c = *p;
  if (c >= '0' && c <= '2') {
    p++;
    return static_cast<std::uint32_t>(c - '0');
  }
  pwarn_parse("Invalid visibility: %c", c);
  if (c) p++;
  return 2;
}

pstr StabsParser::add_struct_name(std::string_view type_name) {
  if (type_name.find_first_not_of(" \t") != std::string_view::npos) return tg.str_pool.addn(type_name);
  return tg.str_pool.addn(format("__%d", ps.unnamed_struct_number++));
}

const char *nextcolon2(const char *s, char chType) {
  if (s[0] == 'o' && std::strncmp(s, "operator", 8) == 0) {  // the first byte spares most calls
    for (const char *q = s + 8; *q && !is_alnum(*q) && *q != '_'; q++) {
      if (*q == ':') {
        if (q - s >= 9 && q - s <= 11) return q;
        break;
      }
    }
  }
  // The first ':' and any '<' before it, in one walk over the name (names
  // are short; two library scans cost more).
  const char *p = s;
  const char *lt = nullptr;
  for (; *p != ':'; p++) {
    if (*p == 0) return nullptr;
    if (*p == '<' && !lt) lt = p;
  }
  if (lt && p[1] == ':') {
    int depth = 0;
    for (const char *q = lt;; q++) {
      switch (*q) {
        case 0: return nullptr;
        case '<': depth++; break;
        case '>': depth--; break;
        case ':':
          if (depth > 0) break;
          if (chType != 'x' && q[1] == ':' && q != s && q[-1] == '>') {
            q++;  // a scope after a template argument list
            break;
          }
          return q;
        default: break;
      }
    }
  }
  if (chType == 'x') return p;
  // "::" separates scopes, unless a type follows it directly: older gcc
  // writes method types as plain numbers, gcc 12 as "(file,type)".
  while (*p && p[1] == ':') {
    if (is_digit(p[2]) || p[2] == '(') return p;
    p += 2;
    while (*p && *p != ':') p++;
  }
  return *p ? p : nullptr;
}

bool StabsParser::concat_symbols(std::int64_t &index, std::string &buf, std::string_view &str) {
  const StabTable &st = stabs;
  str = st.name(static_cast<std::uint32_t>(index));
  if (str.empty() || str.back() != '\\') return false;
  buf.clear();
  for (;;) {
    std::string_view s = st.name(static_cast<std::uint32_t>(index));
    if (s.empty() || s.back() != '\\') {
      buf.append(s);
      break;
    }
    buf.append(s.substr(0, s.size() - 1));
    if (index + 1 >= st.sym_count) break;
    index++;
  }
  str = buf;
  return true;
}

namespace {

// A type that only names a numbered type, "(f,t)" or "n", and nothing
// after it: reading it adds nothing that the second pass would not add
// in the same way, so the first pass need not read it at all.  Numbers
// of at most three digits without a leading zero cannot be refused.
bool is_plain_reference(const char *p) {
  auto number = [&p](std::size_t max_digits) {
    if (*p == '0') return is_digit(*++p) ? false : true;
    const char *start = p;
    while (is_digit(*p)) p++;
    return p > start && static_cast<std::size_t>(p - start) <= max_digits;
  };
  if (*p != '(') return number(9) && *p == 0;
  p++;
  if (!number(3) || *p++ != ',') return false;
  if (!number(3) || *p++ != ')') return false;
  return *p == 0;
}

}  // namespace

void StabsParser::parse_typedef(std::int64_t &index) {
  std::string buf;
  std::string_view str;
  const std::int64_t first = index;
  concat_symbols(index, buf, str);
  if (!ps.read_early.empty() && static_cast<std::size_t>(first) < ps.read_early.size() &&
      ps.read_early[static_cast<std::size_t>(first)])
    return;
  const char *s = str.data();
  parse_begin(s, &index);
  const char *colon = nextcolon(s);
  if (colon) {
    // Pooled only where a type keeps it: most entries name no type.
    std::string_view name(s, static_cast<std::size_t>(colon - s));
    const char *&p = cur();
    p = colon + 1;
    char c = *p;
    const char *type = c == 0 || is_digit(c) || c == '(' ? p : c == 'T' && p[1] == 't' ? p + 2 : p + 1;
    if (is_plain_reference(type)) {
      // Nothing to define here.
    } else if (is_digit(c) || c == '(') {
      parse_complete_type(name);
    } else if (c == 'F' || c == 'f') {
      p++;
      parse_type({});
    } else if (c == 'G' || c == 'S' || c == 'V' || c == 'p' || c == 'r' || c == 'P') {
      // 'P': a parameter kept in a register (gcc -O2); types are defined there too.
      p++;
      parse_complete_type(name);
    } else if (c == 'T' || c == 't') {
      p++;
      if (c == 'T' && *p == 't') p++;
      parse_complete_type(name);
    }
  }
  parse_end();
}

type_node *StabsParser::xref_namesake(std::int32_t number) {
  auto it = ps.xref_numbers.find(number);
  return it == ps.xref_numbers.end() ? nullptr : it->second;
}

bool StabsParser::complete_placeholder(type_node *tp) {
  pstr name = tp->d.struc.name;
  if (!name || ps.resolving.size() >= 64 ||
      std::find(ps.resolving.begin(), ps.resolving.end(), name) != ps.resolving.end())
    return false;
  build_definition_index();
  auto it = defs.by_name.find(*name);
  if (it == defs.by_name.end()) return false;
  // The definition is read out of turn; the string being parsed now
  // goes on afterwards where it stood.
  const char *saved_ptr = hll.cursor.ptr, *saved_start = hll.cursor.start;
  const std::int64_t *saved_pindex = hll.cursor.pindex;
  int saved_depth = ps.depth, saved_base = ps.depth_base;
  bool saved_give_up = ps.give_up;
  ps.resolving.push_back(name);
  ps.depth_base = ps.depth;  // the nesting limit counts across the reads
  for (std::uint32_t i : it->second) {
    std::int64_t idx = i;
    parse_typedef(idx);
    if (ps.read_early.size() <= i) ps.read_early.resize(std::size_t{stabs.sym_count}, false);
    if (i < ps.read_early.size()) ps.read_early[i] = true;
    if (tp->tag != ty_struc || !(tp->d.struc.flags & STRUC_INCOMPLETE)) break;
  }
  ps.resolving.pop_back();
  hll.cursor.ptr = saved_ptr;
  hll.cursor.start = saved_start;
  hll.cursor.pindex = saved_pindex;
  ps.depth = saved_depth;
  ps.depth_base = saved_base;
  ps.give_up = saved_give_up;
  return tp->tag != ty_struc || !(tp->d.struc.flags & STRUC_INCOMPLETE);
}

}  // namespace tarvok
