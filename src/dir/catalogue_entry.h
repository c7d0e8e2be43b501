#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ombra {

/// One catalogued packet file. The entry is live while `name` is not empty.
struct CatalogueEntry {
  char name[9];        // upper-case base name, at most 8 characters
  uint32_t signature;  // CRC of the header with its creation time left out
  uint32_t stamp;      // packed last-write date and time
};

/// The run's catalogue of packet files, oldest first once built.
struct DirectoryTable {
  CatalogueEntry* entries = nullptr;
  uint32_t count = 0;
  /// Base names (upper case, as the catalogue is handed them) that later
  /// catalogues of the run pass over: files an earlier pass was given and
  /// did not consume, or kept or passed over for a later run.
  std::unordered_set<std::string> left_out;
  /// Base names this walk refused with a message, left out from the next.
  std::vector<std::string> refused;
  /// Files with more than one name, by device and inode: the base name that
  /// stands for them (empty when that name was not catalogued).
  std::map<std::pair<uint64_t, uint64_t>, std::string> linked;
  /// The other names (as built) of a catalogued file, by its base name:
  /// they go when it is consumed.
  std::unordered_map<std::string, std::vector<std::string>> aliases;
};

inline constexpr uint32_t kMaxCatalogueEntries = 3200;

}  // namespace ombra
