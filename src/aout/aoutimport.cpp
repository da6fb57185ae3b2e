// OS/2 import and export definitions of an a.out module, and the import
// modules of import libraries, which become library modules holding only an
// IMPDEF comment.
#include "aout/aoutimport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "aout/aoutdefs.h"
#include "aout/aoutmodule.h"
#include "aout/aoutrec.h"
#include "aout/tarvokaout.h"
#include "support/diag.h"
#include "support/archive.h"
#include "omf/omfdefs.h"

namespace tarvok::aout {

namespace {

constexpr std::uint8_t N_IMPORT_PUBLIC = N_TEXT | N_EXT;  // 0x05
constexpr std::uint8_t N_IMPORT_TABLE = N_SETT | N_EXT;   // 0x17
constexpr std::size_t MODSTR_SIZE = 257;  // names fetched for an import table, with their NUL
constexpr std::size_t MAX_DLL_NAME = 255;
constexpr long AR_HDR_SIZE = 60;

// strtol of a 32-bit long: the value, where the conversion stopped, and
// whether it overflowed.
struct Number {
  long value = 0;
  std::size_t end = 0;  // characters consumed; 0 when there are no digits
  bool overflow = false;
};

Number read_number(const std::string &s, int base) {
  Number n;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, base);
  n.end = static_cast<std::size_t>(end - s.c_str());
  n.overflow = errno == ERANGE || v > INT32_MAX || v < INT32_MIN;
  n.value = static_cast<long>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
  return n;
}

}  // namespace

// An import by name (entry) or by ordinal.
struct AoutConverter::Import {
  std::string module;
  std::optional<std::string> entry;
  int ordinal = 0;
};

void AoutConverter::write_impdef(std::string_view internal, const Import &imp) {
  init_rec(OMFRT_COMENT);
  put_8(0x00);
  put_8(0xA0);
  put_8(0x01);
  put_8(imp.entry ? 0 : 1);
  put_nstr(internal);
  put_nstr(imp.module);
  if (imp.entry)
    put_nstr(*imp.entry == internal ? std::string_view() : std::string_view(*imp.entry));
  else
    put_16(static_cast<std::uint32_t>(imp.ordinal));
  write_rec();
}

namespace {

// The second half of an import definition, "public=module.entry", checked
// against its first half.
AoutConverter::Import parse_import(std::string_view pub, std::string_view def) {
  if (def.substr(0, pub.size()) != pub) error("Invalid import record: names don't match");
  if (def.size() == pub.size() || def[pub.size()] != '=') error("Invalid import record: missing `='");
  const std::string_view rest = def.substr(pub.size() + 1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) error("Invalid import record: missing `.'");
  AoutConverter::Import imp;
  imp.module = rest.substr(0, dot);
  if (imp.module.size() > MAX_DLL_NAME) error("Invalid import record: module name too long");
  const std::string entry(rest.substr(dot + 1));
  const Number n = read_number(entry, 10);
  if (n.end > 0 && n.end == entry.size() && !n.overflow) {
    if (n.value < 1 || n.value > 65535) error("Invalid import record: invalid ordinal");
    imp.ordinal = static_cast<int>(n.value);
  } else {
    if (entry.empty()) error("Invalid import record: invalid name");
    imp.entry = entry;
  }
  return imp;
}

}  // namespace

// The library module of an import: its public name in the dictionary, the
// IMPDEF comment and MODEND (the driver wrote the THEADR).
void AoutConverter::make_import(std::string_view pub_name, const Import &imp) {
  const std::string_view name = pub_name.substr(static_cast<std::size_t>(strip_underscore(opt, pub_name)));
  add_library_pub(name);
  write_impdef(name, imp);
  init_rec(OMFRT_MODEND32);
  put_8(0x00);
  write_rec();
}

namespace {

std::optional<relocation_info> find_reloc_fixup(const View &rel, std::uint32_t addr) {
  const std::size_t n = rel.size() / RELOCATION_INFO_SIZE;
  for (std::size_t i = 0; i < n; i++) {
    relocation_info r = decode_relocation(rel.bytes(), i);
    if (r.r_address == addr) return r;
  }
  return std::nullopt;
}

// ---- Strings in other members of the archive ----

}  // namespace

