/*
 * Keeps one program-wide set of options, warnings, clock and weak-name state, and forwards free
 * functions to it. The services are function-local statics, so none is built before it is first
 * asked for.
 */
#include "driver/legacy.h"

#include <new>

#include "debug/hll.h"
#include "driver/state.h"
#include <optional>

namespace tarvok {

Options opt;

Diag &legacy_diag() {
  static Diag d;
  // Copied at each access, so a change of opt.quiet holds from the next call on.
  d.set_quiet(opt.quiet != 0);
  return d;
}

Clock &legacy_clock() {
  static Clock c;
  return c;
}

void warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  legacy_diag().vwarning(fmt, ap);
  va_end(ap);
}

void warning_qc(const char *fmt, ...) {
  if (opt.quiet) return;
  va_list ap;
  va_start(ap, fmt);
  legacy_diag().vwarning(fmt, ap);
  va_end(ap);
}

bool vwarning(const char *fmt, va_list ap) { return legacy_diag().vwarning(fmt, ap); }
void set_warning_sink(WarningSink *sink) { legacy_diag().set_sink(sink); }
void emit_warning_line(const std::string &line) { legacy_diag().emit_line(line); }
void end_module_warnings() { legacy_diag().end_module(); }

ClockTime clock_now() { return legacy_clock().now(); }
std::tm clock_calendar() { return legacy_clock().calendar(); }
bool clock_set_source_date_epoch(const char *value) { return legacy_clock().set_source_date_epoch(value); }
void clock_fix(ClockTime t) { legacy_clock().fix(t); }
void clock_release() {
  // Rebuilt in place: the static keeps its address, and its destructor still finds a live object
  // at exit.
  legacy_clock().~Clock();
  new (&legacy_clock()) Clock();
}

WeakStamp &legacy_weak_stamp() {
  static WeakStamp w;
  return w;
}

namespace {
std::optional<WeakNames> &legacy_weak_names() {
  static std::optional<WeakNames> w;
  // opt_weakts is read only while the optional is empty; a later change has no effect until one of
  // the resets empties it.
  if (!w) w.emplace(legacy_weak_stamp(), legacy_clock(), legacy_diag(), opt.opt_weakts != 0);
  return w;
}
}  // namespace

std::string weak_process_name(std::string_view org_name) { return legacy_weak_names()->process_name(org_name, conv.mod_name); }
void weak_reset_module() { legacy_weak_names().reset(); }
void weak_reset_run() {
  legacy_weak_names().reset();
  legacy_weak_stamp() = WeakStamp{};
}

}  // namespace tarvok
