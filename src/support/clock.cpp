#include "support/clock.h"

#include <sys/time.h>

#include <optional>

namespace tarvok {

namespace {

struct ClockState {
  bool fixed = false;
  ClockTime value;
  std::optional<std::int64_t> source_date_epoch;
  std::span<const std::uint8_t> input;  // the image being converted
  std::optional<std::int32_t> input_usec;  // computed at the first reading
};

ClockState clock_state;

}  // namespace

std::int32_t clock_input_usec(std::span<const std::uint8_t> image) {
  // FNV-1a over the whole image: every byte counts, so images that differ
  // anywhere get different values (but for one chance in a million).
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::uint8_t b : image) h = (h ^ b) * 0x100000001B3u;
  return static_cast<std::int32_t>(h % 1000000);
}

namespace {

// The reading; the microseconds that stand for the input under
// SOURCE_DATE_EPOCH hash the whole image, so they are made only when asked.
ClockTime read_clock(bool with_usec) {
  ClockState &s = clock_state;
  if (s.fixed) return s.value;
  if (s.source_date_epoch) {
    if (!with_usec) return ClockTime{*s.source_date_epoch, 0};
    if (!s.input_usec) s.input_usec = s.input.empty() ? 0 : clock_input_usec(s.input);
    return ClockTime{*s.source_date_epoch, *s.input_usec};
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return ClockTime{static_cast<std::int64_t>(tv.tv_sec), static_cast<std::int32_t>(tv.tv_usec)};
}

}  // namespace

ClockTime clock_now() { return read_clock(true); }

std::tm clock_calendar() {
  const std::time_t t = static_cast<std::time_t>(read_clock(false).sec);
  std::tm tm{};
  if (clock_state.source_date_epoch)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  return tm;
}

bool clock_set_source_date_epoch(const char *value) {
  clock_state.source_date_epoch.reset();
  if (!value) return true;
  if (!*value) return false;
  std::int64_t v = 0;
  for (const char *p = value; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > max_source_date_epoch) return false;
  }
  clock_state.source_date_epoch = v;
  return true;
}

ClockInput::ClockInput(std::span<const std::uint8_t> image) {
  clock_state.input = image;
  clock_state.input_usec.reset();
}

ClockInput::~ClockInput() {
  clock_state.input = {};
  clock_state.input_usec.reset();
}

void clock_fix(ClockTime t) {
  clock_state.fixed = true;
  clock_state.value = t;
}

void clock_release() { clock_state = ClockState{}; }

}  // namespace tarvok