// The first definition (N_TEXT | N_EXT or N_DATA | N_EXT) of every name in
// the symbol table of one a.out member; false when the member ends the
// search (too short, not an object, string table outside it).
bool AoutConverter::index_member(const View &m, long member, long size) {
  if (m.size() < EXEC_SIZE || m.u16(0) != OMAGIC) return false;
  std::uint64_t syms = EXEC_SIZE;
  for (int field : {4, 8, 24, 28}) syms += m.u32(static_cast<std::uint64_t>(field));
  const std::uint64_t strings = syms + m.u32(16);
  if (!m.contains(strings, 4) || !m.contains(strings, m.u32(strings))) return false;
  const View str = m.sub(strings, m.u32(strings));
  const std::uint64_t count = m.u32(16) / NLIST_SIZE;
  for (std::uint64_t i = 0; i < count; i++) {
    const std::uint64_t e = syms + i * NLIST_SIZE;
    const std::uint8_t t = m.u8(e + 4);
    if (t != (N_TEXT | N_EXT) && t != (N_DATA | N_EXT)) continue;
    const std::uint32_t strx = m.u32(e);
    // An entry whose name is not a string of the table matches no name.
    if (strx >= str.size() || !std::memchr(str.data() + strx, 0, str.size() - strx)) continue;
    input.modstr_cache.definitions.emplace(std::string(str.cstr(strx)),
                                          ModstrCache::Definition{member, size, t, m.u32(e + 8)});
  }
  return true;
}

std::vector<std::uint8_t> AoutConverter::read_member(long member, long size) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
  if (std::fseek(input.file, member, SEEK_SET) != 0 ||
      std::fread(buf.data(), 1, buf.size(), input.file) != buf.size())
    error("Cannot read `%s'", conv.inp_fname.c_str());
  return buf;
}

namespace {

// The string at a definition, up to its NUL within the section.
std::string string_at(const View &m, const ModstrCache::Definition &d) {
  const std::uint32_t a_text = m.u32(4), a_data = m.u32(8);
  std::uint64_t start, len, off;
  if (d.type == (N_TEXT | N_EXT)) {
    start = EXEC_SIZE;
    len = a_text;
    off = d.value;
  } else {
    start = EXEC_SIZE + std::uint64_t{a_text};
    len = a_data;
    off = std::uint64_t{d.value} - a_text;  // wraps beyond len when below the data
  }
  if (off >= len) error("String extends beyond end of segment");
  const std::uint8_t *p = m.sub(start, len).data();
  const void *nul = std::memchr(p + off, 0, len - off);
  if (!nul) error("String extends beyond end of segment");
  return std::string(reinterpret_cast<const char *>(p + off), static_cast<const std::uint8_t *>(nul) - (p + off));
}

}  // namespace

View AoutConverter::member_view(const std::vector<std::uint8_t> &buf) {
  return View(buf, format("Malformed a.out file `%s'", conv.inp_fname.c_str()));
}

namespace {

bool skipped_in_search(const std::string &name) {
  return name == "__.SYMDEF" || name == "__.IMPORT" || name.rfind("IMPORT#", 0) == 0;
}

}  // namespace

