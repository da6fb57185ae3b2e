/*
 * Changes separators in place, and gives getcwd a buffer one byte longer than PATH_MAX.
 */
#include "support/paths.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace tarvok {

void convert_filename(std::string &name) {
  for (char &c : name)
    if (c == '/') c = '\\';
}

std::string current_directory() {
  std::vector<char> buf(PATH_MAX + 1);
  if (!getcwd(buf.data(), buf.size())) return std::string();
  return std::string(buf.data());
}

}  // namespace tarvok
