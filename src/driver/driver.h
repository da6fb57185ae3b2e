// The driver: the run's state and the walk over the inputs, the top layer
// that makes the run's settings and services and a context for each module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aout/aoutimport.h"
#include "driver/tarvokmain.h"
#include "omf/module.h"
#include "support/clock.h"
#include "support/diag.h"
#include "support/mapped.h"
#include "support/options.h"
#include "support/outfile.h"
#include "support/paths.h"
#include "support/view.h"

namespace tarvok {

struct omflib;

// What the driver keeps for the whole run besides the settings: where the
// module being converted goes, the response file, the files to delete at
// the end, and the open input.
struct DriverState : ModuleOutput {
  std::FILE *response_file = nullptr;
  int response_first = 1;
  // The object file's stdio buffer (glibc takes no size from setvbuf without
  // a buffer of the caller's: it would write a page at a time).
  std::unique_ptr<char[]> out_buffer;

  std::vector<std::string> files_to_delete;  // in conversion order

  InputArchive input;  // the open input, while it is converted
  MappedInput input_map;  // its bytes, when it is large enough to map

  // The outputs being written, each put in place only when complete.
  OutputFile object_out, library_out, response_out;
  // Every input of the run by its identity, so that no output overwrites one.
  struct FileIdHash {
    std::size_t operator()(const FileId &id) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ull ^
                                        static_cast<std::uint64_t>(id.dev));
    }
  };
  std::unordered_map<FileId, std::string, FileIdHash> input_ids;
};

// What a test or fuzz target gives a run: where warnings go (standard
// error when none), and a clock that stands still.
struct RunHooks {
  RunHooks() = default;
  explicit RunHooks(WarningSink *w, std::optional<ClockTime> t = std::nullopt) : warnings(w), fixed_time(t) {}
  WarningSink *warnings = nullptr;
  std::optional<ClockTime> fixed_time;
};

// One run of the program: reads the command line into its settings, then
// converts each input, handing the front ends the run's settings and
// services.  Nothing of it outlives the run.
class Driver {
 public:
  explicit Driver(const RunHooks &hooks = {});
  ~Driver();
  Driver(const Driver &) = delete;
  Driver &operator=(const Driver &) = delete;

  // The settings, diagnostics, clock and weak-name stamp as the front ends
  // take them.
  RunContext context() { return RunContext{opt, diag, clock, weak_stamp}; }

  int run(int argc, char **argv);
  void make_out_fname(const std::optional<std::string> &dst_fname, const std::string &inp_fname, const char *ext);
  // The name an input's output gets without -o; none when it is too long.
  std::optional<std::string> derived_out_fname(const std::string &inp_fname, const char *ext) const;
  void convert_image(const std::uint8_t *data, std::size_t size);
  void to_omf(std::FILE *f, long size);
  void convert(const std::string &src_fname, const std::optional<std::string> &dst_fname);
  void open_output();
  void close_output();
  // Removes every unfinished output; what stood under their names stays.
  void discard_output();
  // Refuses an output name that designates one of the run's inputs.
  void check_not_input(const std::string &out_fname) const;

  Options opt;  // filled while the command line is read, only read after
  Diag diag;
  Clock clock;
  WeakStamp weak_stamp;
  DriverState conv;

  struct ParsedOptions;
  struct MemberName;
  struct LongNames;
  struct GnuNames;
  class ExtractNames;

 private:
  void apply_option(char c, const char *arg, ParsedOptions &p);
  ParsedOptions parse_options(const std::vector<Arg> &args);
  void read_ld_type();
  void read_source_date_epoch();
  void finish_response_file();
  void open_response_file();
  void check_outputs(const std::vector<std::string> &inputs, const std::optional<std::string> &opt_o);
  void read_gnu_names(std::FILE *f, long size, GnuNames &gn);
  const MemberName &resolve_gnu_name(const std::string &ref, std::uint64_t off, GnuNames &gn);
  void read_long_names(std::FILE *f, long size, LongNames &ln);
  int choose_page_size(const std::string &archive);
  void convert_member(std::FILE *f, const MemberName &member, long size, omflib *lib, ExtractNames &extracted);
  void convert_archive(std::FILE *f, const std::optional<std::string> &dst_fname);
  [[noreturn]] void library_error(const std::string &msg);
  std::string module_name(const std::string &member, const std::string &base);
  void delete_files();
};

// The whole program: runs a Driver and reports what ends it; returns the
// exit status.
int run_main(int argc, char **argv, const RunHooks &hooks = {});

}  // namespace tarvok
