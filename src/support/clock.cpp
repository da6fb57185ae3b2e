#include "support/clock.h"

#include <sys/time.h>

namespace tarvok {

std::int32_t clock_input_usec(std::span<const std::uint8_t> image) {
  // FNV-1a over the whole image: every byte counts, so images that differ
  // anywhere get different values (but for one chance in a million).
  std::uint64_t h = 0xCBF29CE484222325u;
  for (std::uint8_t b : image) h = (h ^ b) * 0x100000001B3u;
  return static_cast<std::int32_t>(h % 1000000);
}

// The reading; the microseconds that stand for the input under
// SOURCE_DATE_EPOCH hash the whole image, so they are made only when asked.
ClockTime Clock::read(bool with_usec) {
  if (fixed_) return value_;
  if (source_date_epoch_) {
    if (!with_usec) return ClockTime{*source_date_epoch_, 0};
    if (!input_usec_) input_usec_ = input_.empty() ? 0 : clock_input_usec(input_);
    return ClockTime{*source_date_epoch_, *input_usec_};
  }
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return ClockTime{static_cast<std::int64_t>(tv.tv_sec), static_cast<std::int32_t>(tv.tv_usec)};
}

std::tm Clock::calendar() {
  const std::time_t t = static_cast<std::time_t>(read(false).sec);
  std::tm tm{};
  if (source_date_epoch_)
    gmtime_r(&t, &tm);
  else
    localtime_r(&t, &tm);
  return tm;
}

bool Clock::set_source_date_epoch(const char *value) {
  source_date_epoch_.reset();
  if (!value) return true;
  if (!*value) return false;
  std::int64_t v = 0;
  for (const char *p = value; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > max_source_date_epoch) return false;
  }
  source_date_epoch_ = v;
  return true;
}

ClockInput::ClockInput(Clock &clock, std::span<const std::uint8_t> image) : clock_(clock) {
  clock_.input_ = image;
  clock_.input_usec_.reset();
}

ClockInput::~ClockInput() {
  clock_.input_ = {};
  clock_.input_usec_.reset();
}

}  // namespace tarvok
