/*
 * Gives each distinct name one LNAMES index, keeping the ordered list and lookup map in step.
 */
#include "omf/module.h"

namespace tarvok {

int OmfModuleState::find_lname(std::string_view name) {
  std::string key(name);
  auto it = lname_lookup.find(key);
  if (it != lname_lookup.end()) return it->second;
  int idx = lname_index++;
  // Copies the key, since the next line moves it away.
  lnames.push_back(key);
  lname_lookup.emplace(std::move(key), idx);
  return idx;
}

void OmfModuleState::clear_lnames() {
  lnames.clear();
  lname_lookup.clear();
  // Restarts with the emptied list, so the first name again gets index 1.
  lname_index = 1;
}

}  // namespace tarvok
