#include "packet/ordering.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "common/ascii.h"

namespace ombra {
namespace {

inline bool is_key_terminator(unsigned char c) { return c == 0x00 || c == 0x01 || c == 0x0A || c == 0x0D; }

// The identifier key of a message: the text after the full stop of the first
// ".MSGID" of its text, or an empty key.
const unsigned char* msgid_key(const unsigned char* buffer, const IndexEntry& e) {
  static const unsigned char kEmpty[1] = {0};
  const char* subject = reinterpret_cast<const char*>(buffer + e.subject);
  const char* text = subject + std::strlen(subject) + 1;
  const char* end = reinterpret_cast<const char*>(buffer + e.start + e.length - 1);  // the text's NUL
  std::string_view body(text, static_cast<size_t>(end - text));
  size_t at = body.find(".MSGID");
  if (at == std::string_view::npos) return kEmpty;
  return reinterpret_cast<const unsigned char*>(text + at + 1);
}

// Keys are compared eight bytes at a time while both have eight bytes left
// inside their messages: equal words without a terminator need no byte-wise
// look. The byte-wise loop decides everything else, so the result is that of
// compare_key and compare_key_nocase.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline uint64_t load_word(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// High bit set in each byte that is zero; exact for the lowest such byte
// (bytes above it may show false marks, which the callers never look at).
inline uint64_t zero_bytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// Marks the key terminators (NUL, SOH, LF, CR); the lowest mark is exact.
// Text bytes are seldom below 0x0E, and a word without such a byte needs
// no closer look.
inline uint64_t terminator_bytes(uint64_t v) {
  if (((v - kOnes * 0x0E) & ~v & kHighs) == 0) return 0;
  return zero_bytes(v) | zero_bytes(v ^ (kOnes * 0x01)) | zero_bytes(v ^ (kOnes * 0x0A)) |
         zero_bytes(v ^ (kOnes * 0x0D));
}

// a-z to A-Z in every byte of a word; other bytes unchanged.
inline uint64_t fold_word(uint64_t v) {
  const uint64_t low7 = v & ~kHighs;
  const uint64_t from_a = low7 + kOnes * (0x80 - 'a');
  const uint64_t past_z = low7 + kOnes * (0x80 - 'z' - 1);
  const uint64_t lower = from_a & ~past_z & ~v & kHighs;
  return v - (lower >> 2);
}

// Words are read little-endian, so the first byte of a key is the lowest.
static_assert(std::endian::native == std::endian::little);

template <bool kFold>
int compare_within(const unsigned char* a, const unsigned char* a_end, const unsigned char* b,
                   const unsigned char* b_end) {
  while (a_end - a >= 8 && b_end - b >= 8) {
    const uint64_t raw = load_word(a), other = load_word(b);
    const uint64_t x = kFold && raw != other ? fold_word(raw) : raw;
    const uint64_t y = kFold && raw != other ? fold_word(other) : other;
    if (x == y) {
      if (terminator_bytes(raw)) return 0;
      a += 8;
      b += 8;
      continue;
    }
    // The first byte that differs decides, unless a common terminator
    // comes before it.
    const int differ = std::countr_zero(x ^ y) >> 3;
    if (differ > 0) {
      const uint64_t ends = terminator_bytes(raw);
      if (ends && (std::countr_zero(ends) >> 3) < differ) return 0;
    }
    const unsigned xb = (x >> (8 * differ)) & 0xFF, yb = (y >> (8 * differ)) & 0xFF;
    return xb < yb ? -1 : 1;
  }
  return kFold ? compare_key_nocase(a, b) : compare_key(a, b);
}

}  // namespace

int compare_key(const unsigned char* a, const unsigned char* b) {
  for (size_t i = 0;; ++i) {
    unsigned char x = a[i], y = b[i];
    if (x < y) return -1;
    if (x > y) return 1;
    if (is_key_terminator(x)) return 0;
  }
}

int compare_key_nocase(const unsigned char* a, const unsigned char* b) {
  for (size_t i = 0;; ++i) {
    unsigned char x = ascii_upper(a[i]), y = ascii_upper(b[i]);
    if (x < y) return -1;
    if (x > y) return 1;
    if (is_key_terminator(a[i])) return 0;
  }
}

int compare_messages(const unsigned char* buffer, const IndexEntry& p, const IndexEntry& q) {
  const unsigned char* p_end = buffer + p.start + p.length;
  const unsigned char* q_end = buffer + q.start + q.length;
  if (int r = compare_within<false>(buffer + p.area, p_end, buffer + q.area, q_end)) return r;
  if (int r = compare_within<true>(buffer + p.subject, p_end, buffer + q.subject, q_end)) return r;
  if (p.date != q.date) return p.date < q.date ? -1 : 1;
  return compare_key(msgid_key(buffer, p), msgid_key(buffer, q));
}

void sort_index(const unsigned char* buffer, MessageIndex& index) {
  if (index.count < 3) return;
  std::sort(index.entries, index.entries + index.count,
            [buffer](const IndexEntry& p, const IndexEntry& q) { return compare_messages(buffer, p, q) < 0; });
}

}  // namespace ombra
