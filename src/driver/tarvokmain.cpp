/*
 * Runs the command line: gathers the arguments, turns them into settings, converts each input and
 * maps failures to an exit status. run_main() builds a Driver and calls run(), which applies the
 * environment before the options. parse_options() cuts arguments into option letters and hands
 * each to apply_option(), which writes to opt or to ParsedOptions. Failures travel up as Exit
 * exceptions: status 1 brings the usage screen, 2 the removal of unfinished outputs, and 255
 * reports trouble while the argument vector is built.
 */
#include "driver/tarvokmain.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "debug/hll.h"
#include "support/diag.h"
#include "driver/input.h"
#include "driver/driver.h"
#include "omf/weakname.h"
#include "elf/elfmodel.h"
#include "omf/omf.h"
#include "support/clock.h"

namespace tarvok {

namespace {

// In getopt notation: a letter alone is a flag, one colon means a required argument, two an
// optional one that must be attached. Keep it in step with apply_option(): a case that uses arg
// without testing it for null relies on the single colon here.
constexpr const char *optstring = "bdD:h:i:jI:m:l::o:P:p:qO:r:R:tsuvxwzZ:G:";

// Each entry is printed with puts(), which adds the line end.
const char *const usage_lines[] = {
    "tarvok",
    "tarvok " TARVOK_VERSION " -- Copyright (c) 2026 the tarvok developers",
    " a.out specific code is",
    "tarvok a.out front end " TARVOK_VERSION " -- Copyright (c) 2026 the tarvok developers",
    "",
    "Usage:",
    "  tarvok [-dqs] [-l[<symbol>]] [-m <symbol>] [-p <page_size>]",
    "         [-i <default_lib>] [-I <idmdll>] [-D <dataseg>]",
    "         [-D <sold>=<snew>]",
    "         -o <output_file> <input_file>",
    "  tarvok [-dqsx] [-l[<symbol>]] [-m <symbol>] [-p <page_size>]",
    "         [-O <directory>] [-r|R <response_file>] [-i <default_lib>]",
    "         [-I <idmdll>] [-D <dataseg>] [-D <sold>=<snew>]",
    "         <input_file>...",
    "",
    "Common Options:",
    "  -b                 Always use 32-bit records and big segments",
    "  -d                 Delete input files except for archives",
    "  -h <hll_version>   Write HLL version 3, 4 or 6 (default 4)",
    "  -i <default_lib>   Add default library request",
    "  -l[<symbol>]       Convert library modules, with optional entrypoint",
    "  -m <symbol>        Convert main module with entrypoint <symbol>",
    "  -o <output_file>   Write output to <output_file>",
    "  -p <page_size>     Set page size for LIB files",
    "  -q                 Suppress certain warnings",
    "  -r <response_file> Write response file for adding modules",
    "  -R <response_file> Write response file for replacing modules",
    "  -s                 Strip debugging information",
    "  -u                 List symbol table entries unknown to tarvok",
    "  -w                 Not supported: shows this screen",
    "  -x                 Extract archive members",
    "  -I <idmdll>        Name the identifier manipulation DLL",
    "  -O <directory>     Extract files to <directory>",
    "  -z                 Remove underscores from all symbol names",
    "  -P <dbgpackdll>    Name the dbgpack DLL (ilink)",
    "  -G <group>=<seg1><,seg2><...>",
    "                     Store segments seg1,seg2 ... into group",
    "                     Default is -G DGROUP=DATA32,BSS32",
    "  -G-                Clear all group definitions",
    "  -D <dataseg>       Change the name of the data segment",
    "  -D <sold>=<snew>   Rename segment sold to snew",
    "  --help             Show this screen",
    "  --version          Show the version",
    "",
    "ELF specific options:",
    "  -Z<aep>            Add underscore to symbol names",
    "                     a=write ALIAS records,e=ext. refs,p=public symbols",
    "  -v                 Name the DWARF variables left out, and why",
    "  --debug=stabs|dwarf",
    "                     Convert stabs or DWARF when an object has both",
    "                     Default is --debug=stabs",
    "",
    "AOUT specific options:",
    "  -t                 Add timestamping to the weak symbol mangling (def)",
    "  -j                 Do not add timestamping to the weak symbol mangling",
};

// A whole number with automatic base; false unless the whole text is the
// number and it fits.
bool parse_number(const char *s, long &out) {
  // On empty text strtol() would stop at the terminator and return 0, which the test below would
  // accept as a number.
  if (!*s) return false;
  char *end;
  // strtol() sets errno on overflow but does not clear it on success, so an old ERANGE would spoil
  // a good value.
  errno = 0;
  // Base 0 follows the prefix: "64" is 64, "0x40" is 64 as well, and "010" is octal 8.
  long v = std::strtol(s, &end, 0);
  if (*end != '\0' || errno == ERANGE) return false;
  out = v;
  return true;
}

// A response file's lines, each read in pieces of at most 511 characters.
std::vector<std::string> read_response_file(std::FILE *f, const char *name) {
  std::vector<std::string> lines;
  // A line longer than the buffer holds comes back in several pieces, and each piece becomes an
  // entry of its own.
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) {
    std::size_t n = std::strlen(buf);
    if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
    // Text mode: a line end written as CR LF ends the line as well.
    if (n > 0 && buf[n - 1] == '\r') buf[--n] = '\0';
    lines.emplace_back(buf, n);
  }
  if (std::ferror(f)) {
    // Kept for the message, since fclose() may change errno.
    int err = errno;
    std::fclose(f);
    throw Exit{255, format("Cannot read response file `%s': %s", name, reason(err ? err : EIO).c_str())};
  }
  std::fclose(f);
  return lines;
}

}  // namespace

