// Names of the inputs: the walk over them is the Driver's.
#pragma once

#include <string>

namespace tarvok {


// The base name: without directory and extension, at most 255 characters.
std::string base_name(const std::string &name);

}  // namespace tarvok
