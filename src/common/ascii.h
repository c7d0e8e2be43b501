#pragma once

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

/// Upper-cases a NUL-terminated text in place with ascii_upper.
void upper_text(char* text);

}  // namespace ombra