// What parsing finds but opt does not hold: the operands in the order given, and the arguments of
// -o and -O. Of those two at most one is set, because apply_option() refuses the second.
struct Driver::ParsedOptions {
  std::vector<std::string> inputs;
  std::optional<std::string> opt_o, opt_O;
};

// Applies one option. For a flag, and for -l without attached text, arg is null. Plain settings
// may be repeated and the last one wins; -l/-m, -o/-O and -r/-R are exclusive pairs that may be
// given once in all, even when one comes from VORZAKOPT and the other from the command line.
void Driver::apply_option(char c, const char *arg, ParsedOptions &p) {
  switch (c) {
    case 'b': opt.force_big = 1; break;
    case 'd': opt.delete_input_files = 1; break;
    case 'D': add_segrename(opt, arg); break;
    case 'G': add_groupdef(opt, arg); break;
    case 'h':
      // atoi() gives 0 for text without a leading number, and the check below refuses that like
      // other unsupported versions.
      opt.hll_version = std::atoi(arg);
      if (opt.hll_version != 4 && opt.hll_version != 3 && opt.hll_version != 6) {
        std::printf("syntax error: Invalid HLL version specified (%d)\n", opt.hll_version);
        usage(format("invalid HLL version `%s' for -h: 3, 4 or 6", arg));
      }
      break;
    case 'i': opt.libreqs.emplace_back(arg); break;
    case 'I':
      if (std::strcmp(arg, "-") == 0)
        opt.idmdll_name.reset();
      else
        opt.idmdll_name = std::string(arg);
      break;
    case 'j': opt.opt_weakts = 0; break;
    case 'l':
    case 'm':
      // Any type but MT_MODULE counts as an earlier -l or -m; its value tells which of the two to
      // name in the message.
      if (opt.mod_type != MT_MODULE) {
        const char first = opt.mod_type == MT_MAIN ? 'm' : 'l';
        if (first == c) usage(format("option `-%c' given twice", c));
        usage(format("options `-%c' and `-%c' cannot be used together", first, c));
      }
      opt.mod_type = c == 'm' ? MT_MAIN : MT_LIB;
      if (arg)
        opt.entry_name = std::string(arg);
      else
        opt.entry_name.reset();
      break;
    case 'o':
    case 'O':
      if (p.opt_o || p.opt_O) {
        const char first = p.opt_o ? 'o' : 'O';
        if (first == c) usage(format("option `-%c' given twice", c));
        usage(format("options `-%c' and `-%c' cannot be used together", first, c));
      }
      (c == 'o' ? p.opt_o : p.opt_O) = std::string(arg);
      break;
    case 'p': {
      long v;
      // A power of two shares no bit with its predecessor: 64 & 63 is 0 and passes, 48 & 47 is 32
      // and is refused. The range test comes first, so zero and negative values never reach the
      // bit test.
      if (!parse_number(arg, v) || v < 16 || v > 32768 || (v & (v - 1)) != 0)
        usage(format("invalid page size `%s' for -p: a power of two from 16 to 32768", arg));
      opt.page_size = static_cast<int>(v);
      break;
    }
    case 'P':
      if (std::strcmp(arg, "-") == 0)
        opt.dbgpack_name.reset();
      else
        opt.dbgpack_name = std::string(arg);
      break;
    case 'q': opt.quiet = 1; break;
    case 'r':
    case 'R':
      if (opt.response_fname) {
        const char first = opt.response_replace ? 'R' : 'r';
        if (first == c) usage(format("option `-%c' given twice", c));
        usage(format("options `-%c' and `-%c' cannot be used together", first, c));
      }
      opt.response_fname = std::string(arg);
      opt.response_replace = c == 'R';
      break;
    case 's': opt.strip_symbols = 1; break;
    case 't': opt.opt_weakts = 1; break;
    case 'u': opt.unknown_stabs = 1; break;
    case 'v': opt.verbose = 1; break;
    case 'x': opt.opt_x = 1; break;
    case 'z': opt.opt_rmunder = 1; break;
    case 'Z':
      // The letters add up as bits, in any order: -Zep gives 1 | 2 = 3, and -Zepa gives 7. A
      // repeated letter changes nothing.
      for (const char *q = arg; *q; q++) {
        if (*q == 'e')
          opt.opt_addunder |= 1;
        else if (*q == 'p')
          opt.opt_addunder |= 2;
        else if (*q == 'a')
          opt.opt_addunder |= 4;
        else
          usage(format("invalid letter `%c' in -Z: a, e or p", *q));
      }
      break;
    // No break is needed here or below, because usage() throws.
    case 'w': usage("option `-w' is not supported");
    default: usage(format("unknown option `-%c'", c));
  }
}

