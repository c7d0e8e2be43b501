#pragma once
#include <cstdint>

namespace ombra {

/// A free-running millisecond counter that wraps modulo 2^32.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t now_ms() = 0;
};

/// The monotonic clock of the system.
class MonotonicClock : public Clock {
 public:
  uint32_t now_ms() override;
};

}  // namespace ombra
