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
    const char b = static_cast<char>(c.byte);
    EXPECT_EQ(cp437_to_utf8(&b, 1), c.utf8) << std::hex << int{c.byte};
  }
}

TEST(Cp437, OtherBytesPassUnchanged) {
  for (int c = 0; c < 0x80; ++c) {
    if (c == 0x10) continue;
    const char b = static_cast<char>(c);
    EXPECT_EQ(cp437_to_utf8(&b, 1), std::string(1, b)) << c;
  }
  const std::string line = "\xFE 3 files\r\n\x11\x0F";
  EXPECT_EQ(cp437_to_utf8(line.data(), line.size()), "\xE2\x96\xA0 3 files\r\n\x11\x0F");
}

TEST(Cp437, UpperHalfGivesDistinctGlyphs) {
  std::set<std::string> seen;
  for (int c = 0x80; c < 0x100; ++c) {
    const char b = static_cast<char>(c);
    std::string g = cp437_to_utf8(&b, 1);
    EXPECT_GE(g.size(), 2u) << c;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 128u);
}

}  // namespace
}  // namespace ombra
