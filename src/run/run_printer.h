#pragma once
#include <cstdarg>
#include <cstring>

#include "common/line_printer.h"
#include "console/console_print.h"
#include "platform/console.h"

namespace ombra {

/// The run's console lines as the phases below the run are handed them:
/// each goes where console_print sends it.
class RunPrinter final : public LinePrinter {
 public:
  explicit RunPrinter(const ConsoleOutput& out) : out_(out) {}
  void vprint(LineKind kind, const char* format, va_list args) override { vconsole_print(out_, kind, format, args); }
  void print_standard_output(const char* text) override {
    if (!out_.quiet) write_standard_output(text, std::strlen(text));
  }

 private:
  ConsoleOutput out_;
};

}  // namespace ombra
