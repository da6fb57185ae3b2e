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
extern ParseState ps;

constexpr int MAX_TYPE_NESTING = 1000;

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
type_node *make_long_long();
int parse_char(char c);
int parse_mangled_args();
std::uint32_t parse_visibility();
pstr add_struct_name(std::string_view type_name);

// The colon that ends the name at s, or null when the name has none.
const char *nextcolon2(const char *s, char chType);
inline const char *nextcolon(const char *s) { return nextcolon2(s, 0); }

// The size of an incomplete structure, looked up in the module's
// definitions of its name (type_size asks for it).
bool complete_placeholder(type_node *tp);

// The structure that number `number` stands for while the table holds a
// reference to the number itself: the namesake that a cross reference
// found before the number's definition (none if there is none).
type_node *xref_namesake(std::int32_t number);

}  // namespace tarvok
