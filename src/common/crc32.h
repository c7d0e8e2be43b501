#pragma once
#include <cstddef>
#include <cstdint>

namespace ombra {

/// The register value every CRC run starts from.
inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

/// Feeds `size` bytes into a CRC-32 register (reflected polynomial
/// 0xEDB88320) and returns the new register. No final inversion is applied:
/// header signatures and area hashes are the raw register.
uint32_t crc32_update(uint32_t reg, const void* data, size_t size);

/// CRC-32 of a NUL-terminated text, register starting at 0xFFFFFFFF.
uint32_t tag_hash(const char* text);

}  // namespace ombra
