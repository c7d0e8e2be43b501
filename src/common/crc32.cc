#include "common/crc32.h"

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define OMBRA_CRC_FOLDING 1
#endif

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

uint32_t update_by_tables(uint32_t reg, const unsigned char* p, size_t size) {
  for (; size >= 8; p += 8, size -= 8) {
    const uint32_t low = reg ^ little_u32(p), high = little_u32(p + 4);
    reg = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
          kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
          kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
  }
  for (size_t i = 0; i < size; ++i) reg = (reg >> 8) ^ kTable[(reg ^ p[i]) & 0xFF];
  return reg;
}

#if OMBRA_CRC_FOLDING
#define OMBRA_TARGET __attribute__((target("pclmul,sse4.1")))

OMBRA_TARGET inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// Folds the lane `x` 128 bits forward with the constants `k` onto `next`.
OMBRA_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), next), low);
}

// Four 128-bit lanes, 64 bytes of input, folded into one and reduced to
// the 32-bit register, with `size` (a multiple of 16) bytes at `p` still to
// take in (constants for the reflected polynomial 0xEDB88320).
OMBRA_TARGET uint32_t reduce_lanes(__m128i x1, __m128i x2, __m128i x3, __m128i x4, const unsigned char* p,
                                   size_t size) {
  alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
  alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(fold(fold(x1, k, x2), k, x3), k, x4);
  for (; size >= 16; p += 16, size -= 16) x1 = fold(x1, k, load(p));
  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), k, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

// Carry-less multiplication folds 64 bytes at a time into four 128-bit
// lanes. The records checksum every byte merged, which the tables would
// make a tenth of the run. `size` is at least 64 and a multiple of 16.
OMBRA_TARGET uint32_t update_by_folding(uint32_t reg, const unsigned char* p, size_t size) {
  alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
  const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  p += 64;
  size -= 64;
  for (; size >= 64; p += 64, size -= 64) {
    const __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00), x6 = _mm_clmulepi64_si128(x2, k, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00), x8 = _mm_clmulepi64_si128(x4, k, 0x00);
    x1 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x1, k, 0x11), x5), load(p));
    x2 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x2, k, 0x11), x6), load(p + 16));
    x3 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x3, k, 0x11), x7), load(p + 32));
    x4 = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x4, k, 0x11), x8), load(p + 48));
  }
  return reduce_lanes(x1, x2, x3, x4, p, size);
}

#define OMBRA_TARGET_WIDE __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

OMBRA_TARGET_WIDE inline __m512i load_wide(const unsigned char* at) { return _mm512_loadu_si512(at); }

// Folds the four lanes of `x` forward with the constants `k` onto `next`.
OMBRA_TARGET_WIDE inline __m512i fold_wide(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

// The same with 512-bit registers, 256 bytes at a time in sixteen lanes,
// at three to four times the speed where the processor has them: the
// reading and the writing of every merged byte each take their checksum on
// the run's one busy thread. `size` is at least 256 and a multiple of 16.
OMBRA_TARGET_WIDE uint32_t update_by_wide_folding(uint32_t reg, const unsigned char* p, size_t size) {
  const __m512i k2048 = _mm512_set_epi64(0x01322d1430, 0x011542778a, 0x01322d1430, 0x011542778a, 0x01322d1430,
                                         0x011542778a, 0x01322d1430, 0x011542778a);
  const __m512i k512 = _mm512_set_epi64(0x01c6e41596, 0x0154442bd4, 0x01c6e41596, 0x0154442bd4, 0x01c6e41596,
                                        0x0154442bd4, 0x01c6e41596, 0x0154442bd4);
  __m512i z0 = _mm512_xor_si512(load_wide(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
  __m512i z1 = load_wide(p + 64), z2 = load_wide(p + 128), z3 = load_wide(p + 192);
  p += 256;
  size -= 256;
  for (; size >= 256; p += 256, size -= 256) {
    z0 = fold_wide(z0, k2048, load_wide(p));
    z1 = fold_wide(z1, k2048, load_wide(p + 64));
    z2 = fold_wide(z2, k2048, load_wide(p + 128));
    z3 = fold_wide(z3, k2048, load_wide(p + 192));
  }
  z3 = fold_wide(fold_wide(fold_wide(z0, k512, z1), k512, z2), k512, z3);
  for (; size >= 64; p += 64, size -= 64) z3 = fold_wide(z3, k512, load_wide(p));
  alignas(64) __m128i lanes[4];
  _mm512_store_si512(lanes, z3);
  return reduce_lanes(lanes[0], lanes[1], lanes[2], lanes[3], p, size);
}

bool wide_folding_works() {
  static const bool works = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                            __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("pclmul") &&
                            __builtin_cpu_supports("sse4.1");
  return works;
}

bool folding_works() {
  static const bool works = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return works;
}
#endif

}  // namespace

uint32_t crc32_update(uint32_t reg, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
#if OMBRA_CRC_FOLDING
  if (size >= 256 && wide_folding_works()) {
    const size_t folded = size & ~size_t{15};
    reg = update_by_wide_folding(reg, p, folded);
    p += folded;
    size -= folded;
  } else if (size >= 64 && folding_works()) {
    const size_t folded = size & ~size_t{15};
    reg = update_by_folding(reg, p, folded);
    p += folded;
    size -= folded;
  }
#endif
  return update_by_tables(reg, p, size);
}

uint32_t tag_hash(const char* text) {
  uint32_t reg = kCrcStart;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    reg = (reg >> 8) ^ kTable[(reg ^ *p) & 0xFF];
  return reg;
}

}  // namespace ombra
