/*
 * Checks the conversion of code page 437 bytes to UTF-8, byte by byte against fixed glyphs and
 * over whole texts. The single-byte tests pin down which bytes change and which pass. The
 * whole-text test takes the single-byte functions as its reference, so it shows that the fast path
 * for plain runs agrees with them, not that the glyphs themselves are right.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/cp437.h"

namespace ombra {
namespace {

TEST(Cp437, GlyphsOfTheMessageBytes) {
  struct Case {
    unsigned char byte;
    const char* utf8;
  } cases[] = {
      {0x10, "\xE2\x96\xBA"},  // arrow
      {0xFA, "\xC2\xB7"},      // small bullet
      {0xFE, "\xE2\x96\xA0"},  // square bullet
      {0xC4, "\xE2\x94\x80"},  // rule
      {0x80, "\xC3\x87"},
      {0x81, "\xC3\xBC"},
      {0xB0, "\xE2\x96\x91"},
      {0xCD, "\xE2\x95\x90"},
      {0xE1, "\xC3\x9F"},
      {0xF9, "\xE2\x88\x99"},
      {0xFF, "\xC2\xA0"},
  };
  for (const Case& c : cases) {
    // Where char is signed, 0xFE becomes -2 here; the converter casts back to unsigned char before
    // it indexes its table.
    const char b = static_cast<char>(c.byte);
    EXPECT_EQ(cp437_to_utf8(&b, 1), c.utf8) << std::hex << int{c.byte};
  }
}

TEST(Cp437, OtherBytesPassUnchanged) {
  for (int c = 0; c < 0x80; ++c) {
    if (c == 0x10) continue;
    const char b = static_cast<char>(c);
    // The explicit length of one keeps the NUL byte of c = 0 in the expected string.
    EXPECT_EQ(cp437_to_utf8(&b, 1), std::string(1, b)) << c;
  }
  // 0x11 and 0x0F are the neighbours of 0x10, the one control byte that becomes a glyph, so both
  // must come out unchanged.
  const std::string line = "\xFE 3 files\r\n\x11\x0F";
  EXPECT_EQ(cp437_to_utf8(line.data(), line.size()), "\xE2\x96\xA0 3 files\r\n\x11\x0F");
}

TEST(Cp437, ControlBytesFromOutsideBecomeGlyphs) {
  struct Case {
    unsigned char byte;
    const char* utf8;
  } cases[] = {
      {0x1B, "\xE2\x86\x90"},  // escape: left arrow
      {0x0A, "\xE2\x97\x99"},  // line feed: inverse circle
      {0x0D, "\xE2\x99\xAA"},  // carriage return: note
      {0x08, "\xE2\x97\x98"},  // backspace: inverse bullet
      {0x07, "\xE2\x80\xA2"},  // bell: bullet
      {0x7F, "\xE2\x8C\x82"},  // delete: house
      {0x01, "\xE2\x98\xBA"},
      {0x1F, "\xE2\x96\xBC"},
      {0x10, "\xE2\x96\xBA"},
      {0xFE, "\xE2\x96\xA0"},
      {'A', "A"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_outside_as_utf8(c.byte, out);
    EXPECT_EQ(out, c.utf8) << std::hex << int{c.byte};
  }
  // The format's own bytes pass; only the flagged ones are shown as glyphs.
  const std::string text = "a\x1b\r\n\x1b\r\n";
  const char outside[] = {0, 0, 0, 0, 1, 1, 1};
  std::string out;
  append_marked_as_utf8(text.data(), text.size(), outside, out);
  EXPECT_EQ(out, "a\x1b\r\n\xE2\x86\x90\xE2\x99\xAA\xE2\x97\x99");
}

// Whole texts go as their bytes one by one do: every byte value, flagged and
// not, between and beside runs of plain text of every length.
TEST(Cp437, MarkedTextConvertsAsItsBytes) {
  std::string text, outside, expected, unflagged;
  for (int round = 0; round < 2; ++round) {
    for (int c = 0; c < 0x100; ++c) {
      const auto b = static_cast<unsigned char>(c);
      const bool flag = (c + round) % 3 == 0;
      // Runs of 0 to 18 characters between '!' and 'z', which pass whatever their flag: 18 makes
      // two eight-byte steps and leaves two for the byte loop.
      const std::string plain(static_cast<size_t>(c % 19), static_cast<char>('!' + c % 90));
      text += plain;
      outside += std::string(plain.size(), flag ? '\1' : '\0');
      expected += plain;
      unflagged += plain;
      text.push_back(static_cast<char>(b));
      outside.push_back(flag ? '\1' : '\0');
      if (flag)
        append_outside_as_utf8(b, expected);
      else
        append_cp437_as_utf8(b, expected);
      append_cp437_as_utf8(b, unflagged);
    }
  }
  std::string out = "kept";
  append_marked_as_utf8(text.data(), text.size(), outside.data(), out);
  EXPECT_EQ(out, "kept" + expected);
  out.clear();
  append_marked_as_utf8(text.data(), text.size(), nullptr, out);
  EXPECT_EQ(out, unflagged);
}

TEST(Cp437, UpperHalfGivesDistinctGlyphs) {
  std::set<std::string> seen;
  for (int c = 0x80; c < 0x100; ++c) {
    const char b = static_cast<char>(c);
    std::string g = cp437_to_utf8(&b, 1);
    // The lowest code point in the upper half is 0xA0, above the 0x7F that fits one byte of UTF-8.
    EXPECT_GE(g.size(), 2u) << c;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 128u);
}

}  // namespace
}  // namespace ombra
