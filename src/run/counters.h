#pragma once
#include <cstdint>

#include "packet/reader.h"

namespace ombra {

/// Run-wide counters and the millisecond reference.
struct Counters {
  uint32_t start_ms = 0;
  // Wall-clock seconds when the run started; far ahead until set, so that
  // no file counts as just written.
  int64_t started_at = INT64_MAX / 2;
  uint32_t messages_in = 0;
  uint32_t messages_out = 0;
  DroppedAreas dropped_areas;  // what the area filter dropped, named in the log at the end
};

}  // namespace ombra
