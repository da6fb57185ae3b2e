// The input file an a.out module comes from, as the import definitions of
// import libraries search it: strings found at symbols of its other members.
// (The import and export records themselves are written by AoutConverter.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

namespace tarvok {

// Strings found at symbols of other members of the input archive (for the
// import tables of a.out import libraries), and an index of the first
// definition of each name among the members searched so far, so that the
// archive is read at most once per input file.
struct ModstrCache {
  struct Definition {
    long member = 0;  // file offset of the member's data
    long size = 0;
    std::uint8_t type = 0;  // N_TEXT | N_EXT or N_DATA | N_EXT
    std::uint32_t value = 0;
  };
  std::unordered_map<std::string, std::string> strings;  // modstr_cache: symbol -> str
  std::unordered_map<std::string, Definition> definitions;
  long next_member = 8;       // header offset where the search goes on
  bool search_ended = false;  // end of the archive, or a member that ends the search
};

// The input file being converted, open while it is, and what its other
// members gave so far.
struct InputArchive {
  std::FILE *file = nullptr;
  ModstrCache modstr_cache;
};

}  // namespace tarvok
