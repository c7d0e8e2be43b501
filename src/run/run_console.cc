/*
 * Sends the run's printf-style lines to the console layer: each variadic function packs its
 * arguments into a va_list and passes it to the matching v-function with the run's console, report
 * and quiet setting.
 */
#include "run/run_console.h"

#include <cstdarg>

#include "run/run.h"

namespace ombra {

ConsoleOutput console_output(Run& run) { return ConsoleOutput{run.platform.console, run.report, run.cmd.quiet}; }

void console_print(Run& run, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vconsole_print(console_output(run), LineKind::kPlain, format, args);
  va_end(args);
}

void console_print(Run& run, LineKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vconsole_print(console_output(run), kind, format, args);
  va_end(args);
}

void report_unattended(Run& run, LineKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport_unattended(console_output(run), kind, format, args);
  va_end(args);
}

void log_print(Run& run, LineKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog_print(console_output(run), kind, format, args);
  va_end(args);
}

// Unsigned subtraction survives one wrap of the clock: start 4294967290 and now 10 give 16.
uint32_t elapsed_ms(Run& run) { return run.platform.clock.now_ms() - run.counters.start_ms; }

}  // namespace ombra
