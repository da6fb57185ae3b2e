// Reading the small text files that come with the program fixtures: the
// object lists (one name a line) and the recorded native results.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvok::test {

// The non-empty lines of a file; none when it does not exist.
inline std::vector<std::string> lines_of(const std::string &path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The whole file, byte for byte.
inline std::string text_of(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarvok::test
