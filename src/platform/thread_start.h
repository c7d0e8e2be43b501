#pragma once
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

#include "platform/file_system.h"

namespace ombra {

/// Gives the threads started from now on a small stack of their own, so that
/// a limit on the address space leaves room for the run's buffers. Called
/// once, before any thread starts.
void use_small_thread_stacks();

/// Starts `work` on a thread of its own in `t`, as `fs` lets it. False when
/// no thread can be had (a process limit, no memory for its stack): the
/// caller then does the work itself.
template <class Work>
bool start_thread(FileSystem& fs, std::thread& t, Work&& work) {
  return fs.start_thread(t, std::function<void()>(std::forward<Work>(work)));
}

/// Runs `work` on up to `count` threads, the calling one among them, and
/// waits for all: `work` takes its share of a common task until none is
/// left. The helper threads are kept from one call to the next (a run that
/// syncs a batch of packets at a time would otherwise start a group of
/// threads for each); threads that cannot be had leave their share to those
/// there. Calls made at once from several threads take turns. Threads are
/// started as `fs` lets them.
void run_on_helpers(FileSystem& fs, size_t count, const std::function<void()>& work);

template <class Work>
void run_on_threads(FileSystem& fs, size_t count, Work& work) {
  run_on_helpers(fs, count, std::function<void()>(std::ref(work)));
}

}  // namespace ombra
