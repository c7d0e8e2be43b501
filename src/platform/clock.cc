/*
 * Reads the system's monotonic time and keeps its milliseconds modulo 2^32, about 49.7 days.
 */
#include "platform/clock.h"

#include <time.h>

namespace ombra {

uint32_t MonotonicClock::now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace ombra
