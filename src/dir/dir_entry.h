#pragma once
#include <cstdint>

namespace ombra {

/// One catalogued packet file. The entry is live while `name` is not empty.
struct DirEntry {
  char name[9];        // upper-case base name, at most 8 characters
  uint32_t signature;  // CRC of the header with its creation time left out
  uint32_t stamp;      // packed last-write date and time
};

/// The run's catalogue of packet files, oldest first once built.
struct DirectoryTable {
  DirEntry* entries = nullptr;
  uint32_t count = 0;
  uint32_t current_entry = 0;  // entry visited by the innermost iteration
};

inline constexpr uint32_t kMaxCatalogueEntries = 3200;

}  // namespace ombra
