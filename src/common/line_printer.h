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
};

/// Writes one formatted message through `out`: a plain one, for the
/// console only.
void console_print(LinePrinter& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// Writes one formatted message of `kind` through `out`.
void console_print(LinePrinter& out, LineKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace ombra
