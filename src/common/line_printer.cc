/*
 * Turns both variadic forms into one virtual vprint call; va_end must wait until that call has
 * returned.
 */
#include "common/line_printer.h"

namespace ombra {

void console_print(LinePrinter& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  out.vprint(LineKind::kPlain, format, args);
  va_end(args);
}

void console_print(LinePrinter& out, LineKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  out.vprint(kind, format, args);
  va_end(args);
}

}  // namespace ombra
