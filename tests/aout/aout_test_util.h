// In-process conversion of a.out images for the a.out front end's tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "aout/tarvokaout.h"
#include "support/diag.h"
#include "driver/legacy.h"
#include "driver/state.h"
#include "driver/tarvokmain.h"
#include "omf/weakname.h"
#include "support/clock.h"
#include "support/image_builder.h"
#include "support/omf_reader.h"

namespace tarvok::test {

// Warnings (and -u listing lines) written while it lives.
struct AoutWarnings : WarningSink {
  std::string text;
  AoutWarnings() { set_warning_sink(this); }
  ~AoutWarnings() override { set_warning_sink(nullptr); }
  void write(const std::string &line) override { text += line; }
};

struct AoutResult {
  bool ok = false;
  std::string error;     // message of error(), when !ok
  std::string warnings;  // warnings and listing lines
  Bytes bytes;           // the records written (also up to an error)
  OmfModule module;      // parsed when ok
  std::vector<std::string> problems;
};

// Program state as main() leaves it before the first input: default options
// with the default group, a fixed clock, fresh weak-name state.
inline void aout_reset() {
  reset_program_state();
  add_groupdef(opt, "DGROUP=DATA32,BSS32");
  weak_reset_run();
  clock_fix(ClockTime{0x12345678, 0x4242});  // also the compile-unit record's date
}

inline void aout_release() {
  clock_release();
  weak_reset_run();
  reset_program_state();
}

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

// Converts `image` as the input "in.o" into the object file "out.obj" with
// the options as they are set now; the program state stays as it is.
inline AoutResult aout_convert(const Bytes &image) {
  AoutResult r;
  AoutWarnings w;
  conv.out_fname = "out.obj";
  conv.inp_fname = conv.error_fname = "in.o";
  conv.out_file = std::tmpfile();
  try {
    convert_aout(image.data(), image.size());
    r.ok = true;
  } catch (const Exit &e) {
    r.error = e.message;
  }
  std::FILE *f = conv.out_file;
  conv.out_file = nullptr;
  r.bytes = read_back(f);
  r.warnings = w.text;
  if (r.ok) {
    OmfFile file = read_object(r.bytes);
    r.problems = file.problems;
    if (!file.modules.empty()) r.module = file.modules[0];
  }
  return r;
}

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
