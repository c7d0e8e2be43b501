#include "platform/local_time.h"

#include <gtest/gtest.h>

#include "param_name.h"
#include "scoped_time_zone.h"

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace ombra {
namespace {

// The cached conversion must give exactly what mktime gives, also around
// daylight-saving changes and for fields out of range.
class LocalTimeZones : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { testkit::ScopedTimeZone::set(GetParam()); }
  testkit::ScopedTimeZone restore_;
};

// The conversion of one local time against mktime's.
void expect_as_mktime(const LocalTime& t) {
  tm m{};
  m.tm_year = t.year;
  m.tm_mon = t.month;
  m.tm_mday = t.day;
  m.tm_hour = t.hour;
  m.tm_min = t.minute;
  m.tm_sec = t.second;
  tm standard = m, summer = m;
  m.tm_isdst = -1;
  time_t want = mktime(&m);
  int64_t got = 0;
  bool ok = local_to_unix(t, &got);
  // A local time that the clocks pass twice has two right answers, and
  // mktime's choice between them depends on its earlier calls.
  standard.tm_isdst = 0;
  summer.tm_isdst = 1;
  time_t as_standard = mktime(&standard), as_summer = mktime(&summer);
  tm check_standard{}, check_summer{};
  localtime_r(&as_standard, &check_standard);
  localtime_r(&as_summer, &check_summer);
  bool twice = check_standard.tm_isdst == 0 && check_summer.tm_isdst > 0 && as_standard != as_summer;
  if (twice && (got == as_standard || got == as_summer)) return;
  if (want != static_cast<time_t>(-1)) {
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, static_cast<int64_t>(want))
        << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute << ":" << t.second;
  }
}

LocalTime fields_of(int64_t linear) {
  time_t as_utc = static_cast<time_t>(linear);
  tm f{};
  gmtime_r(&as_utc, &f);
  LocalTime t;
  t.year = f.tm_year;
  t.month = f.tm_mon;
  t.day = f.tm_mday;
  t.hour = f.tm_hour;
  t.minute = f.tm_min;
  t.second = f.tm_sec;
  return t;
}

TEST_P(LocalTimeZones, AgreesWithMktime) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    LocalTime t;
    t.year = 80 + static_cast<int>(rng() % 100);
    t.month = static_cast<int>(rng() % 12);
    t.day = static_cast<int>(rng() % 40) - 3;
    t.hour = static_cast<int>(rng() % 100) - 5;
    t.minute = static_cast<int>(rng() % 130) - 5;
    t.second = static_cast<int>(rng() % 130) - 5;
    expect_as_mktime(t);
  }
  // Every minute of the days around the European and American changes.
  for (int year : {99, 121}) {
    for (int month : {2, 9, 10}) {
      for (int day = 1; day <= 31; ++day) {
        for (int minute = 0; minute < 24 * 60; minute += 31) {
          LocalTime t;
          t.year = year;
          t.month = month;
          t.day = day;
          t.hour = minute / 60;
          t.minute = minute % 60;
          t.second = 30;
          expect_as_mktime(t);
        }
      }
    }
  }
}

// Each change of the zone's offset in some years, found from the rules: the
// local times on either side of it, to the second, on both its old and its
// new offset, first as the hour after a cached neighbour, then cold.
TEST_P(LocalTimeZones, AgreesWithMktimeAtEveryChange) {
  auto offset_at = [](int64_t real) {
    time_t t = static_cast<time_t>(real);
    tm local{};
    localtime_r(&t, &local);
    return static_cast<int64_t>(local.tm_gmtoff);
  };
  int changes = 0;
  for (int64_t year_start : {1293840000LL /* 2011 */, 1388534400LL /* 2014 */, 1609459200LL /* 2021 */}) {
    for (int64_t h = year_start; h < year_start + 366 * 86400; h += 3600) {
      const int64_t before = offset_at(h), after = offset_at(h + 3600);
      if (before == after) continue;
      int64_t lo = h, hi = h + 3600;  // the change lies in (lo, hi]
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (offset_at(mid) == before ? lo : hi) = mid;
      }
      ++changes;
      for (int64_t offset : {before, after}) {
        for (int64_t d : {-7201, -3601, -3600, -1, 0, 1, 1799, 1800, 3599, 3600, 7199, 7200}) {
          expect_as_mktime(fields_of(hi + offset + d));
        }
      }
    }
  }
  const std::string zone = GetParam();
  if (zone != "UTC" && zone != "Asia/Kolkata") {
    EXPECT_GT(changes, 0);  // the years chosen do hold changes
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeZones,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                           "Asia/Kolkata", "America/Sao_Paulo", "Europe/Moscow",
                                           "Pacific/Apia"),
                         [](const auto& info) { return testlib::readable_name(info.param); });

}  // namespace
}  // namespace ombra
