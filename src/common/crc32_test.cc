#include "common/crc32.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/ascii.h"

namespace ombra {
namespace {

TEST(Crc32, RegisterWithoutFinalInversion) {
  // The standard CRC-32 of "123456789" is 0xCBF43926; without the final
  // inversion the register holds its complement.
  EXPECT_EQ(crc32_update(kCrcStart, "123456789", 9), ~0xCBF43926u);
  // Nine bytes take crc32_update through one step of eight and a single byte, while tag_hash takes
  // only single ones; both must meet the same value.
  EXPECT_EQ(tag_hash("123456789"), ~0xCBF43926u);
  EXPECT_EQ(tag_hash(""), kCrcStart);
  EXPECT_EQ(crc32_update(kCrcStart, "", 0), kCrcStart);
}

TEST(Crc32, UpdateIsIncremental) {
  uint32_t reg = crc32_update(kCrcStart, "1234", 4);
  EXPECT_EQ(crc32_update(reg, "56789", 5), tag_hash("123456789"));
}

// Every length and alignment against the register worked one bit at a time.
TEST(Crc32, AsTheBitwiseRegisterAtEveryLengthAndAlignment) {
  unsigned char bytes[80];
  uint32_t seed = 1;
  // A fixed seed gives the same bytes on every run.
  for (unsigned char& b : bytes) b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
  for (size_t start = 0; start < 8; ++start) {
    // Lengths run up to 80 less the offset, which covers every remainder after the steps of eight.
    for (size_t size = 0; start + size <= sizeof bytes; ++size) {
      // A register other than kCrcStart shows that the value passed in is really carried on.
      uint32_t reg = 0x12345678u;
      for (size_t i = 0; i < size; ++i) {
        reg ^= bytes[start + i];
        for (int k = 0; k < 8; ++k) reg = (reg & 1) ? 0xEDB88320u ^ (reg >> 1) : reg >> 1;
      }
      EXPECT_EQ(crc32_update(0x12345678u, bytes + start, size), reg) << start << " " << size;
    }
  }
}

// Long runs, where the folding path takes over, against the register
// worked one bit at a time, at every alignment and with tails of any length.
TEST(Crc32, LongRunsAsTheBitwiseRegister) {
  std::vector<unsigned char> bytes(5000);
  uint32_t seed = 7;
  for (unsigned char& b : bytes) b = static_cast<unsigned char>((seed = seed * 1103515245u + 12345u) >> 16);
  for (size_t start : {0, 1, 3, 8, 15}) {
    for (size_t size : {63, 64, 65, 79, 80, 127, 128, 129, 200, 255, 256, 257, 271, 320, 511, 512, 527, 1000, 4096, 4977}) {
      uint32_t reg = 0x89ABCDEFu;
      for (size_t i = 0; i < size; ++i) {
        reg ^= bytes[start + i];
        for (int k = 0; k < 8; ++k) reg = (reg & 1) ? 0xEDB88320u ^ (reg >> 1) : reg >> 1;
      }
      EXPECT_EQ(crc32_update(0x89ABCDEFu, bytes.data() + start, size), reg) << start << " " << size;
    }
  }
}

TEST(Ascii, OnlyAsciiLettersChange) {
  for (int c = 0; c < 256; ++c) {
    auto b = static_cast<unsigned char>(c);
    unsigned char up = (c >= 'a' && c <= 'z') ? b - 32 : b;
    unsigned char low = (c >= 'A' && c <= 'Z') ? b + 32 : b;
    EXPECT_EQ(ascii_upper(b), up) << c;
    EXPECT_EQ(ascii_lower(b), low) << c;
    EXPECT_EQ(ascii_digit(b), c >= '0' && c <= '9') << c;
  }
  // The byte 0xE4 must stay as it is without stopping the change of the z after it.
  char text[] = "abc.Pkt\xe4z";
  upper_text(text);
  EXPECT_STREQ(text, "ABC.PKT\xe4Z");
}

}  // namespace
}  // namespace ombra