// GNU-style parsing: options and operands mixed, "--" ends the options,
// POSIXLY_CORRECT stops at the first operand.
Driver::ParsedOptions Driver::parse_options(const std::vector<Arg> &args) {
  ParsedOptions p;
  bool posix = std::getenv("POSIXLY_CORRECT") != nullptr;
  bool only_operands = false;
  for (std::size_t i = 1; i < args.size(); i++) {
    const std::string &a = args[i].text;
    // A lone "-" is too short to be an option and counts as an operand.
    if (only_operands || a.size() < 2 || a[0] != '-') {
      p.inputs.push_back(a);
      if (posix) only_operands = true;
      continue;
    }
    if (a == "--") {
      only_operands = true;
      continue;
    }
    // The two long options every program has; they end the run at once.
    if (a == "--help") {
      print_usage_screen();
      throw Exit{0, ""};
    }
    if (a.starts_with("--debug=")) {
      const std::string_view value = std::string_view(a).substr(8);
      if (value == "stabs")
        opt.debug_format = DebugFormat::stabs;
      else if (value == "dwarf")
        opt.debug_format = DebugFormat::dwarf;
      else
        usage(format("invalid value `%s' for --debug: stabs or dwarf", a.c_str() + 8));
      continue;
    }
    if (a == "--debug") usage("option `--debug' needs a value: --debug=stabs or --debug=dwarf");
    if (a == "--version") {
      std::puts("tarvok " TARVOK_VERSION);
      std::fflush(stdout);
      throw Exit{0, ""};
    }
    if (a.starts_with("--")) usage(format("unknown option `%s'", a.c_str()));
    for (std::size_t k = 1; k < a.size(); k++) {
      char c = a[k];
      // strchr() also finds the colons of the table and its terminating null, so the next line has
      // to rule out both as option letters.
      const char *letter = std::strchr(optstring, c);
      if (!letter || c == ':' || c == '\0') usage(format("unknown option `-%c'", c));
      if (letter[1] != ':') {
        apply_option(c, nullptr, p);
        continue;
      }
      // Text behind the letter is its argument: -dqofoo sets d and q, then gives "foo" to o.
      // Without such text, an optional argument is taken as absent, so in "-l name" the name
      // becomes an input file.
      bool optional_arg = letter[2] == ':';
      if (k + 1 < a.size()) {
        apply_option(c, a.c_str() + k + 1, p);
      } else if (optional_arg) {
        apply_option(c, nullptr, p);
      } else if (i + 1 < args.size()) {
        // The next argument is consumed whatever it looks like, even if it begins with a dash;
        // advancing i keeps the outer loop from parsing it again.
        apply_option(c, args[++i].text.c_str(), p);
      } else {
        usage(format("option `-%c' requires an argument", c));
      }
      break;
    }
  }
  return p;
}

