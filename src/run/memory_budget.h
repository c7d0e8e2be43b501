#pragma once
#include <cstdint>
#include <memory>

#include "packet/index.h"
#include "packet/ordering.h"
#include "platform/read_ahead.h"
#include "run/run_step.h"

namespace ombra {

struct Run;

/// The sizes the budget asks for: today's unless a test or a fuzz target
/// passes others.
struct BufferLimits {
  uint32_t master_max = 4194304;   // the master buffer asked for first
  uint32_t master_step = 4096;     // taken off each time it is refused
  uint32_t master_floor = 256000;  // a refusal at or below this size is final
  uint32_t master_slack = 32768;   // asked for beyond it at first, and given back
  uint32_t headroom = 65536;       // behind the buffer limit: room for the message that crosses it
  uint32_t index_max = 3250;       // index entries asked for first
  uint32_t index_min = 100;        // fewer are not enough
  uint32_t index_step = 10;        // taken off each time they are refused
};

/// The storage of the merge, obtained once before the first group.
struct Buffers {
  BufferLimits limits;  // what allocate_buffers asks for
  unsigned char* master_buffer = nullptr;
  uint32_t master_size = 0;
  int32_t buffer_limit = 0;
  unsigned char* read_buffer = nullptr;   // may be absent
  unsigned char* write_buffer = nullptr;  // may be absent
  MessageIndex index;                     // the messages of a load
  SortSpace sort_space;                   // what ordering a load works in
  /// The thread that reads the next sources of a group ahead, started as
  /// the first group starts; absent when it could not be.
  std::unique_ptr<ReadAhead> read_ahead;
  bool read_ahead_tried = false;
};

/// Obtains the master buffer, the two stream buffers and the message index,
/// probing the master buffer and the index downward from run.buffers.limits
/// until the allocator grants them, and reports what it got. The run ends
/// with kExitNoMasterBuffer or kExitFailure when they cannot be had.
RunStep allocate_buffers(Run& run);

}  // namespace ombra
