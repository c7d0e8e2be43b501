#pragma once
#include <cstdarg>
#include <string>

#include "console/marked_text.h"
#include "platform/log_file.h"

namespace ombra {

class Console;

/// Where the run's messages go besides the console: under --quiet the
/// console keeps only the lines that report a problem, and the log keeps
/// those and the run's events, one whole line each, never a redraw.
struct Report {
  LogFile log;
  std::string source;       // the packet being read, for lines that do not name it
  MarkedText line;          // the console line so far, for the quiet console and the log
  int line_kind = 0;        // what that line is to them (see console_print.cc)
  bool pending_cr = false;  // the last text ended in CR: a redraw unless LF follows
  MarkedText message;       // the message being printed, kept for its storage
};

/// Where console lines go: the console, and for the quiet console and the
/// log the report. A phase that needs no more of the run than its console
/// lines is handed this instead of the run.
struct ConsoleOutput {
  Console& console;
  Report& report;
  const bool& quiet;  // the console shows only the lines that report a problem
};

/// Writes one formatted message to the console. Text inserted by %s and %c
/// comes from outside: its control bytes are shown as glyphs. A line that
/// reports a problem also goes to the log, and is all that the console
/// shows under --quiet.
void console_print(const ConsoleOutput& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// console_print with its arguments taken as a va_list.
void vconsole_print(const ConsoleOutput& out, const char* format, va_list args);

/// Like console_print for a line that the quiet console and the log get in
/// another form (see report_unattended): it reaches neither.
void console_print_attended(const ConsoleOutput& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// One whole line that reports a problem, for the quiet console and the log
/// only: the form of a problem that the console shows otherwise (progress
/// redraws, a line that leaves out its file).
void report_unattended(const ConsoleOutput& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// One line for the log only (the run's start, its groups, its end).
void log_print(const ConsoleOutput& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// console_print_attended, report_unattended and log_print with their
/// arguments taken as a va_list.
void vlog_print(const ConsoleOutput& out, const char* format, va_list args);
void vconsole_print_attended(const ConsoleOutput& out, const char* format, va_list args);
void vreport_unattended(const ConsoleOutput& out, const char* format, va_list args);

}  // namespace ombra
