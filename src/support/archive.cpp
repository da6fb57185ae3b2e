/*
 * Reads the fixed 60-byte header in front of an archive member and parses its size field. The
 * fields are copied as raw characters without a terminating NUL, so ar_member_size bounds its scan
 * by the field's width.
 */
#include "support/archive.h"

#include <cstring>

#include "support/diag.h"

namespace tarvok {

int ar_read_header(std::FILE *f, ar_hdr &dst, long pos, const std::string &fname) {
  char raw[AR_HDR_SIZE];
  if (std::fseek(f, pos, SEEK_SET) != 0) return 0;
  std::size_t n = std::fread(raw, 1, sizeof raw, f);
  // Nothing read means the archive ended; 1 to 59 bytes are a damaged header.
  if (n == 0) return 0;
  if (n < sizeof raw) error("Malformed archive `%s'", fname.c_str());
  std::memcpy(dst.ar_name, raw, 16);
  std::memcpy(dst.ar_date, raw + 16, 12);
  std::memcpy(dst.ar_uid, raw + 28, 6);
  std::memcpy(dst.ar_gid, raw + 34, 6);
  std::memcpy(dst.ar_mode, raw + 40, 8);
  std::memcpy(dst.ar_size, raw + 48, 10);
  std::memcpy(dst.ar_fmag, raw + 58, 2);
  // Only 15 of the 16 characters count. Trailing blanks and slashes go, so "foo.o/" padded with
  // blanks gives "foo.o", and a name of slashes alone becomes empty.
  std::string name(dst.ar_name, 15);
  std::size_t nul = name.find('\0');
  if (nul != std::string::npos) name.resize(nul);
  while (!name.empty() && (name.back() == ' ' || name.back() == '/')) name.pop_back();
  dst.name = std::move(name);
  return 1;
}

long ar_member_size(const ar_hdr &p, const std::string &fname) {
  // The field is 10 characters; a number that fills it runs into ar_fmag
  // and is refused, so the largest size is 999999999.
  const char *s = p.ar_size;
  int i = 0;
  while (i < 10 && s[i] == ' ') i++;
  bool neg = false;
  if (i < 10 && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long v = 0;
  int digits = 0;
  while (i < 10 && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i++] - '0');
    digits++;
  }
  if (digits == 0 || i >= 10 || s[i] != ' ' || neg || v <= 0)
    error("Malformed archive header in `%s'", fname.c_str());
  return v;
}

}  // namespace tarvok
