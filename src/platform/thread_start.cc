#include "platform/thread_start.h"

#include <pthread.h>

namespace ombra {

void use_small_thread_stacks() {
  // The work on threads (system calls, small buffers, the progress record)
  // needs little stack; the default of 8 MiB each would take most of a small
  // address-space limit before the run's buffers and tables get any.
  constexpr size_t kStack = 256 * 1024;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  size_t current = 0;
  if (pthread_attr_getstacksize(&attr, &current) == 0 && (current == 0 || current > kStack) &&
      pthread_attr_setstacksize(&attr, kStack) == 0)
    pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace ombra
