// The a.out front end's side of the debug conversion: the HLL buffers of the
// module and the two debug segments made from them.
#pragma once

#include <cstdint>

namespace tarvok::aout {

// (members of AoutConverter)

}  // namespace tarvok::aout
