#pragma once
#include <cstddef>
#include <string>

namespace ombra {

/// Appends the UTF-8 form of the code page 437 byte `c` to `out`. Bytes
/// 0x10 and 0x80-0xFF become their glyphs; every other byte passes as it is.
void append_cp437_as_utf8(unsigned char c, std::string& out);

/// Like append_cp437_as_utf8 for a byte that came from outside the program
/// (a file name, an area tag): control bytes 0x01-0x1F and 0x7F become their
/// code page 437 glyphs too, so that they cannot act on a terminal or end a
/// line.
void append_outside_as_utf8(unsigned char c, std::string& out);

/// How many of the first bytes of `data` are the same in UTF-8 (`outside`
/// as for append_marked_as_utf8).
size_t plain_prefix(const char* data, size_t size, const char* outside);

/// Appends `size` bytes of code page 437 text as UTF-8. `outside`, when not
/// null, holds one flag per byte: non-zero where the byte came from outside.
void append_marked_as_utf8(const char* data, size_t size, const char* outside, std::string& out);

/// Converts a whole code page 437 text to UTF-8.
std::string cp437_to_utf8(const char* data, size_t size);

}  // namespace ombra
