#include "packet/message_date.h"

#include <gtest/gtest.h>

#include "param_name.h"
#include "scoped_time_zone.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace ombra {
namespace {

// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS" read as UTC.
int64_t utc(const char* when) {
  tm t{};
  if (std::sscanf(when, "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6)
    ADD_FAILURE() << "bad date " << when;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&t));
}

class MessageDateTest : public ::testing::Test {
 protected:
  static void zone(const char* tz) { testkit::ScopedTimeZone::set(tz); }

 private:
  testkit::ScopedTimeZone zone_{"UTC"};
};

struct DateCase {
  const char* text;
  const char* expected;  // UTC, or nullptr for a date that cannot be converted
};

class DateText : public MessageDateTest, public ::testing::WithParamInterface<DateCase> {};

TEST_P(DateText, Converts) {
  const DateCase& c = GetParam();
  const uint32_t got = parse_message_date(c.text);
  if (!c.expected) {
    EXPECT_EQ(got, kUnknownDate) << c.text;
  } else {
    EXPECT_EQ(static_cast<int64_t>(got), utc(c.expected)) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DateText,
    ::testing::Values(
        // The form packets carry, and how its year is read.
        DateCase{"01 Jan 86  02:34:56", "1986-01-01 02:34:56"},
        DateCase{"22 Nov 1998 10:11:12", "1998-11-22 10:11:12"},
        DateCase{"22 Nov 05  10:11:12", "2005-11-22 10:11:12"},
        DateCase{"22 Nov 2005 10:11:12", "2005-11-22 10:11:12"},
        DateCase{"01 Jan 80  00:00:00", "1980-01-01 00:00:00"},
        DateCase{"31 Dec 99  23:59:59", "1999-12-31 23:59:59"},
        DateCase{"01 Jan 00  00:00:00", "2000-01-01 00:00:00"},
        DateCase{"01 Jan 38  00:00:00", "2038-01-01 00:00:00"},
        DateCase{"19 Jan 38  03:14:08", "2038-01-19 03:14:08"},
        DateCase{"01 Jan 70  00:00:00", "2070-01-01 00:00:00"},
        DateCase{"31 Dec 79  23:59:59", "2079-12-31 23:59:59"},
        DateCase{"01 Jan 180 00:00:00", "1980-01-01 00:00:00"},
        DateCase{"01 Jan -5  00:00:00", "1995-01-01 00:00:00"},
        // Month names: a substring of the name list, letter case as written.
        DateCase{"15 Sept 99 12:00:00", "1999-01-15 12:00:00"},
        DateCase{"15 jan 99 12:00:00", "1999-01-15 12:00:00"},
        DateCase{"15 feb 99 12:00:00", "1999-01-15 12:00:00"},
        DateCase{"15 ov 99 12:00:00", "1999-11-15 12:00:00"},
        DateCase{"15 bMar 99 12:00:00", "1999-02-15 12:00:00"},
        DateCase{"15 Dec 99 12:00:00", "1999-12-15 12:00:00"},
        // Missing tokens stay 0; fields are taken by position.
        DateCase{"", "1999-12-31 00:00:00"},
        DateCase{"05 May", "2000-05-05 00:00:00"},
        DateCase{"Mon 01 Jan 99 10:20", "2000-01-04 03:10:20"},
        // Delimiters are runs of blanks and colons; tokens after the sixth are ignored.
        DateCase{"01:Jan:99:10:20:30", "1999-01-01 10:20:30"},
        DateCase{"  01   Jan  99  10::20 : 30 and more", "1999-01-01 10:20:30"},
        DateCase{"01 Jan 99 10:20:30:40", "1999-01-01 10:20:30"},
        DateCase{"01\tFeb 99 10:20:30", "2010-01-01 20:30:00"},
        // Each number is read as text-to-integer reads it.
        DateCase{"01 Jan 99 1a:2b:3c", "1999-01-01 01:02:03"},
        DateCase{"+5 Jan 99", "1999-01-05 00:00:00"},
        DateCase{"-1 Jan 99", "1998-12-30 00:00:00"},
        // Fields out of range are carried.
        DateCase{"01 Jan 99 86:00:00", "1999-01-04 14:00:00"},
        DateCase{"00 Mar 00 00:00:00", "2000-02-29 00:00:00"},
        DateCase{"31 Feb 99 00:00:00", "1999-03-03 00:00:00"},
        DateCase{"01 Jan 99 -1:00:00", "1998-12-31 23:00:00"},
        DateCase{"01 Jan 99 00:00:90", "1999-01-01 00:01:30"},
        // Results outside the unsigned 32-bit range.
        DateCase{"-4000 Jan 80 00:00:00", nullptr},
        DateCase{"31 Dec 79 999999:00:00", nullptr},
        DateCase{"99999999999 Jan 99", nullptr},
        DateCase{"-99999999999 Jan 99", nullptr},
        DateCase{"01 Jan 99 99999999999:00:00", nullptr}),
    [](const auto& info) { return testlib::numbered_name(info.index, info.param.text); });

// The first and the last second that an unsigned 32-bit date holds; the
// seconds either side of them cannot be converted.
TEST_F(MessageDateTest, RangeEnds) {
  // 1980-01-01 is 3652 days after 1970-01-01; day -3651 is 3652 days before it.
  EXPECT_EQ(parse_message_date("-3651 Jan 80 00:00:00"), 0u);
  EXPECT_EQ(parse_message_date("-3651 Jan 80 00:00:-1"), kUnknownDate);

  const int64_t delta = 0xFFFFFFFELL - utc("2079-01-01 00:00:00");
  char text[64];
  std::snprintf(text, sizeof text, "01 Jan 79 %lld:%lld:%lld", static_cast<long long>(delta / 3600),
                static_cast<long long>(delta % 3600 / 60), static_cast<long long>(delta % 60));
  EXPECT_EQ(parse_message_date(text), 0xFFFFFFFEu) << text;
  std::snprintf(text, sizeof text, "01 Jan 79 %lld:%lld:%lld", static_cast<long long>(delta / 3600),
                static_cast<long long>(delta % 3600 / 60), static_cast<long long>(delta % 60 + 1));
  EXPECT_EQ(parse_message_date(text), kUnknownDate) << text;
}

// A date field without its NUL runs on into the following bytes; no more
// than 48 bytes of it are read.
TEST_F(MessageDateTest, ReadsAtMost48Bytes) {
  std::string text = "01 Jan 99 10 20";
  text.resize(46, ' ');
  text += "12345678901234";  // the seconds straddle byte 48
  std::vector<char> exact(text.begin(), text.begin() + 48);  // no NUL anywhere
  EXPECT_EQ(static_cast<int64_t>(parse_message_date(text.c_str())), utc("1999-01-01 10:20:12"));
  EXPECT_EQ(static_cast<int64_t>(parse_message_date(exact.data())), utc("1999-01-01 10:20:12"));
}

// Dates are local times of the zone in force when they are read, daylight
// saving decided by the zone's rules.
TEST_F(MessageDateTest, LocalTimeOfTheZone) {
  zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(static_cast<int64_t>(parse_message_date("01 Jan 99 12:00:00")), utc("1999-01-01 11:00:00"));
  EXPECT_EQ(static_cast<int64_t>(parse_message_date("01 Jul 99 12:00:00")), utc("1999-07-01 10:00:00"));
  // Carried across the change to summer time: midnight of 29 March is summer time.
  EXPECT_EQ(static_cast<int64_t>(parse_message_date("27 Mar 99 48:00:00")), utc("1999-03-28 22:00:00"));
  zone("UTC");
  EXPECT_EQ(static_cast<int64_t>(parse_message_date("01 Jul 99 12:00:00")), utc("1999-07-01 12:00:00"));
  zone("EST5");
  EXPECT_EQ(static_cast<int64_t>(parse_message_date("01 Jul 99 12:00:00")), utc("1999-07-01 17:00:00"));
}

// Dates in the usual form take a shorter road; a trailing blank sends the
// same date through the tokenizer, which must agree.
TEST_F(MessageDateTest, UsualFormAgreesWithTheTokenizer) {
  static const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                      "Aug", "Sep", "Oct", "Nov", "Dec", "jan", "Xyz"};
  uint32_t seed = 99;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (int i = 0; i < 5000; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%02u %s %02u  %02u:%02u:%02u", next() % 100, kMonthNames[next() % 14],
                  next() % 100, next() % 100, next() % 100, next() % 100);
    const std::string usual(text);
    EXPECT_EQ(parse_message_date(usual.c_str()), parse_message_date((usual + " ").c_str())) << usual;
  }
}

