// Source line numbers of an ELF module as HLL line-number tables in
// LINNUM32 records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug/sourcefiles.h"
#include "support/bigalloc.h"
#include "omf/omf.h"

namespace tarvok {

struct segment;

struct line_entry {
  std::uint32_t addr = 0;       // offset of the line's code in its segment
  std::int32_t line = 0;        // -1: dropped
  std::int32_t file_index = 0;  // into the source file list, from 0
  segment *seg = nullptr;
};
// A module's line entries: one per line row, filled once (see BigAllocator).
using line_entries = std::vector<line_entry, BigAllocator<line_entry>>;

// Sorted by segment (SEGDEF index), address, file and line; of several
// entries for one address of a segment only the last stays live.  Entries
// without a segment are never written and are dropped here.
void sort_and_thin_lines(line_entries &lines);

// The header count has 16 bits: a segment with more live lines than that
// gets several tables of at most this many entries each.
constexpr std::size_t MAX_LINES_PER_TABLE = 0xFFFF;

// Appends the LINNUM32 records (and, from HLL version 4 on, their FIXUPP32
// records) for sorted, thinned entries; segments are taken in the order
// of `segments`.  Marks each segment that gets lines.
void write_linnum_tables(omf_record_list &out, line_entries &lines,
                         const std::vector<segment *> &segments, int hll_version, int flat_index,
                         const SourceFiles &files);

// All LINNUM32 records of the ELF module being converted.
void write_linnum();

}  // namespace tarvok
