#pragma once
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ombra {

/// Gives the threads started from now on a small stack of their own, so that
/// a limit on the address space leaves room for the run's buffers. Called
/// once, before any thread starts.
void use_small_thread_stacks();

/// Starts `work` on a thread of its own in `t`. False when no thread can be
/// had (a process limit, no memory for its stack): the caller then does the
/// work itself.
template <class Work>
bool start_thread(std::thread& t, Work&& work) {
  try {
    t = std::thread(std::forward<Work>(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

/// Runs `work` on up to `count` threads, the calling one among them, and
/// waits for all: `work` takes its share of a common task until none is
/// left. Threads that cannot be had leave their share to those there.
template <class Work>
void run_on_threads(size_t count, Work& work) {
  std::vector<std::thread> threads;
  try {
    threads.reserve(count);
  } catch (const std::bad_alloc&) {
  }
  for (size_t t = 1; t < count && threads.size() < threads.capacity(); ++t) {
    std::thread thread;
    if (!start_thread(thread, work)) break;
    threads.push_back(std::move(thread));
  }
  work();
  for (auto& t : threads) t.join();
}

}  // namespace ombra
