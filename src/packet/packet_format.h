#pragma once
#include <cstddef>
#include <cstdint>

namespace ombra {

inline constexpr size_t kPacketHeaderSize = 58;
inline constexpr size_t kMessageHeaderSize = 34;
/// Two zero bytes after the last message.
inline constexpr unsigned char kPacketTerminator[2] = {0, 0};
/// A packet of header and terminator only holds no message.
inline constexpr uint64_t kEmptyPacketSize = 60;

/// Byte offsets of the packet header fields the tool reads.
namespace packet_field {
inline constexpr size_t kOrigNode = 0;
inline constexpr size_t kDestNode = 2;
inline constexpr size_t kTimeFirst = 4;  // year .. baud: bytes 4 to 17
inline constexpr size_t kTimeEnd = 18;
inline constexpr size_t kPacketType = 18;
inline constexpr size_t kOrigNet = 20;
inline constexpr size_t kDestNet = 22;
}  // namespace packet_field

/// Byte offsets inside a message header.
namespace message_field {
inline constexpr size_t kType = 0;
inline constexpr size_t kDateTime = 14;
inline constexpr size_t kDateTimeSize = 20;
}  // namespace message_field

/// Little-endian 16-bit field at `offset`.
inline uint16_t get_u16(const unsigned char* p, size_t offset) {
  return static_cast<uint16_t>(p[offset] | (p[offset + 1] << 8));
}

/// True when the header's packetType is 2.
inline bool is_type2_packet(const unsigned char* header) { return get_u16(header, packet_field::kPacketType) == 2; }

/// Two headers match when all bytes but the creation time and baud agree.
bool headers_match(const unsigned char* a, const unsigned char* b);

/// CRC-32 register of the header with bytes 4 to 17 set to zero.
uint32_t header_signature(const unsigned char* header);

}  // namespace ombra
