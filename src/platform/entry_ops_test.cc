/*
 * Checks pack_stamp on fixed moments, in UTC for the packing and the clamps at both ends, and in a
 * zone west of UTC for the local date. Each test sets its zone before the first call.
 */
#include "platform/entry_ops.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "scoped_time_zone.h"

namespace ombra {
namespace {

// Packing depends on the local time zone; each case sets its own.
class PackStamp : public ::testing::Test {
 protected:
  static void zone(const char* tz) { testkit::ScopedTimeZone::set(tz); }

 private:
  testkit::ScopedTimeZone restore_;
};

TEST_F(PackStamp, LocalTimesAndClamps) {
  zone("UTC");
  // The first case packs as (46 << 9) | (11 << 5) | 22 = 0x5D76 for the date and (3 << 11) | (4 <<
  // 5) | 2 = 0x1882 for the time.
  struct Case {
    int64_t seconds;
    uint32_t stamp;
  } cases[] = {
      {1795316645, 0x5D761882},  // 2026-11-22 03:04:05, seconds halved
      {951827459, 0x285D63DD},   // 2000-02-29 12:30:59
      {315532800, 0x00210000},   // 1980-01-01 00:00:00
      {315532799, 0x00210000},   // 1979-12-31 23:59:59: clamped
      {0, 0x00210000},          {-86400, 0x00210000},     {4354819198, 0xFF9FBF7D},  // 2107-12-31 23:59:58
      {4354819199, 0xFF9FBF7D}, {4354819200, 0xFF9FBF7D},                            // 2108-01-01: clamped
      {8000000000, 0xFF9FBF7D},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_stamp(c.seconds), c.stamp) << c.seconds;
}

TEST_F(PackStamp, UsesTheLocalZone) {
  zone("EST5");
  EXPECT_EQ(pack_stamp(1795316645), 0x5D75B082u);  // 2026-11-21 22:04:05 local
  // 1980-01-01 03:00 UTC is still 1979 here.
  EXPECT_EQ(pack_stamp(315532800 + 3 * 3600), 0x00210000u);
  // Five hours on, local 1980 begins, but its first stamp equals the clamped one; only the two
  // seconds added next tell them apart.
  EXPECT_EQ(pack_stamp(315532800 + 5 * 3600), 0x00210000u);
  EXPECT_EQ(pack_stamp(315532800 + 5 * 3600 + 2), 0x00210001u);
}

}  // namespace
}  // namespace ombra
