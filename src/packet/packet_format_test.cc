/*
 * Checks header matching, the signature and the packet type test on headers from
 * testlib::make_header. Headers are altered by single bytes or whole fields, and headers_match and
 * header_signature must agree on which changes count. A slow CRC written here gives an independent
 * value for the signature.
 */
#include "packet/packet_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "packets.h"

namespace ombra {
namespace {

// Bit-at-a-time CRC-32 register, no final inversion.
uint32_t slow_crc(const unsigned char* p, size_t n) {
  // The register starts at all ones and shifts towards the low bit, which is why the polynomial
  // appears in its reflected form.
  uint32_t reg = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int b = 0; b < 8; ++b) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0);
  }
  return reg;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string sample_header() {
  testlib::HeaderSpec h;
  h.orig_node = 0x1234;
  h.dest_node = 0x0102;
  h.orig_net = 5020;
  h.dest_net = 451;
  h.prod_code = 0xFE;
  h.serial = 7;
  h.password = "SECRET";
  h.fill = "fill bytes";
  return testlib::make_header(h);
}

TEST(PacketHeader, OnlyBytesFourToSeventeenAreLeftOutOfMatchAndSignature) {
  const std::string base = sample_header();
  ASSERT_EQ(base.size(), kPacketHeaderSize);
  const uint32_t base_sig = header_signature(bytes(base));
  for (size_t i = 0; i < kPacketHeaderSize; ++i) {
    std::string other = base;
    // XOR with a nonzero value changes the byte whatever it held, so the two headers differ in
    // exactly this place.
    other[i] = static_cast<char>(other[i] ^ 0x5A);
    const bool left_out = i >= 4 && i <= 17;
    EXPECT_EQ(headers_match(bytes(base), bytes(other)), left_out) << "byte " << i;
    EXPECT_EQ(headers_match(bytes(other), bytes(base)), left_out) << "byte " << i;
    // A CRC-32 detects any change confined to one byte, so unequal signatures are certain here and
    // not just likely.
    EXPECT_EQ(header_signature(bytes(other)) == base_sig, left_out) << "byte " << i;
  }
}

TEST(PacketHeader, CreationTimeAndBaudMayAllDiffer) {
  testlib::HeaderSpec a, b;
  b.year = 1999;
  b.month = 1;
  b.day = 31;
  b.hour = 23;
  b.minute = 59;
  b.second = 58;
  b.baud = 9600;
  const std::string ha = testlib::make_header(a), hb = testlib::make_header(b);
  EXPECT_TRUE(headers_match(bytes(ha), bytes(hb)));
  EXPECT_EQ(header_signature(bytes(ha)), header_signature(bytes(hb)));
}

TEST(PacketHeader, SignatureIsTheCrcRegisterOverTheHeaderWithItsTimeZeroed) {
  const std::string h = sample_header();
  std::string zeroed = h;
  // Fourteen bytes from offset 4 cover 4 to 17.
  std::memset(zeroed.data() + 4, 0, 14);
  EXPECT_EQ(header_signature(bytes(h)), slow_crc(bytes(zeroed), zeroed.size()));
  // The caller's header is left as it was.
  EXPECT_EQ(h, sample_header());
}

TEST(PacketHeader, OnlyTypeTwoLittleEndianIsAPacket) {
  struct Case {
    unsigned char low, high;
    bool packet;
  };
  const Case cases[] = {{0x02, 0x00, true}, {0x02, 0x01, false}, {0x00, 0x00, false},
                        {0x00, 0x02, false}, {0x03, 0x00, false}, {0x02, 0x02, false}};
  for (const Case& c : cases) {
    std::string h = sample_header();
    // The low byte comes first, so the pair 0x00, 0x02 reads as 0x0200 and must be refused.
    h[18] = static_cast<char>(c.low);
    h[19] = static_cast<char>(c.high);
    EXPECT_EQ(is_type2_packet(bytes(h)), c.packet) << int(c.low) << " " << int(c.high);
  }
}

}  // namespace
}  // namespace ombra
