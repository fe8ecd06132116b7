/*
 * Checks how Time turns a database wall clock, a local text or an RFC 3339 text into an instant
 * and back into text. The fixture puts the process in Asia/Shanghai (UTC+8), because from_local
 * and parse_local_text read their input in the process's zone. Texts given to parse_rfc3339 carry
 * their own offset, and the parameterized cases check that printing uses that offset instead. TZ
 * is process-wide state, so tests on this fixture must not run concurrently within one process.
 */
#include "models/gtime.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::models {
namespace {

// Clears null explicitly, so even wall(1, 1, 1, 0, 0, 0) is a real reading, unlike the
// default-constructed DateTime that ZeroTime uses.
store::DateTime wall(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  store::DateTime dt;
  dt.null = false;
  dt.year = y;
  dt.month = mo;
  dt.day = d;
  dt.hour = h;
  dt.minute = mi;
  dt.second = s;
  dt.microsecond = us;
  return dt;
}

// Runs in the given zone and puts the process's zone back afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Keeps an unset TZ apart from one set to an empty string: TearDown must remove the first and
    // write back the second.
    had_tz_ = tz != nullptr;
    // The value has to be copied before use_zone runs, since setenv may invalidate the storage
    // that getenv points to.
    if (had_tz_) old_tz_ = tz;
    use_zone("Asia/Shanghai");
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // setenv changes only the environment; tzset makes the C library's zone data follow it.
    tzset();
  }

  bool had_tz_ = false;
  std::string old_tz_;
};

using LocalTimeTest = ZoneTest;

