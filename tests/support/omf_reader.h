// A checking reader for OMF object modules and OMF libraries, for tests.
//
// Written from the published OMF record layouts, independently of the
// converter: it decodes every record kind the converter writes, checks the
// framing, the index references and the fixups, and lists the records in a
// stable text form that tests can compare against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok::test {

using ByteView = std::span<const std::uint8_t>;

// Record type bytes.
namespace omf {
inline constexpr std::uint8_t THEADR = 0x80;
inline constexpr std::uint8_t COMENT = 0x88;
inline constexpr std::uint8_t MODEND = 0x8A;
inline constexpr std::uint8_t MODEND32 = 0x8B;
inline constexpr std::uint8_t EXTDEF = 0x8C;
inline constexpr std::uint8_t PUBDEF = 0x90;
inline constexpr std::uint8_t PUBDEF32 = 0x91;
inline constexpr std::uint8_t LINNUM = 0x94;
inline constexpr std::uint8_t LINNUM32 = 0x95;
inline constexpr std::uint8_t LNAMES = 0x96;
inline constexpr std::uint8_t SEGDEF = 0x98;
inline constexpr std::uint8_t SEGDEF32 = 0x99;
inline constexpr std::uint8_t GRPDEF = 0x9A;
inline constexpr std::uint8_t FIXUPP = 0x9C;
inline constexpr std::uint8_t FIXUPP32 = 0x9D;
inline constexpr std::uint8_t LEDATA = 0xA0;
inline constexpr std::uint8_t LEDATA32 = 0xA1;
inline constexpr std::uint8_t COMDEF = 0xB0;
inline constexpr std::uint8_t ALIAS = 0xC6;
inline constexpr std::uint8_t LIBHDR = 0xF0;
inline constexpr std::uint8_t LIBEND = 0xF1;
}  // namespace omf

// One framed record; `data` excludes the checksum byte.
struct OmfRecord {
  std::size_t offset = 0;  // file offset of the type byte
  std::uint8_t type = 0;
  std::vector<std::uint8_t> data;
};

struct OmfSegdef {
  std::uint8_t acbp = 0;
  std::uint64_t length = 0;  // the B bit already applied (65536 or 4 GiB)
  unsigned name_index = 0, class_index = 0, overlay_index = 0;
  std::string name, class_name, overlay_name;
  bool is32 = false;  // SEGDEF32 record

  unsigned alignment_field() const { return acbp >> 5; }
  unsigned combination() const { return (acbp >> 2) & 7; }
  bool use32() const { return acbp & 1; }
};

// Alignment in bytes for the A field of ACBP, or 0 for absolute/invalid.
std::uint32_t segment_alignment(unsigned alignment_field);

struct OmfGrpdef {
  unsigned name_index = 0;
  std::string name;
  std::vector<unsigned> segments;  // SEGDEF indexes
};

// External names: EXTDEF and COMDEF entries share one index space.
struct OmfExtern {
  std::string name;
  unsigned type_index = 0;
  bool communal = false;
};

struct OmfComdef {
  unsigned extern_index = 0;
  std::string name;
  unsigned type_index = 0;
  std::uint8_t data_type = 0;  // 0x62 near, 0x61 far
  std::uint64_t length = 0;    // far: elements * element size
};

struct OmfPublic {
  std::string name;
  unsigned group = 0, segment = 0;
  std::uint16_t frame = 0;  // only when segment is 0
  std::uint32_t offset = 0;
  unsigned type_index = 0;
  bool is32 = false;
};

struct OmfWeakExtern {
  unsigned weak = 0, fallback = 0;  // external indexes
};

struct OmfAlias {
  std::string alias, substitute;
};

struct OmfImpdef {
  bool by_ordinal = false;
  std::string internal_name, module_name, entry_name;
  std::uint16_t ordinal = 0;
};

struct OmfExpdef {
  std::uint8_t flags = 0;
  std::string exported_name, internal_name;
  std::uint16_t ordinal = 0;
};

struct OmfComment {
  std::uint8_t attributes = 0, comment_class = 0;
  std::vector<std::uint8_t> text;
};

// Frame and target of a fixup or of a start address, threads resolved.
struct OmfReference {
  std::uint8_t frame_method = 0;   // F0..F5
  std::uint32_t frame_datum = 0;   // index or frame number; 0 for F4/F5
  std::uint8_t target_method = 0;  // T0..T6, bit 2 set: no displacement given
  std::uint32_t target_datum = 0;
  std::uint32_t displacement = 0;  // 0 when bit 2 of target_method is set
};

struct OmfFixup : OmfReference {
  std::uint32_t record_offset = 0;  // within the data bytes of the record followed
  std::uint32_t location = 0;       // within the segment (LEDATA offset added)
  std::uint8_t loc_type = 0;        // 1 16-bit offset, 2 base, 9 32-bit offset, ...
  bool segment_relative = false;    // M bit
  int frame_thread = -1, target_thread = -1;  // thread used, or -1
};

