// The a.out front end: converts one a.out relocatable object (magic 0x0107)
// into one OMF module, writing every record as soon as it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvok {

// Converts the image of `size` bytes; every failure ends through error().
void convert_aout(const std::uint8_t *buffer, std::size_t size);

// Lookups for the debug converter while an a.out module is converted.
// The result is a symbol-table index, or -1 when there is no such symbol.
std::int64_t find_symbol(std::string_view name);
std::int64_t find_symbol_ex(std::string_view name, std::int64_t not_entry, int fext);
void set_hll_type(std::int64_t index, int hll_type);

// The text section of the module being converted, for the prologue search
// of the debug converter (nullptr and 0 outside a conversion).
const std::uint8_t *aout_text_ptr();
std::int32_t aout_text_size();

}  // namespace tarvok
