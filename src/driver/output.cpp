/*
 * Opens, closes and discards the output object, and removes the files listed for deletion. A
 * non-null conv.out_file marks an open object: closing and discarding return at once without it
 * and clear it before fclose, so no stream is closed twice.
 */
#include "driver/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "support/diag.h"

namespace tarvok {

void Driver::open_output() {
  conv.out_file = std::fopen(conv.out_fname.c_str(), "wb");
  if (!conv.out_file) error("Cannot create output file `%s'", conv.out_fname.c_str());
  constexpr std::size_t OUT_BUFFER_SIZE = std::size_t{1} << 16;
  // One buffer serves each output in turn. It must outlive the stream, and setvbuf has to come
  // before the first write.
  if (!conv.out_buffer) conv.out_buffer = std::make_unique<char[]>(OUT_BUFFER_SIZE);
  static_cast<void>(std::setvbuf(conv.out_file, conv.out_buffer.get(), _IOFBF, OUT_BUFFER_SIZE));
  if (conv.response_file) {
    // The separator goes before each entry but the first: names a and b give `+a &`, a new line,
    // then `+b`.
    if (!conv.response_first) std::fputs(" &\n", conv.response_file);
    conv.response_first = 0;
    std::string name = conv.out_fname;
    convert_filename(name);
    std::fprintf(conv.response_file, "%s %s", opt.response_replace ? "-+" : "+", name.c_str());
  }
}

void Driver::close_output() {
  std::FILE *f = conv.out_file;
  if (!f) return;
  bool bad = std::fflush(f) != 0 || std::ferror(f);
  conv.out_file = nullptr;
  if (std::fclose(f) != 0) bad = true;
  if (bad) error("Write error on output file `%s'", conv.out_fname.c_str());
}

void Driver::discard_output() {
  std::FILE *f = conv.out_file;
  if (!f) return;
  conv.out_file = nullptr;
  std::fclose(f);
  struct stat st;
  if (lstat(conv.out_fname.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(conv.out_fname.c_str());
}

void Driver::delete_files() {
  for (auto it = conv.files_to_delete.rbegin(); it != conv.files_to_delete.rend(); ++it)
    std::remove(it->c_str());
}

}  // namespace tarvok
