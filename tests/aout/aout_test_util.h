// In-process conversion of a.out images for the a.out front end's tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "aout/tarvokaout.h"
#include "support/diag.h"
#include "aout/aoutmodule.h"
#include "omf/weakname.h"
#include "support/clock.h"
#include "support/image_builder.h"
#include "support/omf_reader.h"

namespace tarvok::test {

// Warnings (and -u listing lines) as a test reads them.
struct AoutWarnings : WarningSink {
  std::string text;
  void write(const std::string &line) override { text += line; }
};

// Reads back everything written to `f` and closes it.
inline Bytes read_back(std::FILE *f) {
  Bytes out;
  std::fflush(f);
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  return out;
}

struct AoutResult {
  bool ok = false;
  std::string error;     // message of error(), when !ok
  std::string warnings;  // warnings and listing lines
  Bytes bytes;           // the records written (also up to an error)
  OmfModule module;      // parsed when ok
  std::vector<std::string> problems;
};

// What a run gives the a.out front end, made afresh for each test: the
// settings as main() leaves them before the first input (the default
// group), warnings a test can read, a fixed clock, a new weak-name stamp.
struct AoutParts {
  Options options;
  AoutWarnings captured;
  Diag diagnostics{&captured};
  Clock test_clock;
  WeakStamp stamp;
  InputArchive archive;
  RunContext run{options, diagnostics, test_clock, stamp};
  AoutParts() { reset_parts(); }
  void reset_parts() {
    options = Options{};
    add_groupdef(options, "DGROUP=DATA32,BSS32");
    test_clock.fix(ClockTime{0x12345678, 0x4242});  // also the compile-unit record's date
    stamp = WeakStamp{};
    diagnostics.set_quiet(false);
    diagnostics.end_module();
    captured.text.clear();
  }
};

// A converter for the tests that drive the front end's pieces, with the
// parts it was made with; aout_convert() converts a whole image with a
// converter of its own under the settings as they are then.
class AoutHarness : public AoutParts, public aout::AoutConverter {
 public:
  AoutHarness() : AoutConverter(run, ModuleOutput{}, archive) {}
  ~AoutHarness() {
    if (conv.out_file) std::fclose(conv.out_file);
  }

  // The start state again: settings, stamp, weak names, and the module's
  // output and names (a test sets up the a.out module itself).
  void aout_reset() {
    reset_parts();
    if (conv.out_file) std::fclose(conv.out_file);
    conv = ModuleConversion{};
    weak = WeakNames(stamp, test_clock, diagnostics, options);
  }
  // The warnings from here on.
  AoutWarnings &fresh_warnings() {
    captured.text.clear();
    return captured;
  }
  void aout_release() {}

  // Converts `image` as the input "in.o" into the object file "out.obj".
  AoutResult aout_convert(const Bytes &image) {
    AoutResult r;
    captured.text.clear();
    diagnostics.set_quiet(options.quiet != 0);
    ModuleOutput out;
    out.out_fname = "out.obj";
    out.inp_fname = out.error_fname = "in.o";
    out.out_file = std::tmpfile();
    try {
      convert_aout(run, out, archive, image.data(), image.size());
      r.ok = true;
    } catch (const Exit &e) {
      r.error = e.message;
    }
    r.bytes = read_back(out.out_file);
    r.warnings = captured.text;
    if (r.ok) {
      OmfFile file = read_object(r.bytes);
      r.problems = file.problems;
      if (!file.modules.empty()) r.module = file.modules[0];
    }
    return r;
  }
};

// The records of a module as (type, data) pairs, for byte comparisons.
inline std::vector<std::pair<int, Bytes>> records_of(const OmfModule &m, int type) {
  std::vector<std::pair<int, Bytes>> out;
  for (const OmfRecord &rec : m.records)
    if (rec.type == type) out.emplace_back(rec.type, rec.data);
  return out;
}

// Splits framed records (type, length, data, checksum) into type and data.
inline std::vector<std::pair<int, Bytes>> split_records(const Bytes &all) {
  std::vector<std::pair<int, Bytes>> out;
  for (std::size_t i = 0; i + 3 <= all.size();) {
    std::size_t len = all[i + 1] | all[i + 2] << 8;
    if (len == 0 || i + 3 + len > all.size()) break;
    out.emplace_back(all[i], Bytes(all.begin() + static_cast<long>(i + 3), all.begin() + static_cast<long>(i + 2 + len)));
    i += 3 + len;
  }
  return out;
}

inline std::string hex(const Bytes &b) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < b.size(); i++) {
    std::snprintf(buf, sizeof buf, "%02x", b[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

}  // namespace tarvok::test