// The string at the symbol `name` defined in another member: from the
// cache, from a member searched before, or by searching on through the
// archive from where the last search stopped.
const std::string &AoutConverter::archive_string(const std::string &name) {
  ModstrCache &c = input.modstr_cache;
  auto cached = c.strings.find(name);
  if (cached != c.strings.end()) return cached->second;
  auto def = c.definitions.find(name);
  std::vector<std::uint8_t> buf;
  long buf_member = -1;
  while (def == c.definitions.end() && !c.search_ended && input.file) {
    ar_hdr h;
    const long pos = c.next_member;
    if (!ar_read_header(input.file, h, pos, conv.inp_fname)) {
      c.search_ended = true;
      break;
    }
    const long size = ar_member_size(h, conv.inp_fname);
    c.next_member = pos + AR_HDR_SIZE + size;
    if (c.next_member & 1) c.next_member++;
    if (skipped_in_search(h.name)) continue;
    buf = read_member(pos + AR_HDR_SIZE, size);
    buf_member = pos + AR_HDR_SIZE;
    if (!index_member(member_view(buf), pos + AR_HDR_SIZE, size)) c.search_ended = true;
    def = c.definitions.find(name);
  }
  if (def == c.definitions.end()) error("Symbol `%s' not found", name.c_str());
  const ModstrCache::Definition d = def->second;
  // The member just read holds it, or one of those read before.
  if (d.member != buf_member) buf = read_member(d.member, d.size);
  std::string str = string_at(member_view(buf), d);
  return c.strings.emplace(name, std::move(str)).first->second;
}

// The NUL-terminated string that relocation `rel` of an import table field
// (holding `addr`) designates, if it has fewer than `dst_size` characters.
std::optional<std::string> AoutConverter::fetch_modstr(const std::optional<relocation_info> &rel, std::uint32_t addr,
                                        std::size_t dst_size) {
  if (!rel) return std::nullopt;
  if (rel->r_extern) {
    if (rel->r_symbolnum >= aout.sym_count) return std::nullopt;
    const std::string &s = archive_string(std::string(aout.name(rel->r_symbolnum)));
    if (s.size() >= dst_size) return std::nullopt;
    return s;
  }
  const std::vector<std::uint8_t> *sec;
  std::uint64_t off;
  if (rel->r_symbolnum == RELOC_TEXT) {
    sec = &aout.text;
    off = addr;
  } else if (rel->r_symbolnum == RELOC_DATA) {
    sec = &aout.data;
    off = std::uint64_t{addr} - static_cast<std::uint32_t>(aout.text_size);  // wraps when below the data
  } else {
    return std::nullopt;
  }
  if (off >= sec->size()) return std::nullopt;
  const std::size_t avail = std::min<std::uint64_t>(sec->size() - off, dst_size);
  const auto *p = reinterpret_cast<const char *>(sec->data() + off);
  const void *nul = std::memchr(p, 0, avail);
  if (!nul) return std::nullopt;
  return std::string(p, static_cast<const char *>(nul));
}

namespace {

// ---- Exports ----

}  // namespace

void AoutConverter::make_export(std::string_view internal, std::string_view exported, int ordinal) {
  if (find_symbol(internal) < 0) return;  // not defined here: dropped
  init_rec(OMFRT_COMENT);
  put_8(0x00);
  put_8(0xA0);
  put_8(0x02);
  put_8(ordinal != 0 ? 0x80 : !exported.empty() ? 0x40 : 0x00);
  put_nstr(exported);
  put_nstr(internal);
  if (ordinal != 0) put_16(static_cast<std::uint32_t>(ordinal));
  write_rec();
}

// "exported,ordinal=internal,type"
void AoutConverter::parse_export(const std::string &n) {
  const char *s = n.c_str();
  const std::size_t eq = n.find('=');
  if (eq == std::string::npos) error("Invalid export record: missing `='. stabs: %s", s);
  const std::size_t comma = n.find(',');
  if (comma == std::string::npos || comma > eq) error("Invalid export record: missing ordinal. stabs: %s", s);
  const Number ord = read_number(n.substr(comma + 1), 0);
  if (ord.value < 0 || ord.value > 65535)
    error("Invalid export record: ordinal value is out of range (0-65k): %d. stabs: %s",
          static_cast<int>(ord.value), s);
  if (comma + 1 + ord.end != eq) error("Invalid export record: ordinal field doesn't end at `=. stabs: %s", s);
  const std::size_t type = n.find(',', eq + 1);
  if (type == std::string::npos) error("Invalid export record: Symbol type is missing. stabs: %s", s);
  const std::string sym_type = n.substr(type + 1);
  if (sym_type != "code" && sym_type != "data" && sym_type != "bss" && sym_type != "common")
    error("Invalid export record: Invalid symbol type: %s. stabs: %s", sym_type.c_str(), s);
  const std::string_view internal = std::string_view(n).substr(eq + 1, type - eq - 1);
  if (internal.empty()) error("Invalid export record: No (internal) symbol name. stabs: %s", s);
  make_export(internal, std::string_view(n).substr(0, comma), static_cast<int>(ord.value));
}

