#pragma once
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace ombra {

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

}  // namespace ombra
