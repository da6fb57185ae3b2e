// The a.out front end's record writer: one record buffer filled field by
// field and written as soon as the record is complete, to the output object
// file or to the library being built; and the header records of a module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvok::aout {

constexpr int MAX_REC_DATA = 1020;  // data bytes of one record

[[noreturn]] void doesn_fit();

}  // namespace tarvok::aout
