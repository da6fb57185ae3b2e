// The command line: the argument vector with VORZAKOPT and response files,
// and the usage screen.
#pragma once

#include <string>
#include <vector>

namespace tarvok {

// One argument of the expanded vector.
struct Arg {
  std::string text;
  bool quoted = false;         // written in double quotes (VORZAKOPT only)
  bool from_response = false;  // read from a response file
};

// VORZAKOPT split into arguments: blanks, tabs and newlines separate;
// double quotes group; a backslash before a double quote makes it literal.
std::vector<Arg> split_options(const std::string &value);

// argv with VORZAKOPT in front and response files expanded.
std::vector<Arg> build_argument_vector(int argc, char **argv);

// The usage screen on standard output.  usage() ends the run with status 1
// (every option error): `why` on standard error, then the screen; --help
// shows the screen with status 0.
void print_usage_screen();
[[noreturn]] void usage(const std::string &why);

}  // namespace tarvok
