// The a.out front end: converts one a.out relocatable object (magic 0x0107)
// into one OMF module, writing every record as soon as it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "aout/aoutimport.h"
#include "omf/module.h"

namespace tarvok {

// Converts the image of `size` bytes into one OMF module, written where
// `out` says; every failure ends through error().  `input` is the file the
// image comes from (its other members may give an import module's names).
void convert_aout(RunContext &run, const ModuleOutput &out, InputArchive &input, const std::uint8_t *buffer,
                  std::size_t size);

}  // namespace tarvok