TEST_F(LocalTimeTest, WallClockReadingIsKept) {
  // Shanghai is eight hours ahead of UTC, so 03:04:05 on 2 January is 19:04:05 UTC on the day
  // before.
  const Time t = Time::from_local(wall(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(t.unix_seconds, 1704135845);  // 2024-01-01T19:04:05Z
  EXPECT_EQ(t.local_text(), "2024-01-02 03:04:05");
  EXPECT_EQ(t.rfc3339(), "2024-01-02T03:04:05+08:00");
}

// 120000 microseconds are 0.120000 s and print as .12, while 1 microsecond keeps its leading zeros
// as .000001. local_text drops the fraction.
TEST_F(LocalTimeTest, FractionWithoutTrailingZeros) {
  EXPECT_EQ(Time::from_local(wall(2024, 1, 2, 3, 4, 5, 120000)).rfc3339(),
            "2024-01-02T03:04:05.12+08:00");
  EXPECT_EQ(Time::from_local(wall(2024, 1, 2, 3, 4, 5, 1)).rfc3339(),
            "2024-01-02T03:04:05.000001+08:00");
  EXPECT_EQ(Time::from_local(wall(2024, 1, 2, 3, 4, 5, 120000)).local_text(),
            "2024-01-02 03:04:05");
}

TEST_F(LocalTimeTest, ZeroTime) {
  const Time zero = Time::from_local(store::DateTime{});
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(zero.local_text(), "0001-01-01 00:00:00");
  // The zero time prints with Z even though the process is in a +08:00 zone.
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
}

TEST_F(LocalTimeTest, RangeEndsRoundTrip) {
  struct Case {
    store::DateTime dt;
    std::string text;
  };
  // The first and last rows are the ends of the years 0001 to 9999. Of the century years between
  // them only 2000 is a leap year, so a wrong century rule would shift one of the dates near the
  // end of February.
  for (const Case& c : std::vector<Case>{{wall(1, 1, 1, 0, 0, 0), "0001-01-01 00:00:00"},
                                         {wall(1900, 2, 28, 23, 0, 0), "1900-02-28 23:00:00"},
                                         {wall(2000, 2, 29, 12, 0, 0), "2000-02-29 12:00:00"},
                                         {wall(2100, 3, 1, 0, 0, 0), "2100-03-01 00:00:00"},
                                         {wall(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59"}}) {
    const Time t = Time::from_local(c.dt);
    EXPECT_EQ(t.local_text(), c.text);
    EXPECT_EQ(Time::parse_local_text(c.text), t) << c.text;
  }
  EXPECT_EQ(Time::from_local(wall(9999, 12, 31, 23, 59, 59)).rfc3339(),
            "9999-12-31T23:59:59+08:00");
}

TEST_F(LocalTimeTest, YearBeyondRfc3339IsEmpty) {
  Time t;
  // One second past 9999-12-31T23:59:59Z. RFC 3339 has four digits for the year, so rfc3339
  // answers with an empty string.
  t.unix_seconds = 253402300800;  // 10000-01-01T00:00:00Z
  EXPECT_EQ(t.rfc3339(), "");
}

TEST_F(LocalTimeTest, DaylightSavingZone) {
  // Replaces the zone chosen in SetUp; TearDown still restores the original, which was saved
  // before either change.
  use_zone("America/New_York");
  const Time summer = Time::from_local(wall(2024, 7, 1, 12, 0, 0));
  EXPECT_EQ(summer.rfc3339(), "2024-07-01T12:00:00-04:00");
  const Time winter = Time::from_local(wall(2024, 1, 1, 12, 0, 0));
  EXPECT_EQ(winter.rfc3339(), "2024-01-01T12:00:00-05:00");
  // A reading in the repeated autumn hour keeps its wall clock.
  EXPECT_EQ(Time::from_local(wall(2024, 11, 3, 1, 30, 0)).local_text(), "2024-11-03 01:30:00");
}

struct ParseCase {
  std::string text;
  int64_t unix_seconds;
  int32_t nanos;
  std::string local_text;  // the wall clock of the text's own zone
  std::string rfc3339;
};

class ParseRfc3339Test : public ZoneTest, public ::testing::WithParamInterface<ParseCase> {};

// With the process in Shanghai, "03:04:05.123456789-05:30" must give the instant 08:34:05 UTC
// (1704184445) and still print as 03:04:05 with -05:30.
TEST_P(ParseRfc3339Test, ReadsInstantAndKeepsItsZone) {
  const ParseCase& c = GetParam();
  const auto t = Time::parse_rfc3339(c.text);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix_seconds, c.unix_seconds);
  EXPECT_EQ(t->nanos, c.nanos);
  EXPECT_EQ(t->local_text(), c.local_text);
  EXPECT_EQ(t->rfc3339(), c.rfc3339);
}

// Lower-case t and z are accepted but printed in upper case. Digits after the ninth are cut, not
// rounded: .1234567899876 gives 123456789 nanoseconds, where rounding would give 123456790.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseRfc3339Test,
    ::testing::Values(ParseCase{"2024-01-02T03:04:05+08:00", 1704135845, 0, "2024-01-02 03:04:05",
                                "2024-01-02T03:04:05+08:00"},
                      ParseCase{"2024-01-02T03:04:05Z", 1704164645, 0, "2024-01-02 03:04:05",
                                "2024-01-02T03:04:05Z"},
                      ParseCase{"2024-01-02t03:04:05.5z", 1704164645, 500000000,
                                "2024-01-02 03:04:05", "2024-01-02T03:04:05.5Z"},
                      ParseCase{"2024-01-02T03:04:05.123456789-05:30", 1704184445, 123456789,
                                "2024-01-02 03:04:05", "2024-01-02T03:04:05.123456789-05:30"},
                      ParseCase{"2024-01-02T03:04:05.1234567899876Z", 1704164645, 123456789,
                                "2024-01-02 03:04:05", "2024-01-02T03:04:05.123456789Z"},
                      ParseCase{"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, "0001-01-01 00:00:00",
                                "0001-01-01T00:00:00Z"}));

TEST_F(ZoneTest, ParsedTimeEqualsSameInstantFromDatabase) {
  // The two sides have different offsets, Z and +08:00, so equality must compare the instant and
  // not the zone.
  EXPECT_EQ(Time::parse_rfc3339("2024-01-01T19:04:05Z"),
            Time::from_local(wall(2024, 1, 2, 3, 4, 5)));
  EXPECT_TRUE(Time::parse_rfc3339("0001-01-01T00:00:00Z")->is_zero());
}

// The rows break one rule each, among them the separator, field widths, calendar dates, a fraction
// without digits and the offset's form. A second of 60 is refused too, so leap seconds cannot be
// read.
TEST(ParseRejectTest, NotRfc3339) {
  for (const char* text :
       {"", "2024-01-02 03:04:05", "2024-01-02T03:04:05", "2024-1-02T03:04:05Z",
        "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-01-02T24:00:00Z", "2024-01-02T03:60:00Z", "2024-01-02T03:04:60Z",
        "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0800", "2024-01-02T03:04:05+08",
        "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05Zx", " 2024-01-02T03:04:05Z",
        "2024-01-02X03:04:05Z"}) {
    EXPECT_FALSE(Time::parse_rfc3339(text).has_value()) << text;
  }
}

TEST_F(ZoneTest, LocalTextParsing) {
  EXPECT_EQ(Time::parse_local_text("2024-01-02 03:04:05"),
            Time::from_local(wall(2024, 1, 2, 3, 4, 5)));
  EXPECT_EQ(Time::parse_local_text("2024-02-29 00:00:00")->local_text(), "2024-02-29 00:00:00");
  // The local form is exact: a T separator, a zone suffix, a missing time or a one-digit hour is
  // refused rather than repaired.
  for (const char* text : {"2024-01-02T03:04:05", "2024-01-02 03:04:05Z", "2024-01-02", "",
                           "2023-02-29 00:00:00", "2024-01-02 3:04:05"}) {
    EXPECT_FALSE(Time::parse_local_text(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace velmora::models
