// Names of weak definitions.  A linker that resolves weak symbols by name
// chooses among several definitions of one symbol by the suffix that each
// module adds: "$w$", with -t (the default) a time stamp of the module's
// conversion, and the module's cleaned name.  Both front ends use these
// rules, so a weak definition gets the same kind of name from either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/diag.h"
#include "support/options.h"

namespace tarvok {

// "!_%X" of the name's hash: the end of a name shortened to 255 characters.
std::string name_hash_text(std::string_view name);

// The time stamp of the last module that got weak names, and the counter
// that keeps two modules of one microsecond apart; of the whole run.
struct WeakStamp {
  ClockTime tv_prev;
  std::uint32_t iOpaque = 1;
};

// The weak names of one module.
class WeakNames {
 public:
  // Time stamps in the suffix as -t (the default) and -j say.
  WeakNames(WeakStamp &stamp, Clock &clock, Diag &diag, const Options &opt)
      : stamp_(&stamp), clock_(&clock), diag_(&diag), opt_(&opt) {}

  // The public name of a weak definition `org_name` of the module named
  // mod_name.  The suffixes are built at the first call; a name above 230
  // characters yields a 255-character form and a warning.
  std::string process_name(std::string_view org_name, std::string_view mod_name);

 private:
  void build_markers(std::string_view mod_name);

  WeakStamp *stamp_;
  Clock *clock_;
  Diag *diag_;
  const Options *opt_;
  // Empty until the module's first weak definition.
  std::string weak_marker_simple_;
  std::string weak_marker_ts_;
};

enum class WeakKind { absolute, text, data, bss };

// Whether the library dictionary lists a weak definition of that kind:
// only code and initialised data are looked for in libraries.
bool weak_enters_dictionary(WeakKind kind);

// The dictionary form of a public name: -z drops one leading underscore.
std::string_view dictionary_name(const Options &opt, std::string_view name);

}  // namespace tarvok
