// File names as OS/2 tools see them, and the platform's working directory.
#pragma once

#include <string>

namespace tarvok {

// Slashes become backslashes.
void convert_filename(std::string &name);

// The platform's current working directory (no drive letters here), or
// the empty string when it cannot be read.
std::string current_directory();

}  // namespace tarvok
