#include "console/console_print.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/cp437.h"

namespace ombra {
namespace {

// What a console line is to the quiet console and the log.
enum LineKind {
  kPlain = 0,    // neither: progress, counts, the run's ordinary course
  kLogged = 1,   // the log only
  kProblem = 2,  // both: it reports a problem, names its file
};

// How the lines that report a problem begin. The ones that end the run
// early are among them.
constexpr const char* kProblemPrefixes[] = {
    "Recovered ",
    "Renamed ",
    "Skipped ",
    "Kept ",
    "Cannot rename ",
    "Resynchronizing",
    "Truncated message",
    "Quarantined message",
    "Filename: ",
    "Could not open",
    "Can not open",
    "Error creating",
    "Error writing",
    "Error reading",
    "Cannot unpack",
    "Progress record",
    "Another run",
    "Unable to lock",
    "Invalid extension",
    "Unknown option",
    "Not a directory or option",
    "Only one directory",
    "Cannot open area list",
    "An area list cannot",
    "Cannot open log",
    "Maximum AREAS.BBS limit",
    "Cannot work in",
    "Could not allocate",
    "* Could not allocate",
    "Not enough memory",
    "* Not enough conventional ram",
};

// Events that only the log keeps.
constexpr const char* kLoggedPrefixes[] = {"Unpacked "};

bool begins_with(const char* text, size_t size, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return size >= n && std::memcmp(text, prefix, n) == 0;
}

LineKind kind_of(const char* text, size_t size) {
  for (const char* p : kProblemPrefixes)
    if (begins_with(text, size, p)) return kProblem;
  for (const char* p : kLoggedPrefixes)
    if (begins_with(text, size, p)) return kLogged;
  return kPlain;
}

bool unattended_output(const ConsoleOutput& out) { return out.quiet || out.report.log.is_open(); }

void write_log_line(const ConsoleOutput& out, const char* text, const char* outside, size_t size) {
  if (!out.report.log.is_open()) return;
  std::string utf8;
  append_marked_as_utf8(text, size, outside, utf8);
  out.report.log.write_line(utf8.data(), utf8.size());
}

// A whole line (without its line end) for the quiet console and the log.
void emit_unattended(const ConsoleOutput& out, const char* text, const char* outside, size_t size, LineKind kind) {
  if (kind == kProblem && out.quiet) {
    MarkedText line;
    line.text.assign(text, size);
    line.outside.assign(outside, size);
    line.append("\r\n", 2, false);
    out.console.write(line.text.data(), line.text.size(), line.outside.data());
  }
  if (kind != kPlain) write_log_line(out, text, outside, size);
}

void end_line(const ConsoleOutput& out) {
  Report& r = out.report;
  if (!r.line.text.empty())
    emit_unattended(out, r.line.text.data(), r.line.outside.data(), r.line.text.size(),
                    static_cast<LineKind>(r.line_kind));
  r.line.clear();
  r.line_kind = kPlain;
}

// Follows the console text line by line: a line ends at LF (CR LF
// included); a CR followed by anything else is a progress redraw, and what
// it redraws is forgotten. Only the format's own CR and LF count: those of
// inserted text are shown as glyphs. Each message that begins a line's
// content may make it a line worth keeping.
void follow_lines(const ConsoleOutput& out, const MarkedText& m, bool classify) {
  Report& r = out.report;
  bool message_start = true;
  for (size_t i = 0; i < m.text.size(); ++i) {
    const char c = m.outside[i] ? 0 : m.text[i];  // inserted bytes are never line ends
    if (r.pending_cr) {
      r.pending_cr = false;
      if (c == '\n') {
        end_line(out);
        message_start = true;
        continue;
      }
      r.line.clear();
      r.line_kind = kPlain;
      message_start = true;
    }
    if (c == '\r') {
      r.pending_cr = true;
      continue;
    }
    if (c == '\n') {
      end_line(out);
      message_start = true;
      continue;
    }
    if (message_start && classify) {
      const int kind = kind_of(m.text.data() + i, m.text.size() - i);
      if (kind > r.line_kind) r.line_kind = kind;
    }
    message_start = false;
    r.line.text.push_back(m.text[i]);
    r.line.outside.push_back(m.outside[i]);
  }
}

void print(const ConsoleOutput& out, const MarkedText& m, bool classify) {
  if (!out.quiet) out.console.write(m.text.data(), m.text.size(), m.outside.data());
  if (unattended_output(out)) follow_lines(out, m, classify);
}

// The text of a whole line without the line end of its format.
size_t without_line_end(const MarkedText& m) {
  size_t n = m.text.size();
  while (n > 0 && !m.outside[n - 1] && (m.text[n - 1] == '\n' || m.text[n - 1] == '\r')) --n;
  return n;
}

void vprint(const ConsoleOutput& out, bool classify, const char* format, va_list args) {
  MarkedText& m = out.report.message;
  m.clear();
  format_marked(m, format, args);
  print(out, m, classify);
}

}  // namespace

void vreport_unattended(const ConsoleOutput& out, const char* format, va_list args) {
  if (!unattended_output(out)) return;
  MarkedText m;
  format_marked(m, format, args);
  emit_unattended(out, m.text.data(), m.outside.data(), without_line_end(m), kProblem);
}

void console_print(const ConsoleOutput& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(out, true, format, args);
  va_end(args);
}

void vconsole_print(const ConsoleOutput& out, const char* format, va_list args) { vprint(out, true, format, args); }

void console_print_attended(const ConsoleOutput& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(out, false, format, args);
  va_end(args);
}

void report_unattended(const ConsoleOutput& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport_unattended(out, format, args);
  va_end(args);
}

void vlog_print(const ConsoleOutput& out, const char* format, va_list args) {
  if (!out.report.log.is_open()) return;
  MarkedText m;
  format_marked(m, format, args);
  write_log_line(out, m.text.data(), m.outside.data(), without_line_end(m));
}

void log_print(const ConsoleOutput& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog_print(out, format, args);
  va_end(args);
}

void vconsole_print_attended(const ConsoleOutput& out, const char* format, va_list args) {
  vprint(out, false, format, args);
}

}  // namespace ombra
