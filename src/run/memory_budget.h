#pragma once

namespace ombra {

struct Run;

/// Obtains the master buffer, the two stream buffers and the message index,
/// probing the master buffer and the index downward until the allocator
/// grants them, and reports what it got. False when the run must end
/// (run.exit_code kExitNoMasterBuffer or kExitFailure).
bool allocate_buffers(Run& run);

}  // namespace ombra
