/*
 * Holds the shared conversion state, resets its per-module part between files, and handles the
 * output object through free functions. These take conv.out_file as the mark of an open object:
 * closing or discarding without one returns at once.
 */
#include "driver/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "support/diag.h"
#include "driver/legacy.h"
#include "elf/elfmodel.h"
#include "omf/omf.h"

namespace tarvok {

ConvState conv;

// Indices restart at 1 and the tables at empty, so nothing numbered for one module carries into
// the next. The open files and the deletion list are left as they are.
void cleanup_for_next_file() {
  end_module_warnings();
  conv.stabs = StabTable{};
  conv.clear_lnames();
  conv.segdef_index = 1;
  conv.group_index = 1;
  conv.sym_index = 1;
  conv.weak_zero_index = 0;
  conv.tt = {};
  conv.sst = {};
  conv.sst_reloc = {};
  conv.tt_boundary = {};
  conv.sst_boundary = {};
}

void open_output() {
  conv.out_file = std::fopen(conv.out_fname.c_str(), "wb");
  if (!conv.out_file) error("Cannot create output file `%s'", conv.out_fname.c_str());
  static_cast<void>(std::setvbuf(conv.out_file, nullptr, _IOFBF, 1 << 16));
  if (conv.response_file) {
    if (!conv.response_first) std::fputs(" &\n", conv.response_file);
    conv.response_first = 0;
    std::string name = conv.out_fname;
    convert_filename(name);
    std::fprintf(conv.response_file, "%s %s", opt.response_replace ? "-+" : "+", name.c_str());
  }
}

void close_output() {
  std::FILE *f = conv.out_file;
  if (!f) return;
  // Buffered bytes may fail only when they are flushed, and fclose can fail as well, so both
  // results count.
  bool bad = std::fflush(f) != 0 || std::ferror(f);
  conv.out_file = nullptr;
  if (std::fclose(f) != 0) bad = true;
  if (bad) error("Write error on output file `%s'", conv.out_fname.c_str());
}

void discard_output() {
  std::FILE *f = conv.out_file;
  if (!f) return;
  conv.out_file = nullptr;
  std::fclose(f);
  struct stat st;
  // lstat looks at the name itself: a symbolic link is not followed and stays in place.
  if (lstat(conv.out_fname.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(conv.out_fname.c_str());
}







void delete_files() {
  for (auto it = conv.files_to_delete.rbegin(); it != conv.files_to_delete.rend(); ++it)
    std::remove(it->c_str());
}

}  // namespace tarvok
