#pragma once
#include <cstdint>

namespace ombra {

struct Run;

/// The storage of the merge, obtained once before the first group.
struct Buffers {
  unsigned char* master_buffer = nullptr;
  uint32_t master_size = 0;
  int32_t buffer_limit = 0;
  unsigned char* read_buffer = nullptr;   // may be absent
  unsigned char* write_buffer = nullptr;  // may be absent
};

/// Obtains the master buffer, the two stream buffers and the message index,
/// probing the master buffer and the index downward until the allocator
/// grants them, and reports what it got. False when the run must end
/// (run.exit_code kExitNoMasterBuffer or kExitFailure).
bool allocate_buffers(Run& run);

}  // namespace ombra
