// Names of weak definitions.  A linker that resolves weak symbols by name
// chooses among several definitions of one symbol by the suffix that each
// module adds: "$w$", with -t (the default) a time stamp of the module's
// conversion, and the module's cleaned name.  Both front ends use these
// rules, so a weak definition gets the same kind of name from either.
#pragma once

#include <string>
#include <string_view>

namespace tarvok {

// "!_%X" of the name's hash: the end of a name shortened to 255 characters.
std::string name_hash_text(std::string_view name);

// The public name of a weak definition `org_name` of the current module
// (module name from conv.mod_name).  The suffixes are built at the first
// call after weak_reset_module(); a name above 230 characters yields a
// 255-character form and a warning.
std::string weak_process_name(std::string_view org_name);

// Forgets the current module's suffixes (part of each per-module reset).
void weak_reset_module();

// Forgets the previous module's time stamp and the uniqueness counter,
// which otherwise live for the whole run.
void weak_reset_run();

enum class WeakKind { absolute, text, data, bss };

// Whether the library dictionary lists a weak definition of that kind:
// only code and initialised data are looked for in libraries.
bool weak_enters_dictionary(WeakKind kind);

// The dictionary form of a public name: -z drops one leading underscore.
std::string_view dictionary_name(std::string_view name);

}  // namespace tarvok
