#pragma once
#include <cstdarg>
#include <string>

#include "common/line_kind.h"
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
  LineKind line_kind = LineKind::kPlain;  // what that line is to them: the most of its messages' kinds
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
/// comes from outside: its control bytes are shown as glyphs. The message
/// is plain: it reaches neither the quiet console nor the log.
void console_print(const ConsoleOutput& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Like console_print for a message of `kind`: the line it is part of also
/// goes to the log unless it is plain, and to the quiet console when it
/// reports a problem. A line is of the most of its messages' kinds.
void console_print(const ConsoleOutput& out, LineKind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// console_print with its arguments taken as a va_list.
void vconsole_print(const ConsoleOutput& out, LineKind kind, const char* format, va_list args);

/// One whole line of `kind` for the quiet console (when it reports a
/// problem) and the log only: the form of a line that the console shows
/// otherwise (progress redraws, a line that leaves out its file or reason).
void report_unattended(const ConsoleOutput& out, LineKind kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void vreport_unattended(const ConsoleOutput& out, LineKind kind, const char* format, va_list args);

/// One line of `kind` for the log only (the run's start, its groups, its end).
void log_print(const ConsoleOutput& out, LineKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
void vlog_print(const ConsoleOutput& out, LineKind kind, const char* format, va_list args);

}  // namespace ombra
