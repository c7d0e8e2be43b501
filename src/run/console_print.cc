/*
 * Formats console text into a stack buffer, or into a heap buffer of the measured length when it
 * is longer, and computes elapsed time.
 */
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "run/run.h"

namespace ombra {

void console_print(Run& run, const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so the second pass needs this copy.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    run.platform.console.write(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  run.platform.console.write(big.data(), static_cast<size_t>(n));
}

// Unsigned subtraction survives one wrap: 0x2E8 - 0xFFFFFF00 is 1000.
uint32_t elapsed_ms(Run& run) { return run.platform.clock.now_ms() - run.counters.start_ms; }

}  // namespace ombra
