// The member headers of `ar` archives.
#pragma once

#include <cstdio>
#include <string>

namespace tarvok {

inline constexpr long AR_HDR_SIZE = 60;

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

// Reads the header at `pos` of the archive `fname`: 0 at its end, 1 with a
// header; a header cut short is an error.
int ar_read_header(std::FILE *f, ar_hdr &dst, long pos, const std::string &fname);
// The member's size from its header; anything but a positive decimal
// number is an error.
long ar_member_size(const ar_hdr &p, const std::string &fname);

}  // namespace tarvok
