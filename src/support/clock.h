// The one source of wall-clock time of the program.  Tests fix it so that
// names built from time stamps are reproducible.
#pragma once

#include <cstdint>

namespace tarvok {

struct ClockTime {
  std::int32_t sec = 0;   // seconds since the epoch
  std::int32_t usec = 0;  // microseconds, 0 to 999999
};

ClockTime clock_now();

// Makes clock_now() return `t` until clock_release(); for tests.
void clock_fix(ClockTime t);
void clock_release();

}  // namespace tarvok
