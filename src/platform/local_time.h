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

/// Seconds since 1970 UTC of the start of the local hour that `t` (minute
/// and second ignored) lies in, when every time of that hour converts by
/// the same offset, so that minute * 60 + second may simply be added; false
/// near a change of the zone's offset, where local_to_unix must decide.
bool local_hour_start(LocalTime t, int64_t* out);

/// A number that changes whenever the zone that conversions follow does
/// (after TZ was changed and tzset called), for callers that keep results.
uint32_t local_zone_version();

}  // namespace ombra
