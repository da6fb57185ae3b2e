// The one source of wall-clock time of the program: the weak-name time
// stamps and the compile-unit record of the debugging information read it
// here, and nowhere else.
//
// Reproducible builds: when SOURCE_DATE_EPOCH is set, the seconds come from
// it, and in place of the microseconds a value derived from the contents of
// the input image being converted, so that two runs on the same input give
// the same bytes and different inputs still get different weak names.
// Calendar dates are then given in UTC, which makes them independent of the
// time zone too.  Tests fix the clock outright.  The driver makes one clock
// per run and hands it to the parts that read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>

namespace tarvok {

struct ClockTime {
  std::int64_t sec = 0;   // seconds since the epoch
  std::int32_t usec = 0;  // microseconds, 0 to 999999
};

// The microseconds that stand for `image` under SOURCE_DATE_EPOCH.
std::int32_t clock_input_usec(std::span<const std::uint8_t> image);

// The largest SOURCE_DATE_EPOCH: the weak-name time stamps hold the
// seconds as an unsigned 32-bit number.
inline constexpr std::int64_t max_source_date_epoch = 0xFFFFFFFF;

// The clock of one run.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock &) = delete;
  Clock &operator=(const Clock &) = delete;

  ClockTime now() { return read(true); }
  // now()'s seconds broken down: local time, or UTC under SOURCE_DATE_EPOCH.
  std::tm calendar();

  // Takes the value of SOURCE_DATE_EPOCH (nullptr: not set, use the clock).
  // False, and the clock stays in use, unless the value is a non-negative
  // decimal integer of at most max_source_date_epoch.
  bool set_source_date_epoch(const char *value);

  // Makes now() return `t` from now on; for tests.
  void fix(ClockTime t) {
    fixed_ = true;
    value_ = t;
  }

 private:
  friend class ClockInput;
  ClockTime read(bool with_usec);

  bool fixed_ = false;
  ClockTime value_;
  std::optional<std::int64_t> source_date_epoch_;
  std::span<const std::uint8_t> input_;     // the image being converted
  std::optional<std::int32_t> input_usec_;  // computed at the first reading
};

// While an object of this type lives, the microseconds of `clock` under
// SOURCE_DATE_EPOCH are derived from `image`, which must stay valid as
// long; they are 0 while no input is being converted.
class ClockInput {
 public:
  ClockInput(Clock &clock, std::span<const std::uint8_t> image);
  ~ClockInput();
  ClockInput(const ClockInput &) = delete;
  ClockInput &operator=(const ClockInput &) = delete;

 private:
  Clock &clock_;
};

}  // namespace tarvok
