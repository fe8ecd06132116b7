#include "models/Device/device_summary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using velmora::models::Device::DeviceSummary;
using velmora::models::Device::LimitState;
using velmora::models::Device::state_name;
using velmora::models::Device::SummaryAccumulator;
using velmora::models::Device::SummaryReading;

// Readings at second offsets from 0 under T limits 2..8 and RH limits 30..80
// unless a case gives its own.
struct Point {
  int64_t at;
  float T;
  float RH = 50;
  float tl = 2, tu = 8, rhl = 30, rhu = 80;
};

struct Case {
  std::string name;
  std::vector<Point> points;
  int64_t T_in, T_above, T_below, T_unguarded, RH_in, gap_s;
  std::vector<std::string> gaps;  // "start-end"
  std::optional<double> mkt;
  std::vector<std::string> excursions;  // "Q kind start-end peak limit"
};

std::string excursion_text(const velmora::models::Device::SummaryExcursion& e) {
  std::string s = e.humidity ? "RH " : "T ";
  s +=
      std::string(state_name(e.Kind)) + " " + std::to_string(e.Start) + "-" + std::to_string(e.End);
  char tail[64];
  std::snprintf(tail, sizeof tail, " %g %g", e.Peak, e.Limit);
  return s + tail;
}

DeviceSummary summarise(const std::vector<Point>& points) {
  SummaryAccumulator acc;
  for (const Point& p : points) acc.add(SummaryReading{p.at, p.T, p.RH, p.tl, p.tu, p.rhl, p.rhu});
  return acc.finish("SN1", 1);
}

class Summary : public ::testing::TestWithParam<Case> {};

TEST_P(Summary, MatchesHandComputedFigures) {
  const Case& c = GetParam();
  const DeviceSummary s = summarise(c.points);
  ASSERT_EQ(s.Count, static_cast<int64_t>(c.points.size()));
  EXPECT_EQ(s.T.InRange_s, c.T_in);
  EXPECT_EQ(s.T.Above_s, c.T_above);
  EXPECT_EQ(s.T.Below_s, c.T_below);
  EXPECT_EQ(s.T.Unguarded_s, c.T_unguarded);
  EXPECT_EQ(s.RH.InRange_s, c.RH_in);
  EXPECT_EQ(s.Gap_s, c.gap_s);
  // The states and the gaps share out the whole period, for either quantity.
  EXPECT_EQ(s.T.InRange_s + s.T.Above_s + s.T.Below_s + s.T.Unguarded_s + s.Gap_s,
            s.Last - s.First);
  EXPECT_EQ(s.RH.InRange_s + s.RH.Above_s + s.RH.Below_s + s.RH.Unguarded_s + s.Gap_s,
            s.Last - s.First);
  std::vector<std::string> gaps;
  for (const auto& g : s.Gaps)
    gaps.push_back(std::to_string(g.Start) + "-" + std::to_string(g.End));
  EXPECT_EQ(gaps, c.gaps);
  ASSERT_EQ(s.T.MKT.has_value(), c.mkt.has_value());
  if (c.mkt) {
    EXPECT_DOUBLE_EQ(*s.T.MKT, *c.mkt);
  }
  std::vector<std::string> ex;
  for (const auto& e : s.Excursions) ex.push_back(excursion_text(e));
  EXPECT_EQ(ex, c.excursions);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, Summary,
    ::testing::Values(
        Case{"InRange", {{0, 5}, {60, 5}, {120, 5}}, 120, 0, 0, 0, 120, 0, {}, 5.0, {}},
        Case{"Above",
             {{0, 5}, {60, 9}, {120, 10}, {180, 5}},
             60,
             120,
             0,
             0,
             180,
             0,
             {},
             8.263,
             {"T above 60-180 10 8"}},
        Case{"BelowHumidity",
             {{0, 5, 50}, {60, 5, 20}, {120, 5, 25}, {180, 5, 50}},
             180,
             0,
             0,
             0,
             60,
             0,
             {},
             5.0,
             {"RH below 60-180 20 30"}},
        Case{"Unguarded",
             {{0, 99, 99, 0, 0, 0, 0}, {60, -40, 0, 0, 0, 0, 0}},
             0,
             0,
             0,
             60,
             0,
             0,
             {},
             99.0,
             {}},
        // 480 s exceeds three times the median interval of 60 s.
        Case{"Gap",
             {{0, 4}, {60, 5}, {120, 6}, {600, 30}, {660, 7}},
             120,
             60,
             0,
             0,
             180,
             480,
             {"120-600"},
             21.027,
             {"T above 600-660 30 8"}},
        // Intervals 10, 21, 30, 76: the median 25.5 puts the threshold at
        // 76.5, so the 76 s interval is still covered.
        Case{"EvenIntervalCountKeepsHalfSeconds",
             {{0, 3}, {10, 4}, {31, 5}, {61, 6}, {137, 7}},
             137,
             0,
             0,
             0,
             137,
             0,
             {},
             5.31,
             {}},
        // Readings at one time cover nothing and leave the median alone.
        Case{"EqualTimes", {{0, 5}, {0, 5}, {60, 5}, {120, 5}}, 120, 0, 0, 0, 120, 0, {}, 5.0, {}},
        // A single reading covers no time: it weighs 1 in the MKT.
        Case{"OneReading", {{0, 12.5f}}, 0, 0, 0, 0, 0, 0, {}, 12.5, {"T above 0-0 12.5 8"}},
        // From above straight to below: two runs meeting at one reading.
        Case{"AboveThenBelow",
             {{0, 9}, {60, 1}, {120, 1}},
             0,
             60,
             60,
             0,
             120,
             0,
             {},
             5.937,
             {"T above 0-60 9 8", "T below 60-120 1 2"}},
        // Limits given upside down are reported as they are: nothing is in.
        Case{"InvertedLimits",
             {{0, 5, 50, 8, 2, 80, 30}, {60, 1, 50, 8, 2, 80, 30}},
             0,
             60,
             0,
             0,
             0,
             0,
             {},
             5.0,
             {"T above 0-60 5 2", "RH above 0-60 50 30", "T below 60-60 1 8"}},
        Case{"BothAtOnceTemperatureFirst",
             {{0, 5}, {60, 9, 90}, {120, 5}},
             60,
             60,
             0,
             0,
             60,
             0,
             {},
             7.238,
             {"T above 60-120 9 8", "RH above 60-120 90 80"}}),
    [](const auto& info) { return info.param.name; });

