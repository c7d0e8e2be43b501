#pragma once
#include <string>

namespace ombra {

/// Appends the UTF-8 form of the code page 437 byte `c` to `out`. Bytes
/// 0x10 and 0x80-0xFF become their glyphs; every other byte passes as it is.
void append_cp437_as_utf8(unsigned char c, std::string& out);

/// Converts a whole code page 437 text to UTF-8.
std::string cp437_to_utf8(const char* data, size_t size);

}  // namespace ombra
