#pragma once
#include <cstdint>
#include <vector>

namespace ombra {

struct Run;

inline constexpr uint32_t kMaxAreas = 10000;

/// Area tags whose echomail passes; empty means the filter is off.
struct AreaList {
  uint32_t* hashes = nullptr;  // in the order of AREAS.BBS
  uint32_t count = 0;
  std::vector<uint32_t> sorted;  // the same hashes, sorted for lookup
};

/// Reads AREAS.BBS from the working directory into run.areas. False when the
/// run must end (run.exit_code kExitFailure or kExitTooManyAreas).
bool load_area_list(Run& run);

/// True when the list holds the tag hash; false for an empty list.
bool area_listed(const AreaList& areas, uint32_t hash);

}  // namespace ombra
