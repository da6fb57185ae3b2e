// A small OMF linker for the OS/2 flat 32-bit model that writes an i386 ELF
// executable, so that converted freestanding programs can be run in tests.
//
// Object modules are loaded in link order; libraries are searched through
// their dictionaries for names still undefined. Segments of the same name
// and class are combined and placed by class: CODE, CONST, then DATA and
// other classes, then uninitialised segments (class BSS or STACK, stack
// combination) and communals. Debug segments (classes DEBSYM/DEBTYP) and
// line numbers are dropped.
//
// Names resolve in this order: a plain public; WEAK$ZERO, an absolute 0 the
// linker defines; a communal (COMDEF), allocated only when no public has the
// name; the first public in link order named name + "$w$..." (a weak
// definition); for a weak external (WKEXT), its default. Only externals that
// none of these resolves, weak ones excepted, make the linker search the
// libraries.
//
// Fixups (threads resolved by the reader) add to the field's old content:
// segment-relative, target - frame base; self-relative, target - the end of
// the field. Frame bases: FLAT 0, another group its lowest member segment,
// a segment (F0, F4) its combined segment, an external (F2) the group or
// segment of its public; F5 takes the target's. Locations: 32-bit offsets
// (9, 13), 16-bit offsets (1, 5) and low bytes (0) with a range check,
// segment bases (2) and the selector halves of pointers (3, 11) get
// LinkOptions::selector. Fixups of dropped debug segments are skipped.
//
// The entry point is the public named by LinkOptions::entry; when no public
// has that name (or the name is empty), the start address in the MODEND of
// the first module that has one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tarvok::test {

struct LinkInput {
  std::string name;  // for messages
  std::vector<std::uint8_t> bytes;  // an OMF object file or an OMF library (LIBHDR first)
};

struct LinkOptions {
  std::string entry = "_start";
  std::uint32_t base_address = 0x08048000;  // address of the ELF header, page aligned
  std::uint16_t selector = 0;  // written by segment-base fixups, which flat code does not use
};

struct PlacedSegment {
  std::string name, class_name;
  std::uint32_t address = 0, size = 0;
  bool uninitialised = false;
};

struct LinkResult {
  bool ok = false;
  std::string error;
  std::vector<std::uint8_t> image;  // the ELF executable
  std::uint32_t entry = 0;
  std::map<std::string, std::uint32_t> symbols;  // publics and communals by address
  std::vector<PlacedSegment> segments;  // in address order
  std::vector<std::string> modules;  // THEADR names of the linked modules, in link order
};

LinkResult link_flat(const std::vector<LinkInput> &inputs, const LinkOptions &options = {});

// Writes the image with mode 0755; false (and a message) when it fails.
bool write_executable(const std::filesystem::path &path, const std::vector<std::uint8_t> &image,
                      std::string *error = nullptr);

}  // namespace tarvok::test
