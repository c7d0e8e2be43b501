#include "platform/local_time.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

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
// set (it looks at the zone file again on every call), so offsets are kept
// per hour, for the hours whose neighbourhood shows no change, and found with
// localtime_r, which only reads the rules already loaded.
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
uint32_t zone_version = 0;

ZoneMark current_zone() { return ZoneMark{tzname[0], tzname[1], timezone, daylight}; }

void check_zone() {
  if (!zone_known) tzset();
  ZoneMark now = current_zone();
  if (zone_known && now == cached_zone) return;
  for (auto& c : cache) c = HourOffset{};
  cached_zone = now;
  zone_known = true;
  ++zone_version;
}

HourOffset& slot_of(int64_t hour) { return cache[static_cast<uint64_t>(hour) % kCacheSize]; }

// The local time at a real moment, read as if it were UTC, minus that
// moment: what mktime takes away again. (Not tm_gmtoff, which leaves out
// the leap seconds of zones that count them.)
bool offset_at(int64_t real, int64_t* out) {
  time_t t = static_cast<time_t>(real);
  tm local{};
  if (!localtime_r(&t, &local)) return false;
  LocalTime fields;
  fields.year = local.tm_year;
  fields.month = local.tm_mon;
  fields.day = local.tm_mday;
  fields.hour = local.tm_hour;
  fields.minute = local.tm_min;
  fields.second = local.tm_sec;
  *out = linear_seconds(fields) - real;
  return true;
}

// The offset of a local hour when the zone keeps one offset from an hour
// before it to an hour after it, so that every local time of the hour
// exists once and converts by that offset alone; nullopt near a change.
// `guess` is the offset of a neighbouring hour, when one is known: a local
// hour then costs three readings of the loaded rules and no mktime.
bool steady_offset(int64_t hour, const HourOffset* neighbour, int64_t* out) {
  const int64_t start = hour * 3600;
  int64_t offset = 0;
  if (neighbour) {
    offset = neighbour->offset;
  } else {
    // The offset at the moment the local start would be in UTC is off by
    // at most the change being looked for; the offset at the moment it
    // points to is the one to check.
    int64_t first = 0;
    if (!offset_at(start, &first) || !offset_at(start - first, &offset)) return false;
  }
  const int64_t real = start - offset;
  for (int64_t probe : {real - 3600, real + 1800, real + 7199}) {
    int64_t there = 0;
    if (!offset_at(probe, &there) || there != offset) return false;
  }
  *out = offset;
  return true;
}

// The cached offset of a local hour, found first when not known.
const HourOffset& hour_offset(int64_t hour) {
  HourOffset& slot = slot_of(hour);
  if (slot.hour != hour) {
    const HourOffset* neighbour = nullptr;
    for (int64_t near : {hour - 1, hour + 1}) {
      const HourOffset& n = slot_of(near);
      if (!neighbour && n.hour == near && n.steady) neighbour = &n;
    }
    HourOffset found;
    found.hour = hour;
    found.steady = steady_offset(hour, neighbour, &found.offset);
    // A neighbour's offset that does not hold here may still leave the hour
    // steady under an offset of its own.
    if (!found.steady && neighbour) found.steady = steady_offset(hour, nullptr, &found.offset);
    slot = found;
  }
  return slot;
}

int64_t hour_of(int64_t linear) { return linear >= 0 ? linear / 3600 : -((-linear + 3599) / 3600); }

}  // namespace

bool local_to_unix(const LocalTime& t, int64_t* out) {
  check_zone();
  const int64_t linear = linear_seconds(t);
  const HourOffset& slot = hour_offset(hour_of(linear));
  if (slot.steady) {
    *out = linear - slot.offset;
    return true;
  }
  return system_convert(linear, out);
}

bool local_hour_start(LocalTime t, int64_t* out) {
  check_zone();
  t.minute = t.second = 0;
  const int64_t hour = hour_of(linear_seconds(t));
  const HourOffset& slot = hour_offset(hour);
  if (!slot.steady) return false;
  *out = hour * 3600 - slot.offset;
  return true;
}

uint32_t local_zone_version() {
  check_zone();
  return zone_version;
}

}  // namespace ombra
