/*
 * Checks how the time zone name is chosen from the sources passed in, and how an offset is written
 * as text. The sources are plain values and the test of known names is a lambda, so the results do
 * not depend on the machine's own settings.
 */
#include "models/zone.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using velmora::models::ZoneSources;

// An empty optional means the source does not exist, which differs from one that exists but is
// blank.
struct ZoneCase {
  std::string name;
  std::optional<std::string> tz, timezone_file, link;
  std::string expected;
};

class ZoneName : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(ZoneName, TakesTheFirstSourceThatNamesAZone) {
  const ZoneCase& c = GetParam();
  // The lambda knows two names only. The "Link" row still expects America/New_York, so a name
  // taken from the link counts without this check.
  ZoneSources s{c.tz, c.timezone_file, c.link,
                [](std::string_view n) { return n == "Asia/Shanghai" || n == "Europe/Paris"; }};
  EXPECT_EQ(velmora::models::zone_name(s), c.expected);
}

// The file's line break is trimmed, and a file of blanks names nothing. A link counts by what
// follows "zoneinfo/", so /etc/mytime leads to the final fallback, UTC.
INSTANTIATE_TEST_SUITE_P(
    Sources, ZoneName,
    ::testing::Values(
        ZoneCase{"Tz", "Asia/Shanghai", "Europe/Paris\n", "/usr/share/zoneinfo/Etc/UTC",
                 "Asia/Shanghai"},
        ZoneCase{"TzWithColon", ":Asia/Shanghai", std::nullopt, std::nullopt, "Asia/Shanghai"},
        // A POSIX rule or a path is no zone name: the next source decides.
        ZoneCase{"TzRuleFallsBack", "CST-8", "Europe/Paris\n", std::nullopt, "Europe/Paris"},
        ZoneCase{"TzEscapingFallsBack", "../../etc/passwd", std::nullopt,
                 "/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
        ZoneCase{"Link", std::nullopt, std::nullopt, "../usr/share/zoneinfo/America/New_York",
                 "America/New_York"},
        ZoneCase{"LinkOutsideZoneinfo", std::nullopt, "  \n", "/etc/mytime", "UTC"},
        ZoneCase{"Nothing", std::nullopt, std::nullopt, std::nullopt, "UTC"}),
    [](const auto& info) { return info.param.name; });

// The sign belongs to the whole offset: -34200 seconds is split as 9 hours and 30 minutes, not as
// -9 and -30.
TEST(UtcOffset, IsWrittenWithSignHoursAndMinutes) {
  EXPECT_EQ(velmora::models::utc_offset_text(8 * 3600), "UTC+08:00");
  EXPECT_EQ(velmora::models::utc_offset_text(0), "UTC+00:00");
  EXPECT_EQ(velmora::models::utc_offset_text(-(9 * 3600 + 30 * 60)), "UTC-09:30");
  EXPECT_EQ(velmora::models::utc_offset_text(5 * 3600 + 45 * 60), "UTC+05:45");
}

}  // namespace
