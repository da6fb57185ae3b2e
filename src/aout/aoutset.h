// Set vectors of an a.out module: three segments per set, named after it.
#pragma once

#include <vector>

namespace tarvok::aout {

// (members of AoutConverter)

}  // namespace tarvok::aout
