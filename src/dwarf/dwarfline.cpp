// Line number programs of .debug_line, versions 2 to 5.
#include "dwarf/dwarfdefs.h"
#include "dwarf/dwarfread.h"

namespace tarvok {

// Runs .debug_line programs and turns table indices into file names and paths. line_table() reads
// a unit's table once, keeps its rows and caches it by section offset, while line_rows() streams
// the rows to a sink and drops the table. Both find the offset through DW_AT_stmt_list and hand it
// to read_line_table(), which must decode the header, then the directory and file tables, then the
// opcodes, since each stage relies on values from the one before. Indices count from 0 in version
// 5 and from 1 earlier, so file() and path() branch on the version, and an index out of range
// gives null or an empty path.
const DwarfLineFile *DwarfLineTable::file(std::uint64_t index) const {
  if (version >= 5) return index < files.size() ? &files[index] : nullptr;
  return index >= 1 && index <= files.size() ? &files[index - 1] : nullptr;
}

// Before version 5, directory 0 is the unit's compilation directory and the table starts at 1, so
// index 2 is dirs[1]; version 5 indexes dirs directly. A directory index out of range leaves dir
// empty, and the bare file name is returned.
std::string DwarfLineTable::path(std::uint64_t index) const {
  const DwarfLineFile *f = file(index);
  if (!f) return std::string();
  std::string_view dir;
  if (version >= 5) {
    if (f->dir < dirs.size()) dir = dirs[f->dir];
  } else if (f->dir == 0) {
    dir = comp_dir;
  } else if (f->dir <= dirs.size()) {
    dir = dirs[f->dir - 1];
  }
  // An absolute name drops its directory here, before the length check, so the check measures only
  // what will be joined. It also guarantees that p.back() below is called on a non-empty string.
  if (dir.empty() || (!f->name.empty() && f->name[0] == '/')) dir = std::string_view();
  // Many files may name one long directory: a bound on each path keeps a
  // caller that asks for every file's path linear.
  if (dir.size() + f->name.size() > DWARF_MAX_PATH)
    error("DWARF .debug_line offset 0x%x: path of file %llu longer than %zu bytes", offset,
          static_cast<unsigned long long>(index), DWARF_MAX_PATH);
  if (dir.empty()) return std::string(f->name);
  std::string p(dir);
  if (p.back() != '/') p += '/';
  p += f->name;
  return p;
}

std::size_t Dwarf::section_size(DwarfSect s) const { return sect(s).size(); }

bool Dwarf::line_table_offset(const DwarfUnit &u, std::uint64_t &offset) const {
  const DwarfAttr *a = attr(dies_[u.die_begin], DW_AT_stmt_list);
  if (!a) return false;
  // Both kinds are accepted because DWARF 2 and 3 write this offset as plain data4, while later
  // versions have DW_FORM_sec_offset.
  if (a->kind != DwarfValue::section_offset && a->kind != DwarfValue::unsigned_constant)
    fail(DwarfSect::info, a->offset, "DW_AT_stmt_list of form 0x%x is not a section offset", a->form);
  offset = a->u;
  return true;
}

std::string_view Dwarf::unit_comp_dir(const DwarfUnit &u) const {
  const DwarfAttr *dir = attr(dies_[u.die_begin], DW_AT_comp_dir);
  return dir && dir->kind == DwarfValue::string ? dir->str() : std::string_view();
}

const DwarfLineTable *Dwarf::line_table(const DwarfUnit &u) const {
  std::uint64_t offset = 0;
  if (!line_table_offset(u, offset)) return nullptr;
  auto it = line_tables_.find(offset);
  if (it != line_tables_.end()) return it->second.get();
  // The table is read in full before the map is touched, so a read that ends in an error leaves no
  // empty entry behind. Holding it by unique_ptr keeps the returned pointer valid while other
  // tables are added to the map.
  auto t = std::make_unique<DwarfLineTable>(read_line_table(offset, u.address_size, unit_comp_dir(u)));
  return (line_tables_[offset] = std::move(t)).get();
}

void Dwarf::line_rows(const DwarfUnit &u, DwarfRowSink &sink) const {
  std::uint64_t offset = 0;
  if (!line_table_offset(u, offset)) return;
  // The returned table is discarded, so a sink must not hold on to the table it is passed once
  // this call returns. Nothing is cached, and a second call decodes the program again.
  read_line_table(offset, u.address_size, unit_comp_dir(u), &sink);
}

namespace {

// One entry of a DWARF 5 directory or file table, field by field as its
// format describes.
struct EntryFormat {
  std::uint64_t content, form;
};

}  // namespace

// A row kept in its table (out of line: most tables go to a sink).
void Dwarf::keep_row(DwarfLineTable &t, const DwarfLineRow &r, std::uint64_t at) const {
  room(t.rows, 1, DwarfSect::line, at);
  t.rows.push_back(r);
}

DwarfLineTable Dwarf::read_line_table(std::uint64_t offset, std::uint8_t address_size, std::string_view comp_dir,
                                      DwarfRowSink *sink) const {
  const DwarfSect L = DwarfSect::line;
  if (offset >= sect(L).size()) fail(L, offset, "line table outside the section (size 0x%zx)", sect(L).size());
  Cursor c(*this, L, offset);
  DwarfLineTable t;
  t.offset = static_cast<std::uint32_t>(offset);
  t.comp_dir = comp_dir;
  std::uint32_t length = c.u32("line table length");
  if (length == 0xFFFFFFFFu) c.fail(offset, "64-bit DWARF is not supported");
  // The length counts from just after its own four bytes: a table at 0x100 with length 0x3C ends
  // at 0x140. The opcode loop and the count checks below depend on this end.
  c.set_end(c.pos() + length);
  charge(L, length, offset);
  t.version = c.u16("line table version");
  if (t.version < 2 || t.version > 5) c.fail(offset + 4, "line table version %u is not supported", t.version);
  if (t.version >= 5) {
    std::uint8_t asz = c.u8("address size");
    std::uint8_t seg = c.u8("segment selector size");
    if (asz != 4 || seg != 0) c.fail(offset + 6, "address size %u, segment selector size %u", asz, seg);
  }
  std::uint32_t header_length = c.u32("header length");
  // The header length likewise counts from after its own field, which gives the place of the first
  // opcode.
  std::uint64_t program = c.pos() + header_length;
  if (program > c.end()) c.fail(c.pos() - 4, "header length 0x%x runs past the table", header_length);
  const std::uint8_t min_inst = c.u8("minimum instruction length");
  const std::uint8_t max_ops = t.version >= 4 ? c.u8("maximum operations per instruction") : 1;
  // advance() divides by max_ops, so zero has to be refused here. Versions before 4 lack the field
  // and take 1, which selects the simple path in advance().
  if (max_ops == 0) c.fail(c.pos() - 1, "maximum operations per instruction is 0");
  const bool default_is_stmt = c.u8("default_is_stmt") != 0;
  const auto line_base = static_cast<std::int8_t>(c.u8("line_base"));
  const std::uint8_t line_range = c.u8("line_range");
  // It is the divisor for every special opcode and for DW_LNS_const_add_pc.
  if (line_range == 0) c.fail(c.pos() - 1, "line_range is 0");
  const std::uint8_t opcode_base = c.u8("opcode_base");
  if (opcode_base == 0) c.fail(c.pos() - 1, "opcode_base is 0");
  std::array<std::uint8_t, 256> operands{};
  // An opcode_base of 13 is followed by 12 lengths, for opcodes 1 to 12. They are needed only to
  // step over standard opcodes the switch below doesn't handle.
  for (unsigned i = 1; i < opcode_base; i++) operands[i] = c.u8("standard opcode lengths");

  if (t.version >= 5) {
    auto read_formats = [&](const char *what) {
      std::uint8_t n = c.u8(what);
      std::vector<EntryFormat> formats(n);
      for (EntryFormat &f : formats) {
        f.content = c.uleb("entry format");
        f.form = c.uleb("entry format");
      }
      return formats;
    };
    // Each field takes a byte at least, so a count is checked against the
    // bytes left before anything is made for it.
    auto read_entries = [&](const std::vector<EntryFormat> &formats, const char *what, auto &&add) {
      std::uint64_t at = c.pos();
      std::uint64_t count = c.uleb(what);
      // An entry without fields takes no bytes, so the comparison with the bytes left would say
      // nothing about such a count.
      if (count > 0 && formats.empty()) c.fail(at, "%s: %llu entries without fields", what, static_cast<unsigned long long>(count));
      if (count > c.left()) c.fail(at, "%s: count %llu larger than the table", what, static_cast<unsigned long long>(count));
      for (std::uint64_t i = 0; i < count; i++) {
        DwarfLineFile e;
        for (const EntryFormat &f : formats) {
          std::uint64_t field_at = c.pos();
          std::string_view str;
          std::uint64_t num = 0;
          bool is_str = false, is_md5 = false;
          switch (f.form) {
            case DW_FORM_string: str = c.cstr("path"), is_str = true; break;
            case DW_FORM_line_strp: str = string_at(DwarfSect::line_str, c.offset("path"), field_at, L), is_str = true; break;
            case DW_FORM_strp: str = string_at(DwarfSect::str, c.offset("path"), field_at, L), is_str = true; break;
            case DW_FORM_udata: num = c.uleb("entry field"); break;
            case DW_FORM_data1: num = c.u8("entry field"); break;
            case DW_FORM_data2: num = c.u16("entry field"); break;
            case DW_FORM_data4: num = c.u32("entry field"); break;
            case DW_FORM_data8: num = c.u64("entry field"); break;
            case DW_FORM_data16:
              c.need(16, "MD5");
              for (auto &b : e.md5) b = c.u8("MD5");
              is_md5 = true;
              break;
            case DW_FORM_block: c.skip(c.uleb("block length"), "block"); break;
            default:
              // The size of an unknown form is unknown too, so the fields after it could not be
              // found. An unknown content code with a known form is harmless: its value is read
              // and dropped below.
              c.fail(field_at, "%s: form 0x%llx is not supported here", what, static_cast<unsigned long long>(f.form));
          }
          // Content and form are matched together, so a path given in a numeric form, or an index
          // given as a string, leaves the entry's default in place.
          if (f.content == DW_LNCT_path && is_str) e.name = str;
          if (f.content == DW_LNCT_directory_index && !is_str) e.dir = num;
          if (f.content == DW_LNCT_MD5 && is_md5) e.has_md5 = true;
        }
        add(e);
      }
    };
    std::vector<EntryFormat> dir_formats = read_formats("directory entry format count");
    read_entries(dir_formats, "directories", [&](const DwarfLineFile &e) {
      room(t.dirs, 1, L, c.pos(), !!sink);
      t.dirs.push_back(e.name);
    });
    std::vector<EntryFormat> file_formats = read_formats("file name entry format count");
    read_entries(file_formats, "file names", [&](const DwarfLineFile &e) {
      room(t.files, 1, L, c.pos(), !!sink);
      t.files.push_back(e);
    });
  } else {
    for (;;) {
      std::string_view d = c.cstr("include directory");
      // An empty string ends the list before version 5; the file list below ends the same way.
      if (d.empty()) break;
      room(t.dirs, 1, L, c.pos(), !!sink);
      t.dirs.push_back(d);
    }
    for (;;) {
      DwarfLineFile f;
      f.name = c.cstr("file name");
      if (f.name.empty()) break;
      f.dir = c.uleb("directory index");
      c.uleb("modification time");
      c.uleb("file size");
      room(t.files, 1, L, c.pos(), !!sink);
      t.files.push_back(f);
    }
  }
  if (c.pos() > program) c.fail(offset, "line table header longer than its header length");
  // Header bytes beyond the fields read above are skipped, so the program starts where the header
  // length says.
  c.seek(program);
  // A row takes a byte of the program at least, and gcc's average four or
  // five: room for a row per four bytes saves most of the regrowth (with a
  // budget, room for a row per byte, as far as the budget has room).
  if (!sink)
    reserve_ahead(t.rows, budget_ ? c.left() + 1 : std::min<std::uint64_t>(c.left() / 4 + 1, std::uint64_t{1} << 22));

  // The state machine.
  DwarfLineRow st;
  std::uint32_t op_index = 0;
  auto reset = [&] {
    st = DwarfLineRow();
    st.is_stmt = default_is_stmt;
    op_index = 0;
  };
  // Moves the address by whole instructions and keeps the remainder in op_index. With max_ops 4,
  // op_index 3 and 2 operations, the sum 5 advances the address by one min_inst and leaves
  // op_index at 1.
  auto advance = [&](std::uint64_t ops) {
    if (max_ops == 1) {
      st.address.offset += static_cast<std::uint32_t>(min_inst * ops);
    } else {
      st.address.offset += static_cast<std::uint32_t>(min_inst * ((op_index + ops) / max_ops));
      op_index = static_cast<std::uint32_t>((op_index + ops) % max_ops);
    }
  };
  auto emit = [&] {
    if (sink)
      sink->row(t, st);  // (which counts the rows it takes)
    else
      keep_row(t, st, c.pos());
    // These describe a single row, so they are cleared once it is out; address, file, line, column
    // and is_stmt carry over to the next.
    st.discriminator = 0;
    st.basic_block = st.prologue_end = st.epilogue_begin = false;
  };
  // What each special opcode adds to the line and the operation index,
  // worked out once: most opcodes of a program are special ones.
  std::array<std::int32_t, 256> special_line{};
  std::array<std::uint32_t, 256> special_ops{};
  for (unsigned op = opcode_base; op < 256; op++) {
    // With opcode_base 13, line_base -5 and line_range 14, opcode 75 gives 62: 62 / 14 = 4
    // operations, and 62 % 14 = 6 makes the line step -5 + 6 = 1.
    special_ops[op] = (op - opcode_base) / line_range;
    special_line[op] = line_base + static_cast<int>((op - opcode_base) % line_range);
  }
  reset();
  std::uint8_t op = 0;
  while (c.next_u8(op)) {
    // Tested before the standard opcodes, because a small opcode_base turns some of their numbers
    // into special ones: with 10, opcodes 10 to 12 are special.
    if (op >= opcode_base) {
      advance(special_ops[op]);
      st.line += static_cast<std::uint32_t>(special_line[op]);
      emit();
      continue;
    }
    const std::uint64_t at = c.pos() - 1;
    if (op == 0) {
      std::uint64_t len = c.uleb("extended opcode length");
      c.need(len, "extended opcode");
      // Taken before the operands are read, so the seek after the switch lands on the next opcode
      // however much a case consumed, and unknown sub-opcodes are skipped whole.
      std::uint64_t next = c.pos() + len;
      if (len == 0) continue;
      std::uint8_t sub = c.u8("extended opcode");
      switch (sub) {
        case DW_LNE_end_sequence:
          st.end_sequence = true;
          emit();
          // Must follow emit(), which needs the final address; the next sequence then starts from
          // fresh registers.
          reset();
          break;
        case DW_LNE_set_address:
          // The length includes the sub-opcode byte, so a 4-byte address has length 5.
          if (len - 1 != address_size) c.fail(at, "DW_LNE_set_address with %llu bytes", static_cast<unsigned long long>(len - 1));
          st.address = c.address("address");
          op_index = 0;
          break;
        case DW_LNE_define_file: {
          DwarfLineFile f;
          f.name = c.cstr("file name");
          f.dir = c.uleb("directory index");
          c.uleb("modification time");
          c.uleb("file size");
          room(t.files, 1, L, at, !!sink);
          // Appended to the header's files, so the new entry takes the next index for later
          // DW_LNS_set_file opcodes.
          t.files.push_back(f);
          break;
        }
        case DW_LNE_set_discriminator:
          st.discriminator = c.uleb32("discriminator");
          break;
        default:
          break;
      }
      c.seek(next);
      continue;
    }
    switch (op) {
      case DW_LNS_copy: emit(); break;
      case DW_LNS_advance_pc: advance(c.uleb("address advance")); break;
      case DW_LNS_advance_line: st.line += static_cast<std::uint32_t>(c.sleb("line advance")); break;
      case DW_LNS_set_file: st.file = static_cast<std::uint32_t>(c.uleb("file")); break;
      case DW_LNS_set_column: st.column = static_cast<std::uint32_t>(c.uleb("column")); break;
      case DW_LNS_negate_stmt: st.is_stmt = !st.is_stmt; break;
      case DW_LNS_set_basic_block: st.basic_block = true; break;
      // The address step of special opcode 255, without its line change or row: (255 - 13) / 14 =
      // 17 operations.
      case DW_LNS_const_add_pc: advance((255u - opcode_base) / line_range); break;
      case DW_LNS_fixed_advance_pc:
        // The operand is a plain 16-bit value, not a ULEB128, and is not multiplied by min_inst.
        st.address.offset += c.u16("address advance");
        op_index = 0;
        break;
      case DW_LNS_set_prologue_end: st.prologue_end = true; break;
      case DW_LNS_set_epilogue_begin: st.epilogue_begin = true; break;
      default:
        // An opcode this reader does not know (DW_LNS_set_isa among them):
        // the header says how many ULEB128 operands to skip.
        for (unsigned i = 0; i < operands[op]; i++) c.uleb("operand");
        break;
    }
  }
  // Counts only rows kept in the table; with a sink t.rows is empty and this adds nothing.
  if (budget_) budget_->steps += t.rows.size();
  return t;
}

}  // namespace tarvok
