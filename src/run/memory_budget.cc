/*
 * Obtains the run's large memory blocks in a fixed order: master buffer, two stream buffers, then
 * the message index. The master buffer and index retry with smaller sizes and end the run if none
 * is granted, while a refused stream buffer leaves a null pointer and the run goes on. Sizes come
 * from run.buffers.limits, and results go into run.buffers.
 */
#include "run/memory_budget.h"

#include <cstring>

#include "run/run.h"

namespace ombra {
namespace {

constexpr uint32_t kStreamBuffer = 32768;

// The floor is checked after a refusal, so a size at or just below it is still tried once. With a
// maximum of 300, a step of 40 and a floor of 200, the tries are 300, 260, 220 and 180.
RunStep allocate_master(Run& run, const BufferLimits& limits) {
  Allocator& alloc = run.platform.allocator;
  uint32_t size = limits.master_max;
  void* block = nullptr;
  for (;;) {
    block = alloc.allocate_zeroed(size + limits.master_slack);
    if (block) break;
    if (size <= limits.master_floor) {
      console_print(run, LineKind::kError, "Not enough memory.\r\n");
      return RunStep::end_with(kExitNoMasterBuffer);
    }
    size -= limits.master_step;
  }
  // The slack was requested only to show that the room exists; it is cut off before the later
  // buffers are requested. The block may move, so only the returned pointer is kept.
  void* shrunk = alloc.shrink(block, size);
  if (!shrunk) {
    console_print(run, LineKind::kError, "Not enough memory.\r\n");
    return RunStep::end_with(kExitNoMasterBuffer);
  }
  Buffers& b = run.buffers;
  b.master_buffer = static_cast<unsigned char*>(shrunk);
  b.master_size = size;
  b.buffer_limit = static_cast<int32_t>(size - limits.headroom);
  console_print(run, "\xFE Master buffer: %lu\r\n", static_cast<unsigned long>(b.buffer_limit));
  // A limit of 240000, for instance, prints 14 and 160, both rounded down.
  console_print(run, "\xFA (Roughly between %lu and %lu messages, depending on size)\r\n",
                static_cast<unsigned long>(b.buffer_limit / 16384), static_cast<unsigned long>(b.buffer_limit / 1500));
  return RunStep::go_on();
}

void allocate_stream_buffers(Run& run) {
  Allocator& alloc = run.platform.allocator;
  Buffers& b = run.buffers;
  b.read_buffer = static_cast<unsigned char*>(alloc.allocate_zeroed(kStreamBuffer));
  if (b.read_buffer)
    console_print(run, "\xFE Fast read buffering enabled\r\n");
  else
    console_print(run, "* No read buffer available.  Continuing anyways..\r\n");
  b.write_buffer = static_cast<unsigned char*>(alloc.allocate_zeroed(kStreamBuffer));
  if (b.write_buffer)
    console_print(run, "\xFE Fast write buffering enabled\r\n");
  else
    console_print(run, "* No write buffer available.  Continuing anyways..\r\n");
}

// Unlike the master buffer, the minimum is checked before the request, so fewer than index_min
// entries are never asked for.
RunStep allocate_index(Run& run, const BufferLimits& limits) {
  for (uint32_t n = limits.index_max;; n -= limits.index_step) {
    if (n < limits.index_min) {
      console_print(run, LineKind::kError, "* Not enough conventional ram to hold indexes.  Aborting..\r\n");
      return RunStep::end_with(kExitFailure);
    }
    void* block = run.platform.allocator.allocate_zeroed(static_cast<size_t>(n) * sizeof(IndexEntry));
    if (block) {
      run.buffers.index.entries = static_cast<IndexEntry*>(block);
      run.buffers.index.capacity = n;
      run.buffers.index.count = 0;
      console_print(run, "\xFE Index can hold %lu messages\r\n", static_cast<unsigned long>(n));
      return RunStep::go_on();
    }
    // Ends in a bare carriage return, so the next message overwrites it on a terminal.
    console_print(run, "\x10 Allocating %lu indexes \r", static_cast<unsigned long>(n));
  }
}

}  // namespace

RunStep allocate_buffers(Run& run) {
  const BufferLimits& limits = run.buffers.limits;
  if (RunStep master = allocate_master(run, limits); !master) return master;
  allocate_stream_buffers(run);
  if (RunStep index = allocate_index(run, limits); !index) return index;
  char rule[79];
  std::memset(rule, 0xC4, 78);
  rule[78] = 0;
  console_print(run, "%s", rule);
  return RunStep::go_on();
}

}  // namespace ombra