constexpr std::int64_t NONE = -1;  // no such symbol-table entry

int AoutConverter::handle_import_i2() {
  std::int64_t pub = NONE, def = NONE;
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i);
    if (t == N_IMP1)
      pub = i;
    else if (t == N_IMP2)
      def = i;
    else
      return 0;
  }
  if (pub == NONE || def == NONE) return 0;
  const std::string_view pub_name = aout.name(static_cast<std::uint32_t>(pub));
  make_import(pub_name, parse_import(pub_name, aout.name(static_cast<std::uint32_t>(def))));
  return 1;
}

int AoutConverter::handle_import_i1() {
  std::int64_t pub = NONE;
  std::optional<std::int32_t> table;
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i);
    if (t == N_IMPORT_PUBLIC) {
      if (pub != NONE) return 0;
      pub = i;
    } else if (t == (N_DATA | N_EXT) || t == (N_BSS | N_EXT)) {
      return 0;
    } else if (t == N_IMPORT_TABLE) {
      if (aout.name(i) != "__os2dll") return 0;
      table = static_cast<std::int32_t>(aout.n_value(i));
    }
  }
  if (pub == NONE || !table) return 0;
  const std::int64_t T = *table;
  if (T < 0 || T + 16 > aout.text_size) error("Invalid import table: beyond end of segment");
  const View text(aout.text, "Invalid import table: beyond end of segment");
  const std::uint32_t t0 = static_cast<std::uint32_t>(T);
  Import imp;
  const std::uint32_t flag = text.u32(t0);
  if (flag == 0) {
    std::optional<std::string> proc = fetch_modstr(find_reloc_fixup(aout.text_rel, t0 + 12), text.u32(t0 + 12), MODSTR_SIZE);
    if (!proc) error("Invalid import table: invalid pointer to procedure name");
    imp.entry = std::move(proc);
  } else if (flag == 1) {
    const std::uint32_t ord = text.u32(t0 + 12);
    if (ord < 1 || ord > 65535) error("Invalid import table: invalid ordinal number");
    imp.ordinal = static_cast<int>(ord);
  } else {
    error("Invalid import table: invalid flag");
  }
  const std::int64_t J = text.s32(t0 + 4);
  if (J < 1 || J + 4 > aout.text_size) error("Invalid import table: invalid fixup address");
  if (text.u8(static_cast<std::uint64_t>(J - 1)) != 0xE9)
    error("Invalid import table: fixup does not belong to a JMP instruction");
  std::optional<std::string> mod = fetch_modstr(find_reloc_fixup(aout.text_rel, t0 + 8), text.u32(t0 + 8), MODSTR_SIZE);
  if (!mod) error("Invalid import table: invalid pointer to module name");
  imp.module = std::move(*mod);
  make_import(aout.name(static_cast<std::uint32_t>(pub)), imp);
  return 1;
}

void AoutConverter::write_import_i2() {
  std::int64_t pub = NONE, def = NONE;
  for (std::uint32_t i = 0; i < aout.sym_count; i++) {
    const std::uint8_t t = aout.n_type(i);
    if (t == N_IMP1) pub = i;
    if (t == N_IMP2) def = i;
    if (pub != NONE && def != NONE) {
      const std::string_view pub_name = aout.name(static_cast<std::uint32_t>(pub));
      write_impdef(pub_name, parse_import(pub_name, aout.name(static_cast<std::uint32_t>(def))));
      pub = def = NONE;
    }
  }
}

void AoutConverter::write_export() {
  for (std::uint32_t i = 0; i < aout.sym_count; i++)
    if (aout.n_type(i) == N_EXP) parse_export(std::string(aout.name(i)));
}

}  // namespace tarvok::aout