TEST(SummaryNone, HasNoFiguresAndWritesNulls) {
  const DeviceSummary s = summarise({});
  EXPECT_EQ(s.Count, 0);
  EXPECT_FALSE(s.T.Min || s.T.Max || s.T.Mean || s.T.MKT || s.RH.Mean);
  EXPECT_FALSE(s.Latest);
  velmora::json::Writer w(false);
  velmora::models::Device::write_json(w, s);
  EXPECT_EQ(w.take(),
            R"({"T_sn":"SN1","T_id":1,"Count":0,"First":"","Last":"",)"
            R"("T":{"Min":null,"Max":null,"Mean":null,"MKT":null,"InRange_s":0,"Above_s":0,)"
            R"("Below_s":0,"Unguarded_s":0},"RH":{"Min":null,"Max":null,"Mean":null,)"
            R"("InRange_s":0,"Above_s":0,"Below_s":0,"Unguarded_s":0},"Gap_s":0,"Gaps":[],)"
            R"("Excursions":[],"Latest":null})");
}

TEST(SummaryJson, WritesWallClockTextsAndTheNewestReading) {
  const int64_t t0 = velmora::models::Device::wall_seconds(2024, 2, 29, 23, 59, 30);
  SummaryAccumulator acc;
  acc.add({t0, 5, 50, 2, 8, 30, 80});
  acc.add({t0 + 60, 9.5f, 81, 2, 8, 30, 80});
  const DeviceSummary s = acc.finish("SN1", 2);
  velmora::json::Writer w(false);
  velmora::models::Device::write_json(w, s);
  EXPECT_EQ(
      w.take(),
      R"({"T_sn":"SN1","T_id":2,"Count":2,"First":"2024-02-29 23:59:30",)"
      R"("Last":"2024-03-01 00:00:30","T":{"Min":5,"Max":9.5,"Mean":7.25,"MKT":5,)"
      R"("InRange_s":60,"Above_s":0,"Below_s":0,"Unguarded_s":0},"RH":{"Min":50,"Max":81,)"
      R"("Mean":65.5,"InRange_s":60,"Above_s":0,"Below_s":0,"Unguarded_s":0},"Gap_s":0,)"
      R"("Gaps":[],"Excursions":[{"Quantity":"T","Kind":"above","Start":"2024-03-01 00:00:30",)"
      R"("End":"2024-03-01 00:00:30","Duration_s":0,"Peak":9.5,"Limit":8},)"
      R"({"Quantity":"RH","Kind":"above","Start":"2024-03-01 00:00:30",)"
      R"("End":"2024-03-01 00:00:30","Duration_s":0,"Peak":81,"Limit":80}],)"
      R"("Latest":{"Time":"2024-03-01 00:00:30","T":9.5,"RH":81,"T_state":"above",)"
      R"("RH_state":"above"}})");
}

TEST(SummaryJson, ZeroTimeOfNullRowsIsWrittenAsTheHistoryShowsIt) {
  EXPECT_EQ(
      velmora::models::Device::wall_text(velmora::models::Device::wall_seconds(1, 1, 1, 0, 0, 0)),
      "0001-01-01 00:00:00");
}

}  // namespace
