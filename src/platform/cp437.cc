#include "platform/cp437.h"

#include <cstdint>
#include <cstring>

namespace ombra {
namespace {

// Unicode code points of bytes 0x80-0xFF of code page 437.
constexpr uint16_t kUpperHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Glyphs of the control bytes 0x00-0x1F, shown for control bytes that come
// from outside (a file name, a tag) so that none of them acts on the terminal.
constexpr uint16_t kControlGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr uint16_t kDeleteGlyph = 0x2302;

void append_code_point(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void append_cp437_as_utf8(unsigned char c, std::string& out) {
  if (c == 0x10) {
    append_code_point(0x25BA, out);  // the arrow of the index probing line
  } else if (c >= 0x80) {
    append_code_point(kUpperHalf[c - 0x80], out);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

void append_outside_as_utf8(unsigned char c, std::string& out) {
  if (c < 0x20 && c != 0)
    append_code_point(kControlGlyphs[c], out);
  else if (c == 0x7F)
    append_code_point(kDeleteGlyph, out);
  else
    append_cp437_as_utf8(c, out);
}

size_t plain_prefix(const char* data, size_t size, const char* outside) {
  // For each byte: bit 1 where it passes as it is from the program's own
  // text, bit 2 where it passes from outside.
  static constexpr auto kPasses = [] {
    struct Table {
      unsigned char bits[256] = {};
    } t;
    for (int c = 0; c < 0x80; ++c)
      t.bits[c] = static_cast<unsigned char>((c == 0x10 ? 0 : 1) | ((c >= 0x20 && c != 0x7F) || c == 0 ? 2 : 0));
    return t;
  }();
  // Eight bytes at a time while all of them are printable ASCII, which
  // passes whatever its flags.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    const uint64_t high_or_delete = (w | (w + kOnes)) & kHighs;  // a byte >= 0x7F
    const uint64_t control = (w - 0x20 * kOnes) & ~w & kHighs;   // a byte < 0x20
    if (high_or_delete | control) break;
  }
  if (!outside) {
    while (i < size && (kPasses.bits[static_cast<unsigned char>(data[i])] & 1)) ++i;
  } else {
    while (i < size && (kPasses.bits[static_cast<unsigned char>(data[i])] & (outside[i] ? 2 : 1))) ++i;
  }
  return i;
}

void append_marked_as_utf8(const char* data, size_t size, const char* outside, std::string& out) {
  // Runs of bytes that pass as they are are copied whole; the rest go one
  // by one.
  size_t i = 0;
  while (i < size) {
    const size_t run = i + plain_prefix(data + i, size - i, outside ? outside + i : nullptr);
    out.append(data + i, run - i);
    if (run == size) break;
    const auto c = static_cast<unsigned char>(data[run]);
    if (outside && outside[run])
      append_outside_as_utf8(c, out);
    else
      append_cp437_as_utf8(c, out);
    i = run + 1;
  }
}

std::string cp437_to_utf8(const char* data, size_t size) {
  std::string out;
  out.reserve(size + size / 2);
  for (size_t i = 0; i < size; ++i) append_cp437_as_utf8(static_cast<unsigned char>(data[i]), out);
  return out;
}

}  // namespace ombra
