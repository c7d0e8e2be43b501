#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace ombra {

/// Maps a-z to A-Z; every other byte, 0x80-0xFF included, to itself.
inline unsigned char ascii_upper(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

/// Maps A-Z to a-z; every other byte to itself.
inline unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

/// ASCII decimal digit test: only 0-9, whatever the locale.
inline bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

/// Whether `text` ends in `tail`, ignoring ASCII case.
inline bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  const size_t from = text.size() - tail.size();
  for (size_t i = 0; i < tail.size(); ++i)
    if (ascii_upper(static_cast<unsigned char>(text[from + i])) != ascii_upper(static_cast<unsigned char>(tail[i])))
      return false;
  return true;
}

/// Upper-cases a NUL-terminated text in place with ascii_upper.
void upper_text(char* text);

/// A copy of `text` with every byte upper-cased by ascii_upper.
std::string upper_copy(std::string_view text);

}  // namespace ombra
