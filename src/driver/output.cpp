/*
 * Opens, finishes and abandons the output files of a run, and refuses an output that is one of the
 * inputs. open_output() and close_output() bracket the writing of one object; discard_output()
 * drops whatever is unfinished after a failure. They share conv, where a null stream pointer means
 * that nothing is open.
 */
#include "driver/driver.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "support/diag.h"

namespace tarvok {

void Driver::check_not_input(const std::string &out_fname) const {
  FileId id;
  if (conv.input_ids.empty() || !file_id(out_fname, id)) return;
  auto it = conv.input_ids.find(id);
  if (it != conv.input_ids.end())
    error("Output file `%s' would overwrite the input file `%s'; choose another output name", out_fname.c_str(),
          it->second.c_str());
}

void Driver::open_output() {
  check_not_input(conv.out_fname);
  conv.out_file = conv.object_out.open(conv.out_fname);
  if (!conv.out_file) error("Cannot create output file `%s': %s", conv.out_fname.c_str(), reason(errno).c_str());
  constexpr std::size_t OUT_BUFFER_SIZE = std::size_t{1} << 16;
  // Allocated once and used again for later outputs; it has to outlive the stream that setvbuf()
  // gives it to.
  if (!conv.out_buffer) conv.out_buffer = std::make_unique<char[]>(OUT_BUFFER_SIZE);
  static_cast<void>(std::setvbuf(conv.out_file, conv.out_buffer.get(), _IOFBF, OUT_BUFFER_SIZE));
  // The continuation mark goes before each entry but the first, so the last entry never ends in
  // one.
  if (conv.response_file) {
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
  errno = 0;
  bool bad = std::fflush(f) != 0 || std::ferror(f);
  // Saved here because fclose() may change errno.
  int err = errno;
  conv.out_file = nullptr;
  if (std::fclose(f) != 0 && !bad) {
    bad = true;
    err = errno;
  }
  if (bad) {
    conv.object_out.discard();
    error("Write error on output file `%s': %s", conv.out_fname.c_str(), reason(err ? err : EIO).c_str());
  }
  if (!conv.object_out.commit())
    error("Cannot create output file `%s': %s", conv.out_fname.c_str(), reason(errno).c_str());
}

void Driver::discard_output() {
  if (std::FILE *f = conv.out_file) {
    // Cleared before closing, so that ~Driver() cannot close the stream a second time.
    conv.out_file = nullptr;
    std::fclose(f);
  }
  conv.object_out.discard();
  conv.out_lib = nullptr;
  conv.library_out.discard();
  if (std::FILE *f = conv.response_file) {
    conv.response_file = nullptr;
    std::fclose(f);
  }
  conv.response_out.discard();
}

void Driver::delete_files() {
  for (auto it = conv.files_to_delete.rbegin(); it != conv.files_to_delete.rend(); ++it)
    std::remove(it->c_str());
}

}  // namespace tarvok
