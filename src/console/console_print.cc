#include "console/console_print.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/cp437.h"

namespace ombra {
namespace {

bool unattended_output(const ConsoleOutput& out) { return out.quiet || out.report.log.is_open(); }

void write_log_line(const ConsoleOutput& out, LineKind kind, const char* text, const char* outside, size_t size) {
  if (!out.report.log.is_open()) return;
  std::string utf8;
  append_marked_as_utf8(text, size, outside, utf8);
  out.report.log.write_line(log_mark(kind), utf8.data(), utf8.size());
}

// A whole line (without its line end) for the quiet console and the log.
void emit_unattended(const ConsoleOutput& out, const char* text, const char* outside, size_t size, LineKind kind) {
  if (reports_problem(kind) && out.quiet) {
    MarkedText line;
    line.text.assign(text, size);
    line.outside.assign(outside, size);
    line.append("\r\n", 2, false);
    out.console.write(line.text.data(), line.text.size(), line.outside.data());
  }
  if (kind != LineKind::kPlain) write_log_line(out, kind, text, outside, size);
}

void end_line(const ConsoleOutput& out) {
  Report& r = out.report;
  if (!r.line.text.empty())
    emit_unattended(out, r.line.text.data(), r.line.outside.data(), r.line.text.size(), r.line_kind);
  r.line.clear();
  r.line_kind = LineKind::kPlain;
}

// Follows the console text line by line: a line ends at LF (CR LF
// included); a CR followed by anything else is a progress redraw, and what
// it redraws is forgotten. Only the format's own CR and LF count: those of
// inserted text are shown as glyphs. A line is of the most of the kinds of
// the messages that put text on it.
void follow_lines(const ConsoleOutput& out, const MarkedText& m, LineKind kind) {
  Report& r = out.report;
  for (size_t i = 0; i < m.text.size(); ++i) {
    const char c = m.outside[i] ? 0 : m.text[i];  // inserted bytes are never line ends
    if (r.pending_cr) {
      r.pending_cr = false;
      if (c == '\n') {
        end_line(out);
        continue;
      }
      r.line.clear();
      r.line_kind = LineKind::kPlain;
    }
    if (c == '\r') {
      r.pending_cr = true;
      continue;
    }
    if (c == '\n') {
      end_line(out);
      continue;
    }
    if (kind > r.line_kind) r.line_kind = kind;
    r.line.text.push_back(m.text[i]);
    r.line.outside.push_back(m.outside[i]);
  }
}

// The text of a whole line without the line end of its format.
size_t without_line_end(const MarkedText& m) {
  size_t n = m.text.size();
  while (n > 0 && !m.outside[n - 1] && (m.text[n - 1] == '\n' || m.text[n - 1] == '\r')) --n;
  return n;
}

}  // namespace

void vconsole_print(const ConsoleOutput& out, LineKind kind, const char* format, va_list args) {
  MarkedText& m = out.report.message;
  m.clear();
  format_marked(m, format, args);
  if (!out.quiet) out.console.write(m.text.data(), m.text.size(), m.outside.data());
  if (unattended_output(out)) follow_lines(out, m, kind);
}

void console_print(const ConsoleOutput& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vconsole_print(out, LineKind::kPlain, format, args);
  va_end(args);
}

void console_print(const ConsoleOutput& out, LineKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vconsole_print(out, kind, format, args);
  va_end(args);
}

void vreport_unattended(const ConsoleOutput& out, LineKind kind, const char* format, va_list args) {
  if (!unattended_output(out)) return;
  MarkedText m;
  format_marked(m, format, args);
  emit_unattended(out, m.text.data(), m.outside.data(), without_line_end(m), kind);
}

void report_unattended(const ConsoleOutput& out, LineKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport_unattended(out, kind, format, args);
  va_end(args);
}

void vlog_print(const ConsoleOutput& out, LineKind kind, const char* format, va_list args) {
  if (!out.report.log.is_open()) return;
  MarkedText m;
  format_marked(m, format, args);
  write_log_line(out, kind, m.text.data(), m.outside.data(), without_line_end(m));
}

void log_print(const ConsoleOutput& out, LineKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlog_print(out, kind, format, args);
  va_end(args);
}

}  // namespace ombra
