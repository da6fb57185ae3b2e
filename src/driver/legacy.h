// Transitional: the run's settings and services as program-wide objects,
// for the parts not yet handed them explicitly.
#pragma once

#include <cstdarg>
#include <span>
#include <string>

#include "support/clock.h"
#include "support/diag.h"
#include "support/options.h"
#include "omf/weakname.h"

namespace tarvok {

extern Options opt;
Diag &legacy_diag();
Clock &legacy_clock();

void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warning_qc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool vwarning(const char *fmt, va_list ap);
void set_warning_sink(WarningSink *sink);
void emit_warning_line(const std::string &line);
void end_module_warnings();

ClockTime clock_now();
std::tm clock_calendar();
bool clock_set_source_date_epoch(const char *value);
void clock_fix(ClockTime t);
void clock_release();

WeakStamp &legacy_weak_stamp();
std::string weak_process_name(std::string_view org_name);
void weak_reset_module();
void weak_reset_run();

}  // namespace tarvok
