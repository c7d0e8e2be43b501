#pragma once
#include "run/run.h"

namespace ombra {

/// Obtains the master buffer, the two stream buffers and the message index,
/// probing the master buffer and the index downward until the allocator
/// grants them, and reports what it got. False when the run must end
/// (run.exit_code 255 or 1).
bool allocate_buffers(Run& run);

}  // namespace ombra
