/*
 * Computes the CRC-32 register from tables built at compile time. crc32_update takes eight bytes a
 * step and the rest singly; tag_hash goes byte by byte to the NUL. Both give the same register for
 * the same bytes.
 */
#include "common/crc32.h"

#include <array>

namespace ombra {
namespace {

// kTables[0] is the byte-at-a-time table; kTables[k] gives the effect of a
// byte followed by k zero bytes, so that eight bytes are taken in one step.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
  std::array<std::array<uint32_t, 256>, 8> tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight shifts work off one byte. For i = 0x80 the low bit is set only at the last of them, so
    // the entry is 0xEDB88320 itself.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i) tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
  return tables;
}

constexpr std::array<std::array<uint32_t, 256>, 8> kTables = make_tables();
constexpr const std::array<uint32_t, 256>& kTable = kTables[0];

// Built from single bytes, so neither the machine's byte order nor the alignment of the data
// matters.
uint32_t little_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t crc32_update(uint32_t reg, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (; size >= 8; p += 8, size -= 8) {
    // The register covers only the first four bytes; it is shifted out before the other four come
    // in.
    const uint32_t low = reg ^ little_u32(p), high = little_u32(p + 4);
    // A byte's table number is the count of bytes after it in the step: seven for the first, none
    // for the last.
    reg = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
          kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
  }
  // Takes the last zero to seven bytes; a size of 13 makes one step of eight and five single ones.
  for (size_t i = 0; i < size; ++i) reg = (reg >> 8) ^ kTable[(reg ^ p[i]) & 0xFF];
  return reg;
}

uint32_t tag_hash(const char* text) {
  uint32_t reg = kCrcStart;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    reg = (reg >> 8) ^ kTable[(reg ^ *p) & 0xFF];
  return reg;
}

}  // namespace ombra
