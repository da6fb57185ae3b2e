// The OMF library writer: a header page, modules on page boundaries, LIBEND
// and the hashed dictionary of public and module names.
//
// Every operation returns 0 on success and -1 on failure, leaving the text for
// the caller's message in `errmsg`; nothing here calls error(), so the driver
// decides how a failure ends the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/bigalloc.h"

namespace tarvok {

// A name to enter into the dictionary and the page of its module.
// Its name lies in the library's name pool: a library may hold a million
// names, which a string each would scatter over the heap.
struct omflib_pub {
  std::uint16_t page = 0;
  std::uint32_t name_at = 0, name_size = 0;  // in omflib::names
};

// The handle of a library being written.  The destructor closes the file if
// omflib_close() was never called, so a run that ends early leaves the library
// on disk as far as it was written.
struct omflib {
  std::FILE *file = nullptr;
  int page_size = 0;         // power of two, 16..32768
  int dict_blocks = 0;       // set while finishing
  std::uint32_t flags = 1;   // LIBHDR flags; bit 0: names compared with case
  std::vector<std::uint8_t, BigAllocator<std::uint8_t>> dict;  // dict_blocks * 512 bytes while finishing
  int block = 0, block_delta = 0, bucket = 0, bucket_delta = 0;  // last omflib_hash()
  std::vector<omflib_pub, BigAllocator<omflib_pub>> pubs;  // in the order collected
  std::vector<char, BigAllocator<char>> names;             // their names, one after another
  std::string_view name_of(const omflib_pub &pub) const { return {names.data() + pub.name_at, pub.name_size}; }
  std::uint16_t module_page = 0;
  int module_state = 0;      // 0 after THEADR, 1 import definition / single ALIAS only, 2 otherwise
  std::string module_name;   // stem of the current module, for its "name!" entry

  std::unique_ptr<char[]> iobuf;  // stream buffer; must outlive `file`

  omflib() = default;
  omflib(const omflib &) = delete;
  omflib &operator=(const omflib &) = delete;
  ~omflib();
};

constexpr int OMFLIB_DICT_BLOCK = 512;
constexpr int OMFLIB_BUCKETS = 37;

// Opens `name` for writing; nullptr (with `errmsg`) on failure.
std::unique_ptr<omflib> omflib_create(const std::string &name, int page_size, std::string &errmsg);
// The same on a stream opened by the caller, which the library then owns
// (and closes also when it fails).
std::unique_ptr<omflib> omflib_create(std::FILE *file, int page_size, std::string &errmsg);
// Reserves the header page.
int omflib_header(omflib &lib, std::string &errmsg);
// Starts a module at the next page and writes its THEADR carrying `name`;
// stores the module's page in `*page`.
int omflib_write_module(omflib &lib, const std::string &name, std::uint16_t *page, std::string &errmsg);
// Writes one record of the current module with its header (and checksum).
int omflib_write_record(omflib &lib, std::uint8_t type, std::uint16_t length, const std::uint8_t *data,
                        int add_checksum, std::string &errmsg);
// Collects a public name for the dictionary.
int omflib_add_pub(omflib &lib, const std::string &name, std::uint16_t page, std::string &errmsg);
// Writes LIBEND, the dictionary and the LIBHDR record.
int omflib_finish(omflib &lib, std::string &errmsg);
// Closes the file and drops the dictionary and names; the unique_ptr frees the handle.
int omflib_close(omflib &lib, std::string &errmsg);
// Sets block, block_delta, bucket and bucket_delta for a length-prefixed name
// (modulo dict_blocks, taken as 1 while no dictionary exists).
void omflib_hash(omflib &lib, const std::uint8_t *name);
// The message for a failure of one of the operations above, which left
// `errmsg` and errno behind: the library's name and what went wrong.
std::string omflib_failure(const std::string &lib_name, const std::string &errmsg, int err);
// Writes zeros up to the next multiple of `size`; `size` zeros when the
// position already is one and `force` is set.
int omflib_pad(std::FILE *file, long size, int force, std::string &errmsg);

}  // namespace tarvok
