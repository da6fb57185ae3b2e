#include "support/clock.h"

#include <sys/time.h>

namespace tarvok {

namespace {

struct ClockState {
  bool fixed = false;
  ClockTime value;
};

ClockState clock_state;

}  // namespace

ClockTime clock_now() {
  if (clock_state.fixed) return clock_state.value;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return ClockTime{static_cast<std::int32_t>(tv.tv_sec), static_cast<std::int32_t>(tv.tv_usec)};
}

void clock_fix(ClockTime t) {
  clock_state.fixed = true;
  clock_state.value = t;
}

void clock_release() { clock_state = ClockState{}; }

}  // namespace tarvok
