#pragma once
#include <cstdint>

#include "console/console_print.h"

namespace ombra {

struct Run;

/// The run's console lines: its console, its report and --quiet.
ConsoleOutput console_output(Run& run);

/// The console printing of console/console_print.h, through the run's
/// console lines.
void console_print(Run& run, const char* format, ...) __attribute__((format(printf, 2, 3)));
void console_print(Run& run, LineKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
void report_unattended(Run& run, LineKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_print(Run& run, LineKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace ombra
