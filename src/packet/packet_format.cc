/*
 * Compares and digests packet headers without regard to the bytes from kTimeFirst up to kTimeEnd,
 * so headers that differ only there match and share a signature.
 */
#include "packet/packet_format.h"

#include <cstring>

#include "common/crc32.h"

namespace ombra {

bool headers_match(const unsigned char* a, const unsigned char* b) {
  using namespace packet_field;
  return std::memcmp(a, b, kTimeFirst) == 0 &&
         std::memcmp(a + kTimeEnd, b + kTimeEnd, kPacketHeaderSize - kTimeEnd) == 0;
}

uint32_t header_signature(const unsigned char* header) {
  // The zeroing needs a copy because the caller's header must stay unchanged.
  unsigned char copy[kPacketHeaderSize];
  std::memcpy(copy, header, sizeof copy);
  std::memset(copy + packet_field::kTimeFirst, 0, packet_field::kTimeEnd - packet_field::kTimeFirst);
  return crc32_update(kCrcStart, copy, sizeof copy);
}

}  // namespace ombra
