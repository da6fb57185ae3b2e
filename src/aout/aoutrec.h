// The a.out front end's record writer: one record buffer filled field by
// field and written as soon as the record is complete, to the output object
// file or to the library being built; and the header records of a module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvok::aout {

constexpr int MAX_REC_DATA = 1020;  // data bytes of one record

void init_rec(int type);
void write_rec();
[[noreturn]] void doesn_fit();

// The data bytes of the record being built so far.
int out_idx();
const std::uint8_t *out_data();

void put_8(std::uint32_t x);
void put_16(std::uint32_t x);
void put_24(std::uint32_t x);
void put_32(std::uint32_t x);
void put_idx(int x);
void put_mem(const void *bytes, std::size_t n);
// A length-prefixed name; a name above 255 characters is shortened to 255
// ending in its hash, with a warning.
void put_nstr(std::string_view name);
void put_str(std::string_view s);
// put_str, without one leading underscore under -z.
void put_sym(std::string_view s);

// Header records, once per module.
void write_theadr();
void write_tis();
void write_libs();
void request_lib(std::string_view name);
void write_debug_style();
void write_dbgpack();
void write_idmdll();
void write_lnames();
void write_pass2();

}  // namespace tarvok::aout
