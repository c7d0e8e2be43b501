#pragma once
#include <cstdint>

namespace ombra {

/// A local date and time as the message dates give it; fields may lie
/// outside their ranges and are carried into the larger ones.
struct LocalTime {
  int year = 0;  // counted from 1900
  int month = 0;  // 0 = January
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

/// Seconds since 1970-01-01 00:00:00 UTC of a local time, by the system's
/// time-zone rules, daylight saving decided by the rules (mktime semantics).
/// False when the system cannot convert it.
bool local_to_unix(const LocalTime& t, int64_t* out);

}  // namespace ombra