// The usual form keeps the start of recent hours: a kept hour gives what the
// tokenizer gives, also around the changes to and from summer time, and a
// change of zone is followed at once.
TEST_F(MessageDateTest, KeptHoursAgreeAndFollowTheZone) {
  zone("Europe/Berlin");
  for (int round = 0; round < 2; ++round) {  // the second round finds them kept
    for (const char* day : {"28 Mar 99", "31 Oct 99", "26 Mar 21", "31 Oct 21", "01 Jul 99"}) {
      for (int hour = 0; hour < 24; ++hour) {
        for (const char* rest : {":00:00", ":30:15", ":59:59", ":60:00", ":00:60"}) {
          char text[32];
          std::snprintf(text, sizeof text, "%s  %02d%s", day, hour, rest);
          const std::string usual(text);
          EXPECT_EQ(parse_message_date(usual.c_str()), parse_message_date((usual + " ").c_str())) << usual;
        }
      }
    }
  }
  EXPECT_EQ(static_cast<int64_t>(parse_message_date("01 Jul 99  12:00:00")), utc("1999-07-01 10:00:00"));
  zone("UTC");
  EXPECT_EQ(static_cast<int64_t>(parse_message_date("01 Jul 99  12:00:00")), utc("1999-07-01 12:00:00"));
  zone("EST5");
  EXPECT_EQ(static_cast<int64_t>(parse_message_date("01 Jul 99  12:00:00")), utc("1999-07-01 17:00:00"));
}

}  // namespace
}  // namespace ombra
