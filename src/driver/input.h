// One input file: an object image or an ar archive of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace tarvok {

struct ar_hdr {
  char ar_name[16];
  char ar_date[12];
  char ar_uid[6];
  char ar_gid[6];
  char ar_mode[8];
  char ar_size[10];
  char ar_fmag[2];
  std::string name;  // the cut, NUL-free member name
};

void convert(const std::string &src_fname, const std::optional<std::string> &dst_fname);
void to_omf(std::FILE *f, long size);
void make_out_fname(const std::optional<std::string> &dst_fname, const std::string &inp_fname, const char *ext);
int ar_read_header(std::FILE *f, ar_hdr &dst, long pos);
long ar_member_size(const ar_hdr &p);
void free_modstr_cache();

// The base name: without directory and extension, at most 255 characters.
std::string base_name(const std::string &name);

// Converts one in-memory image (the front-end dispatch of to_omf).
void convert_image(const std::uint8_t *data, std::size_t size);

}  // namespace tarvok
