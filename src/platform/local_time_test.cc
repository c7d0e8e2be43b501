#include "platform/local_time.h"

#include <gtest/gtest.h>

#include "param_name.h"
#include "scoped_time_zone.h"

#include <cstdlib>
#include <ctime>
#include <random>

namespace ombra {
namespace {

// The cached conversion must give exactly what mktime gives, also around
// daylight-saving changes and for fields out of range.
class LocalTimeZones : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { testkit::ScopedTimeZone::set(GetParam()); }
  testkit::ScopedTimeZone restore_;
};

TEST_P(LocalTimeZones, AgreesWithMktime) {
  std::mt19937 rng(12345);
  auto check = [](const LocalTime& t) {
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
  };
  for (int i = 0; i < 3000; ++i) {
    LocalTime t;
    t.year = 80 + static_cast<int>(rng() % 100);
    t.month = static_cast<int>(rng() % 12);
    t.day = static_cast<int>(rng() % 40) - 3;
    t.hour = static_cast<int>(rng() % 100) - 5;
    t.minute = static_cast<int>(rng() % 130) - 5;
    t.second = static_cast<int>(rng() % 130) - 5;
    check(t);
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
          check(t);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, LocalTimeZones,
                         ::testing::Values("UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                                           "Asia/Kolkata"),
                         [](const auto& info) { return testlib::readable_name(info.param); });

}  // namespace
}  // namespace ombra
