// The stabs type parser: reads the type language of stabs strings into the
// type graph, registering every numbered type it meets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug/hlltypes.h"

namespace tarvok {

struct ParseState {
  // Scratch list of argument types; the symbol converter collects a
  // function's parameter types in it.
  std::vector<type_node *> args_list;
  int unnamed_struct_number = 1;
  // Constructor and destructor method names, pooled per module: the ones
  // of older gcc and gcc 12's __ct_* / __dt_* (written with a blank).
  std::vector<pstr> ctor_names, dtor_names;
  int depth = 0;          // nesting of parse_type
  int depth_base = 0;     // the nesting a string starts at (more when read out of turn)
  bool give_up = false;   // the nesting limit was hit: the rest of the string is skipped quietly
  // Names whose incomplete structure is being looked up right now.
  std::vector<pstr> resolving;
  // Entries whose definitions were read out of turn for that: read again
  // in their turn they would define their structure a second time, with
  // the numbers defined meanwhile, as a structure of its own.
  std::vector<bool> read_early;
  // Type numbers that a cross reference defined and no definition has
  // replaced yet, with the complete structure of that name that the
  // reference found (none if it made a placeholder).  g++ gives a class's
  // number to a cross reference before the class itself: to a nested
  // class named by its own name only, or to a template instance named
  // like the others; the definition that follows is the class of that
  // number.
  std::unordered_map<std::int32_t, type_node *> xref_numbers;
  // The placeholder that the number being defined stood for: the
  // structure defined next completes it.
  type_node *number_placeholder = nullptr;
};
// The module's definitions by name, for completing structures whose size
// is asked for before their definition was read.
struct DefinitionIndex {
  bool built = false;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_name;
};

constexpr int MAX_TYPE_NESTING = 1000;

// The colon that ends the name at s, or null when the name has none.
const char *nextcolon2(const char *s, char chType);
inline const char *nextcolon(const char *s) { return nextcolon2(s, 0); }

// The third layer of the converter: the stabs type parser.
class StabsParser : public TypeBuilder {
 public:
  using TypeBuilder::TypeBuilder;

  void parser_reset();  // before each module; needs the module's pool

  // Sets the cursor at the start of a string for the entry *pindex (which
  // may be null) and clears the per-string state; parse_end clears the cursor.
  void parse_begin(const char *start, const std::int64_t *pindex);
  void parse_end();

  type_node *parse_type(std::string_view type_name);
  type_node *parse_complete_type(std::string_view type_name);
  int hll_type();
  void parse_typedef(std::int64_t &index);
  bool concat_symbols(std::int64_t &index, std::string &buf, std::string_view &str);

  int parse_number(std::int32_t &number);
  int parse_long_long(std::int64_t &number);
  int parse_char(char c);
  int parse_mangled_args();
  std::uint32_t parse_visibility();
  pstr add_struct_name(std::string_view type_name);

  // The size of an incomplete structure, looked up in the module's
  // definitions of its name (type_size asks for it).
  bool complete_placeholder(type_node *tp) override;

  // The structure that number `number` stands for while the table holds a
  // reference to the number itself: the namesake that a cross reference
  // found before the number's definition (none if there is none).
  type_node *xref_namesake(std::int32_t number) override;

  long offset_of(const char *p);

  ParseState ps;
  DefinitionIndex defs;

 protected:
  struct tmp_field;
  const char *&cur();
  __attribute__((format(printf, 2, 3))) void pwarn(const char *fmt, ...);
  __attribute__((format(printf, 2, 3))) void pwarn_parse(const char *fmt, ...);
  pstr pool(const char *s, const char *end);
  type_node *syntax_error();
  type_node *make_list(type_kind tag, const std::vector<type_node *> &list);
  type_node *newest_placeholder(pstr name);
  type_node *newest_complete(pstr name);
  bool size_not_known_yet(type_node *t, bool undefined_too);
  type_node *bits_type(type_node *mt, std::int32_t bitoff, std::int32_t width);
  type_node *parse_struct(std::string_view type_name);
  type_node *finish_struct(std::string_view type_name, std::int32_t size, bool is_class,
                           const std::vector<tmp_field> &fl, type_node *number_placeholder);
  // bits: the size attribute before it ("@s8;e..."), or 32.
  type_node *parse_enum(std::string_view type_name, std::int32_t bits = 32);
  type_node *parse_range(std::string_view type_name);
  type_node *array_type(type_node *itype, type_node *etype, std::int32_t lo, std::int32_t hi);
  type_node *function_type(type_node *ret, type_node *domain, std::int32_t arg_count, type_node *args = nullptr);
  type_node *parse_array();
  type_node *parse_method();
  type_node *parse_xref();
  type_node *bool_type();
  type_node *parse_extension(std::string_view type_name);
  type_node *stabs_ref_type(std::int32_t n);
  type_node *wrapped_type(char c, type_node *inner);
  type_node *parse_complex();
  type_node *define_xref(std::int32_t n, std::string_view type_name);
  type_node *define_struct(std::int32_t n, std::string_view type_name);
  type_node *define_aggregate(std::int32_t n, std::string_view type_name);
  type_node *parse_numbered(std::string_view type_name);
  type_node *parse_type_at(std::string_view type_name);
  void build_definition_index();
};

}  // namespace tarvok