namespace {

void read_gccload() {
  // There is no keep-loaded service on this platform: the value is read
  // as the toolchain defines it, and ignored.
  const char *v = std::getenv("GCCLOAD");
  long minutes;
  if (v && parse_number(v, minutes) && minutes > 0) {
    static_cast<void>(minutes);
  }
}

}  // namespace

// Chooses the HLL version from the linker type, compared without regard to case; other values are
// stored but leave the version alone. It must run before parse_options(), so that an explicit -h
// has the last word.
void Driver::read_ld_type() {
  const char *v = std::getenv("VORZAKLD_TYPE");
  if (!v) return;
  opt.ld_type = std::string(v);
  if (strcasecmp(v, "VAC308") == 0)
    opt.hll_version = 4;
  else if (strcasecmp(v, "LINK386") == 0)
    opt.hll_version = 3;
}

// SOURCE_DATE_EPOCH (reproducible builds) replaces the clock; a value that
// is not a time stamp is refused rather than silently ignored.
void Driver::read_source_date_epoch() {
  const char *v = std::getenv("SOURCE_DATE_EPOCH");
  if (!clock.set_source_date_epoch(v)) error("Invalid SOURCE_DATE_EPOCH `%s'", v);
}

// convert() calls this once it has read the first eight bytes of an input and no response file is
// open yet, so a first input that cannot be opened fails before this file is created.
void Driver::open_response_file() {
  check_not_input(*opt.response_fname);
  conv.response_file = conv.response_out.open(*opt.response_fname, true);
  if (!conv.response_file)
    error("Cannot create response file `%s': %s", opt.response_fname->c_str(), reason(errno).c_str());
}

// Ends the response file and commits it. The closing line end is written only if open_output()
// added an entry, so a run without entries leaves the text empty. The stream pointer is cleared
// first, because an error from here leads to discard_output(), which would otherwise close it
// again.
void Driver::finish_response_file() {
  if (!conv.response_file) return;
  std::FILE *f = conv.response_file;
  conv.response_file = nullptr;
  bool bad = false;
  errno = 0;
  if (!conv.response_first) bad |= std::fputs("\n", f) == EOF;
  bad |= std::fflush(f) != 0;
  int err = errno;
  if (std::fclose(f) != 0 && !bad) {
    bad = true;
    err = errno;
  }
  if (bad) {
    conv.response_out.discard();
    error("Write error on response file `%s': %s", opt.response_fname->c_str(), reason(err ? err : EIO).c_str());
  }
  if (!conv.response_out.commit())
    error("Cannot create response file `%s': %s", opt.response_fname->c_str(), reason(errno).c_str());
}

int Driver::run(int argc, char **argv) {
  // The default group goes in before the options are parsed, so that -G can add to it or clear it.
  add_groupdef(opt, "DGROUP=DATA32,BSS32");
  read_gccload();
  std::vector<Arg> args = build_argument_vector(argc, argv);
  read_ld_type();
  read_source_date_epoch();
  ParsedOptions p = parse_options(args);
  diag.set_quiet(opt.quiet != 0);
  if (p.inputs.empty()) usage("no input files");
  if (p.opt_o && p.inputs.size() != 1)
    usage(format("-o names one output file, but %zu input files are given", p.inputs.size()));
  if (p.opt_O) {
    opt.output_dir = *p.opt_O;
    // The directory is later joined to file names by plain concatenation: "out" becomes "out/",
    // while "C:" already ends in a separator and stays as it is.
    if (!opt.output_dir.empty() && !std::strchr(":\\/", opt.output_dir.back())) opt.output_dir += '/';
  }
  // Comes before the first convert(), while all inputs are still untouched.
  check_outputs(p.inputs, p.opt_o);
  if (p.opt_o) {
    convert(p.inputs[0], p.opt_o);
  } else {
    for (const std::string &in : p.inputs) convert(in, std::nullopt);
  }
  finish_response_file();
  // Reached only when every conversion and the response file succeeded, since a failure leaves
  // run() by an exception; a failed run keeps its inputs.
  if (opt.delete_input_files) delete_files();
  return 0;
}

void print_usage_screen() {
  for (const char *line : usage_lines) std::puts(line);
  std::fflush(stdout);
}

// Never returns; callers depend on that and carry on as if the bad case were gone.
void usage(const std::string &why) { throw Exit{1, why}; }

