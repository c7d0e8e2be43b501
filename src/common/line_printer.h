#pragma once
#include <cstdarg>

#include "common/line_kind.h"

namespace ombra {

/// Where a phase below the run writes its console lines. The run hands the
/// phases one that shows them as its own (text from outside as glyphs, the
/// lines that report a problem to the quiet console and the log), so that
/// a phase knows nothing more of the run's console than this.
class LinePrinter {
 public:
  virtual ~LinePrinter() = default;
  /// Writes one message of `kind` formatted from `format` and `args` as
  /// printf would.
  virtual void vprint(LineKind kind, const char* format, va_list args) = 0;
  /// Writes `text` as it is to standard output, where the echo of the
  /// command line went, apart from the console; nothing when quiet.
  virtual void print_standard_output(const char* text) = 0;
};

/// Passes every message on to another printer, noting whether one was an
/// error (a line that makes the exit code other than 0).
class ErrorWatch final : public LinePrinter {
 public:
  explicit ErrorWatch(LinePrinter& out) : out_(out) {}
  void vprint(LineKind kind, const char* format, va_list args) override {
    error_printed_ = error_printed_ || is_error(kind);
    out_.vprint(kind, format, args);
  }
  void print_standard_output(const char* text) override { out_.print_standard_output(text); }
  bool error_printed() const { return error_printed_; }

 private:
  LinePrinter& out_;
  bool error_printed_ = false;
};

/// Writes one formatted message through `out`: a plain one, for the
/// console only.
void console_print(LinePrinter& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Writes one formatted message of `kind` through `out`.
void console_print(LinePrinter& out, LineKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace ombra
