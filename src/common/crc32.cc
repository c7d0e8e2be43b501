#include "common/crc32.h"

#include <array>

namespace ombra {
namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

uint32_t crc32_update(uint32_t reg, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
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
