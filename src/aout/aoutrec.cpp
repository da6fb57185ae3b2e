#include "aout/aoutrec.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "aout/aoutmodule.h"
#include "support/diag.h"
#include "omf/weakname.h"
#include "omf/omfdefs.h"
#include "omf/omflib.h"

namespace tarvok::aout {

namespace {



}  // namespace

// Checks room without claiming it; out_idx moves only when bytes are stored. Exactly 1020 data
// bytes pass, and doesn_fit does not return, so no put function stores past the limit.
void AoutConverter::reserve(std::size_t n) {
  if (static_cast<std::size_t>(rec.out_idx) + n > MAX_REC_DATA) doesn_fit();
}

bool AoutConverter::ld_type_is(const char *name) { return opt.ld_type && strcasecmp(opt.ld_type->c_str(), name) == 0; }

void AoutConverter::init_rec(int type) {
  rec.out_buf[0] = static_cast<std::uint8_t>(type);
  rec.out_idx = 0;
}

void doesn_fit() { error("Record too long"); }

int AoutConverter::out_idx() { return rec.out_idx; }
const std::uint8_t *AoutConverter::out_data() { return rec.out_buf + 3; }

void AoutConverter::write_rec() {
  const std::uint8_t type = rec.out_buf[0];
  const int n = rec.out_idx;
  if (conv.out_lib) {
    std::string msg;
    if (omflib_write_record(*conv.out_lib, type, static_cast<std::uint16_t>(n), rec.out_buf + 3, 1, msg) != 0)
      error("%s", omflib_failure(conv.out_fname, msg, errno).c_str());
    return;
  }
  rec.out_buf[1] = static_cast<std::uint8_t>((n + 1) & 0xFF);
  rec.out_buf[2] = static_cast<std::uint8_t>((n + 1) >> 8);
  std::uint8_t sum = 0;
  for (int i = 0; i < n + 3; i++) sum = static_cast<std::uint8_t>(sum + rec.out_buf[i]);
  rec.out_buf[n + 3] = static_cast<std::uint8_t>(-sum);
  const std::size_t total = static_cast<std::size_t>(n) + 4;
  if (!conv.out_file || std::fwrite(rec.out_buf, 1, total, conv.out_file) != total)
    error("Write error on output file `%s': %s", conv.out_fname.c_str(), std::strerror(errno ? errno : EIO));
}

void AoutConverter::put_8(std::uint32_t x) {
  reserve(1);
  rec.out_buf[3 + rec.out_idx++] = static_cast<std::uint8_t>(x);
}

void AoutConverter::put_16(std::uint32_t x) {
  reserve(2);
  for (int i = 0; i < 2; i++) rec.out_buf[3 + rec.out_idx++] = static_cast<std::uint8_t>(x >> (8 * i));
}

void AoutConverter::put_24(std::uint32_t x) {
  reserve(3);
  for (int i = 0; i < 3; i++) rec.out_buf[3 + rec.out_idx++] = static_cast<std::uint8_t>(x >> (8 * i));
}

void AoutConverter::put_32(std::uint32_t x) {
  reserve(4);
  for (int i = 0; i < 4; i++) rec.out_buf[3 + rec.out_idx++] = static_cast<std::uint8_t>(x >> (8 * i));
}

// Indices up to 127 take one byte. Larger ones take two, high byte first with its top bit set as
// the marker: 300 (0x12C) becomes 81 2C.
void AoutConverter::put_idx(int x) {
  if (x < 0 || x > 32767) error("Index too large");
  if (x <= 127) {
    put_8(static_cast<std::uint32_t>(x));
  } else {
    reserve(2);
    put_8(static_cast<std::uint32_t>((x >> 8) | 0x80));
    put_8(static_cast<std::uint32_t>(x & 0xFF));
  }
}

void AoutConverter::put_mem(const void *bytes, std::size_t n) {
  reserve(n);
  if (n) std::memcpy(rec.out_buf + 3 + rec.out_idx, bytes, n);
  rec.out_idx += static_cast<int>(n);
}

void AoutConverter::put_nstr(std::string_view name) {
  const std::size_t n = name.size();
  if (n <= 255) {
    reserve(1 + n);
    put_8(static_cast<std::uint32_t>(n));
    put_mem(name.data(), n);
    return;
  }
  // The tail of an overlong name gives way to a text hashed from the whole name, so that names
  // sharing a long prefix can still differ. Prefix and hash text together fill exactly 255 bytes.
  std::string h = name_hash_text(name);
  reserve(256);
  put_8(255);
  put_mem(name.data(), 255 - h.size());
  put_mem(h.data(), h.size());
  // Once per name: a long name is written in every record that names it.
  if (aout.long_names_warned.emplace(name).second)
    diag.warning("Symbol length truncated to 255 characters (from %d) for `%s'", static_cast<int>(n),
            shown_text(name).c_str());
}

void AoutConverter::put_str(std::string_view s) { put_nstr(s); }

void AoutConverter::put_sym(std::string_view s) { put_str(s.substr(static_cast<std::size_t>(strip_underscore(opt, s)))); }

void AoutConverter::write_theadr() {
  if (conv.out_lib) return;  // the library writer starts the module itself
  init_rec(OMFRT_THEADR);
  put_str(conv.mod_name);
  write_rec();
}

void AoutConverter::write_tis() {
  std::uint32_t version;
  if (!opt.ld_type || ld_type_is("VAC365"))
    version = 0x0101;
  else if (ld_type_is("VAC308"))
    version = 0x0100;
  else
    return;
  init_rec(OMFRT_COMENT);
  put_8(0x00);
  put_8(CLASS_TIS);
  put_mem("TIS", 3);
  put_16(version);
  write_rec();
}

void AoutConverter::request_lib(std::string_view name) {
  init_rec(OMFRT_COMENT);
  put_8(CMT_NOLIST);
  put_8(CLASS_DEFLIB);
  // No length byte precedes this name; the record length alone ends it.
  put_mem(name.data(), name.size());
  write_rec();
}

void AoutConverter::write_libs() {
  for (const std::string &lib : opt.libreqs) request_lib(lib);
}

void AoutConverter::write_debug_style() {
  if (opt.strip_symbols || aout.a_syms == 0) return;
  init_rec(OMFRT_COMENT);
  put_8(CMT_NOPURGE);
  put_8(CLASS_DEBUG);
  put_8(static_cast<std::uint32_t>(opt.hll_version));
  put_mem("HL", 2);
  write_rec();
}

void AoutConverter::write_dbgpack() {
  if (opt.strip_symbols || aout.a_syms == 0) return;
  std::string name;
  // An explicit name wins over the VAC308 default; with neither, no record is written.
  if (opt.dbgpack_name)
    name = *opt.dbgpack_name;
  else if (ld_type_is("VAC308"))
    name = "LNKOH410";
  else
    return;
  init_rec(OMFRT_COMENT);
  put_8(CMT_NOPURGE);
  put_8(CLASS_DBGPACK);
  put_str(name);
  write_rec();
}

void AoutConverter::write_idmdll() {
  if (!opt.idmdll_name) return;
  init_rec(OMFRT_COMENT);
  put_8(0x00);
  put_8(CLASS_IDMDLL);
  put_str(*opt.idmdll_name);
  put_8(0);
  write_rec();
}

void AoutConverter::write_lnames() {
  bool started = false;
  for (const std::string &name : conv.lnames) {
    // Starts a new record before a name that would overflow this one: at 1000 bytes, a
    // 20-character name needs 21 and moves on. Name indices run on across records, so the split
    // changes none of them.
    if (started && out_idx() + static_cast<int>(name.size()) + 1 > MAX_REC_DATA) {
      write_rec();
      started = false;
    }
    if (!started) {
      init_rec(OMFRT_LNAMES);
      started = true;
    }
    put_str(name);
  }
  if (started) write_rec();
}

void AoutConverter::write_pass2() {
  init_rec(OMFRT_COMENT);
  put_8(CMT_NOLIST);
  put_8(CLASS_PASS);
  put_8(0x01);
  write_rec();
}

}  // namespace tarvok::aout
