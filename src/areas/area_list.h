#pragma once
#include <cstdint>

namespace ombra {

struct AreaList;
struct Run;

inline constexpr uint32_t kMaxAreas = 10000;

/// Reads AREAS.BBS from the working directory into run.areas. False when the
/// run must end (run.exit_code kExitFailure or kExitTooManyAreas).
bool load_area_list(Run& run);

/// True when the list holds the tag hash; false for an empty list.
bool area_listed(const AreaList& areas, uint32_t hash);

}  // namespace ombra