// Size in bytes of the field that a location type patches, 0 if invalid.
unsigned fixup_field_size(unsigned loc_type);

struct OmfData {
  unsigned segment = 0;
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> bytes;
  bool is32 = false;
  std::vector<OmfFixup> fixups;
};

struct OmfLinnum {
  unsigned group = 0, segment = 0;
  std::vector<std::uint8_t> bytes;  // the line table after the base indexes
  bool is32 = false;
  std::vector<OmfFixup> fixups;
};

struct OmfModend {
  bool present = false, is32 = false;
  std::uint8_t module_type = 0;
  bool has_start = false;
  OmfReference start;
};

struct OmfDebugStyle {
  std::uint8_t version = 0;
  std::string style;  // "HL"
};

struct OmfModule {
  std::size_t offset = 0;  // of the first record in the image
  std::size_t size = 0;    // bytes up to and including MODEND
  std::string name;        // THEADR
  std::vector<OmfRecord> records;

  std::vector<std::string> lnames;  // lnames[i - 1] has index i
  std::vector<OmfSegdef> segdefs;
  std::vector<OmfGrpdef> grpdefs;
  std::vector<OmfExtern> externs;
  std::vector<OmfComdef> comdefs;
  std::vector<OmfPublic> publics;
  std::vector<OmfWeakExtern> weak_externs;
  std::vector<OmfAlias> aliases;
  std::vector<OmfComment> comments;  // every COMENT, decoded or not
  std::vector<OmfImpdef> impdefs;
  std::vector<OmfExpdef> expdefs;
  std::vector<std::string> default_libraries;
  std::optional<std::uint16_t> tis_level;
  std::optional<OmfDebugStyle> debug_style;
  std::optional<std::string> dbgpack;
  std::optional<std::string> idmdll;
  int link_pass_separators = 0;
  std::vector<OmfData> data;
  std::vector<OmfLinnum> linnums;
  OmfModend modend;

  std::vector<std::string> listing;   // one line per record or entry
  std::vector<std::size_t> listing_record;  // for each line, its record's index in `records`
  std::vector<std::string> problems;  // empty: the module is valid
};

// How the listing is written.  The plain form gives indexes and numbers
// only (what tests compare); spelled out, every index is followed by the
// name it refers to, and the bit fields of SEGDEF and FIXUP are named
// (what a reader of a dump wants).
struct ReadOptions {
  bool spell_out = false;
};

struct OmfFile {
  std::vector<OmfModule> modules;
  std::vector<std::string> problems;  // of all modules
};

// Parses the module whose THEADR starts at `offset`, up to its MODEND.
OmfModule parse_module(ByteView image, std::size_t offset, const ReadOptions &options = {});

// An object file: one or more modules filling the whole image.
OmfFile read_object(ByteView image, const ReadOptions &options = {});

// The segment's contents as its LEDATA records give them (zeros elsewhere).
std::vector<std::uint8_t> segment_contents(const OmfModule &module, unsigned segdef_index);

// The listing joined with newlines (each line ends with one).
std::string listing_text(const OmfModule &module);
std::string listing_text(const OmfFile &file);

// Helpers for building test inputs. frame_record frames one record: type,
// length (data + checksum), data, checksum; omf_name encodes a name as its
// length byte and characters.
std::vector<std::uint8_t> frame_record(std::uint8_t type, const std::vector<std::uint8_t> &data);
std::vector<std::uint8_t> omf_name(std::string_view name);

// ---- Libraries ----

struct OmfLibrary {
  std::uint32_t page_size = 0;
  std::uint32_t dictionary_offset = 0;
  std::uint16_t dictionary_blocks = 0;
  std::uint8_t flags = 0;  // bit 0: names compared with case
  std::vector<OmfModule> modules;
  std::vector<std::uint8_t> dictionary;  // dictionary_blocks * 512 bytes
  std::vector<std::string> problems;

  // The module starting at that page, or none.
  const OmfModule *module_at_page(std::uint16_t page) const;
};

OmfLibrary read_library(ByteView image, const ReadOptions &options = {});

struct DictionaryHash {
  std::uint16_t block = 0, block_delta = 0, bucket = 0, bucket_delta = 0;
};

// The dictionary hash of a name (hashed with its length byte).
DictionaryHash dictionary_hash(std::string_view name, unsigned blocks);

// Page of the module that the dictionary names for `name`.
std::optional<std::uint16_t> lib_lookup(const OmfLibrary &lib, std::string_view name);

struct DictionaryEntry {
  std::string name;
  std::uint16_t page = 0;
  unsigned block = 0, bucket = 0;
};

// Every entry of every block, in block and bucket order.
std::vector<DictionaryEntry> all_dictionary_names(const OmfLibrary &lib);

}  // namespace tarvok::test
