/*
 * Gathers the variable arguments into a va_list and leaves formatting to the printer's vprint.
 */
#include "common/line_printer.h"

namespace ombra {

void console_print(LinePrinter& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  out.vprint(format, args);
  va_end(args);
}

}  // namespace ombra