// Splits the text of an environment variable at blanks, roughly as a shell would. Double quotes
// keep blanks together and are dropped, and a backslash before a double quote gives a literal one.
// For example, -o "my lib.obj" -D a\"b yields four arguments: -o, my lib.obj, -D and a"b. An
// unclosed quote runs to the end of the text.
std::vector<Arg> split_options(const std::string &value) {
  std::vector<Arg> out;
  std::size_t i = 0;
  const std::size_t n = value.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (i < n) {
    while (i < n && blank(value[i])) i++;
    if (i >= n) break;
    Arg a;
    // Set only when the argument begins with a quote; build_argument_vector() then leaves a
    // leading "@" unexpanded.
    a.quoted = value[i] == '"';
    bool in_quotes = false;
    while (i < n && (in_quotes || !blank(value[i]))) {
      char c = value[i];
      if (c == '\\' && i + 1 < n && value[i + 1] == '"') {
        a.text += '"';
        i += 2;
      } else if (c == '"') {
        in_quotes = !in_quotes;
        i++;
      } else {
        a.text += c;
        i++;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Builds the list that parse_options() reads: the program name, the options from VORZAKOPT, then
// the command line, so that the latter wins where the last setting counts. An argument @FILE from
// either source is replaced in place by the lines of FILE, one argument per line without splitting
// at blanks.
std::vector<Arg> build_argument_vector(int argc, char **argv) {
  std::vector<Arg> args;
  try {
    args.push_back(Arg{argc > 0 ? argv[0] : "tarvok", false, false});
    const char *env = std::getenv("VORZAKOPT");
    if (env && *env) {
      std::vector<Arg> extra = split_options(env);
      args.insert(args.end(), extra.begin(), extra.end());
    }
    for (int i = 1; i < argc; i++) args.push_back(Arg{argv[i], false, false});

    std::vector<Arg> expanded;
    expanded.reserve(args.size());
    for (Arg &a : args) {
      if (&a == &args[0] || a.quoted || a.from_response || a.text.empty() || a.text[0] != '@') {
        expanded.push_back(std::move(a));
        continue;
      }
      std::FILE *f = std::fopen(a.text.c_str() + 1, "r");
      if (!f) {
        // A name that cannot be opened is no error: the argument stays as written, "@" included.
        expanded.push_back(std::move(a));
        continue;
      }
      // The loop runs over args while the lines go to expanded, so a line that itself begins with
      // "@" is not expanded again.
      errno = 0;
      for (std::string &line : read_response_file(f, a.text.c_str() + 1))
        expanded.push_back(Arg{std::move(line), false, true});
    }
    // Wildcards: the shell of this platform has already expanded them.
    return expanded;
  } catch (const std::bad_alloc &) {
    throw Exit{255, "Out of memory while reading response file"};
  }
}

Driver::Driver(const RunHooks &hooks) : diag(hooks.warnings) {
  if (hooks.fixed_time) clock.fix(*hooks.fixed_time);
}

// Closes only what an earlier step left open; close_output(), finish_response_file() and
// discard_output() clear the pointers of the streams they close.
Driver::~Driver() {
  if (conv.out_file) std::fclose(conv.out_file);
  if (conv.response_file) std::fclose(conv.response_file);
}

int run_main(int argc, char **argv, const RunHooks &hooks) {
  // Declared outside the try block, so that the handlers can still reach its warnings and its
  // unfinished outputs.
  Driver driver(hooks);
  int status;
  try {
    status = driver.run(argc, argv);
  } catch (const Exit &e) {
    status = e.status;
    if (e.status == 2) {
      // Flushes stdout first, so that text already printed there appears ahead of the message on
      // stderr.
      std::fflush(stdout);
      driver.diag.end_module();  // what the failed module held back
      std::fprintf(stderr, "tarvok: %s\n", e.message.c_str());
      driver.discard_output();
    } else if (e.status == 1) {
      // What was wrong first, then the screen that says how it is done.
      std::fprintf(stderr, "tarvok: %s\n", e.message.c_str());
      std::fflush(stderr);
      print_usage_screen();
    } else if (e.status == 255) {
      std::fprintf(stderr, "tarvok: %s\n", e.message.c_str());
    }
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "tarvok: xmalloc(): Out of memory\n");
    driver.discard_output();
    status = 2;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace tarvok
