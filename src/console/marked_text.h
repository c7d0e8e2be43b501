#pragma once
#include <cstdarg>
#include <cstddef>
#include <string>

namespace ombra {

/// A formatted message in code page 437, with a flag for each byte that a
/// %s or %c conversion inserted: that text comes from outside (file names,
/// tags), and its control bytes are shown, never acted on.
struct MarkedText {
  std::string text;
  std::string outside;  // one byte per byte of text: 1 where it was inserted

  void append(const char* data, size_t size, bool inserted) {
    text.append(data, size);
    outside.append(size, inserted ? '\1' : '\0');
  }
  void clear() {
    text.clear();
    outside.clear();
  }
};

/// Appends `format` formatted with `args` as the standard formatted output
/// does (flags, field widths, precisions and length modifiers included).
void format_marked(MarkedText& out, const char* format, va_list args);

}  // namespace ombra
