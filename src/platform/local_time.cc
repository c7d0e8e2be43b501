#include "platform/local_time.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ombra {
namespace {

// Days from 1970-01-01 to the first of a month of the proleptic Gregorian
// calendar (month 1-12).
int64_t days_from_civil(int64_t y, int64_t m) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The local time read as if it were UTC, with every field carried.
int64_t linear_seconds(const LocalTime& t) {
  int64_t year = 1900 + static_cast<int64_t>(t.year) + t.month / 12;
  int64_t month = t.month % 12;
  if (month < 0) {
    month += 12;
    --year;
  }
  int64_t days = days_from_civil(year, month + 1) + (static_cast<int64_t>(t.day) - 1);
  return days * 86400 + static_cast<int64_t>(t.hour) * 3600 + static_cast<int64_t>(t.minute) * 60 + t.second;
}

bool system_convert(int64_t linear, int64_t* out) {
  // Decompose the linear value back into fields in range and ask mktime.
  time_t as_utc = static_cast<time_t>(linear);
  tm t{};
  if (!gmtime_r(&as_utc, &t)) return false;
  t.tm_isdst = -1;
  time_t r = std::mktime(&t);
  // -1 is also a real moment, but one before 1970, which no caller takes.
  if (r == static_cast<time_t>(-1)) return false;
  *out = static_cast<int64_t>(r);
  return true;
}

// The offset (linear minus real) is the same over a whole local hour, except
// near a change of the zone's rules. mktime costs microseconds when TZ is not
// set (it reads the zone file again), so offsets are kept per hour, for the
// hours whose neighbourhood shows no change.
struct HourOffset {
  int64_t hour = INT64_MIN;
  int64_t offset = 0;
  bool steady = false;
};

constexpr size_t kCacheSize = 4096;
HourOffset cache[kCacheSize];
// The zone the cache was filled under, as the last tzset left it. Reading
// these is far cheaper than looking TZ up in the environment per message;
// whoever changes TZ calls tzset, as mktime itself does.
struct ZoneMark {
  const char* name0 = nullptr;
  const char* name1 = nullptr;
  long offset = 0;
  int daylight = 0;
  bool operator==(const ZoneMark&) const = default;
};
ZoneMark cached_zone;
bool zone_known = false;

ZoneMark current_zone() { return ZoneMark{tzname[0], tzname[1], timezone, daylight}; }

void check_zone() {
  if (!zone_known) tzset();
  ZoneMark now = current_zone();
  if (zone_known && now == cached_zone) return;
  for (auto& c : cache) c = HourOffset{};
  cached_zone = now;
  zone_known = true;
}

}  // namespace

bool local_to_unix(const LocalTime& t, int64_t* out) {
  check_zone();
  const int64_t linear = linear_seconds(t);
  const int64_t hour = linear >= 0 ? linear / 3600 : -((-linear + 3599) / 3600);
  HourOffset& slot = cache[static_cast<uint64_t>(hour) % kCacheSize];
  if (slot.hour != hour) {
    slot = HourOffset{};
    slot.hour = hour;
    const int64_t start = hour * 3600;
    const int64_t probes[4] = {start - 3600, start, start + 3599, start + 7199};
    int64_t offsets[4];
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      int64_t r = 0;
      ok = system_convert(probes[i], &r);
      offsets[i] = probes[i] - r;
    }
    slot.steady = ok && offsets[0] == offsets[1] && offsets[1] == offsets[2] && offsets[2] == offsets[3];
    slot.offset = offsets[1];
  }
  if (slot.steady) {
    *out = linear - slot.offset;
    return true;
  }
  return system_convert(linear, out);
}

}  // namespace ombra
