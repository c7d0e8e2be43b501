#include "bundle/archive_end.h"

#include "common/crc32.h"

namespace ombra {
namespace {

uint32_t le32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

uint64_t le64(std::string_view s, size_t at) { return le32(s, at) | static_cast<uint64_t>(le32(s, at + 4)) << 32; }

bool starts(std::string_view s, std::string_view magic) { return s.substr(0, magic.size()) == magic; }

// An end-of-central-directory record, whole, among the last bytes.
bool zip_ended(std::string_view tail) {
  constexpr size_t kRecord = 22;
  if (tail.size() < kRecord) return false;
  for (size_t at = tail.size() - kRecord + 1; at-- > 0;) {
    if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
    const size_t comment =
        static_cast<unsigned char>(tail[at + 20]) | static_cast<size_t>(static_cast<unsigned char>(tail[at + 21])) << 8;
    if (at + kRecord + comment <= tail.size()) return true;
  }
  return false;
}

// The signature header names the next header, which lies inside the file.
bool seven_zip_ended(std::string_view head, uint64_t size) {
  constexpr uint64_t kSignatureHeader = 32;
  if (head.size() < kSignatureHeader) return false;
  const uint64_t offset = le64(head, 12), length = le64(head, 20);
  if (length == 0 || offset > size || length > size) return false;
  return kSignatureHeader + offset + length <= size;
}

// The end-of-archive block as archivers write it: its CRC-32, a header of
// three one-byte fields (type 5, flags, end flags), the CRC over them.
bool rar5_ended(std::string_view tail) {
  constexpr size_t kBlock = 8;
  if (tail.size() < kBlock) return false;
  const std::string_view block = tail.substr(tail.size() - kBlock);
  if (block[4] != 3 || block[5] != 5) return false;
  if ((static_cast<unsigned char>(block[6]) & 0x80) || (static_cast<unsigned char>(block[7]) & 0x80)) return false;
  return (crc32_update(kCrcStart, block.data() + 4, 4) ^ 0xFFFFFFFFu) == le32(block, 0);
}

// Two zero blocks of 512 bytes, at a block boundary.
bool tar_ended(std::string_view tail, uint64_t size) {
  constexpr size_t kBlock = 512;
  if (size % kBlock != 0 || tail.size() < 2 * kBlock) return false;
  for (size_t at = tail.size() - 2 * kBlock; at < tail.size(); ++at)
    if (tail[at] != 0) return false;
  return true;
}

// A tar header: its checksum field (octal digits ended by a NUL or a space)
// is the sum of the header's bytes with the field itself taken as spaces.
bool is_tar(std::string_view head) {
  constexpr size_t kBlock = 512, kField = 148, kFieldSize = 8;
  if (head.size() < kBlock) return false;
  uint32_t stated = 0;
  size_t at = kField;
  while (at < kField + kFieldSize && head[at] == ' ') ++at;
  size_t digits = 0;
  for (; at < kField + kFieldSize && head[at] >= '0' && head[at] <= '7'; ++at, ++digits)
    stated = stated * 8 + static_cast<uint32_t>(head[at] - '0');
  if (digits == 0 || at == kField + kFieldSize || (head[at] != 0 && head[at] != ' ')) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += i >= kField && i < kField + kFieldSize ? ' ' : static_cast<unsigned char>(head[i]);
  return sum == stated;
}

bool is_lha(std::string_view head) {
  return head.size() >= 7 && head[2] == '-' && head[6] == '-' &&
         (head.compare(3, 2, "lh") == 0 || head.compare(3, 2, "lz") == 0);
}

}  // namespace

bool archive_ended(std::string_view head, std::string_view tail, uint64_t size) {
  if (starts(head, "PK\x03\x04") || starts(head, "PK\x05\x06")) return zip_ended(tail);
  if (starts(head, "7z\xBC\xAF\x27\x1C")) return seven_zip_ended(head, size);
  if (starts(head, std::string_view("Rar!\x1A\x07\x01\x00", 8))) return rar5_ended(tail);
  if (is_lha(head)) return !tail.empty() && tail.back() == 0;
  if (starts(head, "MSCF") && head.size() >= 12) return le32(head, 8) == size;
  if (is_tar(head)) return tar_ended(tail, size);
  return false;
}

}  // namespace ombra
