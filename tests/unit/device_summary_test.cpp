/*
 * Feeds hand-made readings to SummaryAccumulator and compares the times, means, excursions, gaps
 * and JSON that come out of finish(). A reading stands for the time until the next one, in its own
 * state, unless that interval is long enough to be a gap, and the last reading covers nothing. The
 * clock tests put a ReadingPlacer in front, which turns stored wall-clock times into instants and
 * must be flushed before finish(). They depend on the process's TZ, which InZone changes and
 * restores. The rest cover offline status, time parsing and the exact JSON text.
 */
#include "models/Device/device_summary.hpp"

#include <gtest/gtest.h>

#include "models/zone.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
  // All four at 0 mean that there are no limits, which leaves the time unguarded.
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
  s += std::string(state_name(e.Kind)) + " " + std::to_string(e.Start.at) + "-" +
       std::to_string(e.End.at);
  char tail[64];
  // %g drops trailing zeros, so a peak of 10 against a limit of 8 reads "10 8" and 12.5 stays
  // "12.5"; the expected texts rely on that.
  std::snprintf(tail, sizeof tail, " %g %g", e.Peak, e.Limit);
  return s + tail;
}

DeviceSummary summarise(const std::vector<Point>& points) {
  SummaryAccumulator acc;
  for (const Point& p : points) {
    // The second value is the offset from UTC; with 0 the wall clock equals the instant.
    acc.add(SummaryReading{p.at, 0, p.T, p.RH, p.tl, p.tu, p.rhl, p.rhu});
  }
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
            s.Last.at - s.First.at);
  EXPECT_EQ(s.RH.InRange_s + s.RH.Above_s + s.RH.Below_s + s.RH.Unguarded_s + s.Gap_s,
            s.Last.at - s.First.at);
  std::vector<std::string> gaps;
  for (const auto& g : s.Gaps)
    gaps.push_back(std::to_string(g.Start.at) + "-" + std::to_string(g.End.at));
  EXPECT_EQ(gaps, c.gaps);
  // ASSERT ends the test on a mismatch, since the comparison below dereferences both values.
  ASSERT_EQ(s.T.MKT.has_value(), c.mkt.has_value());
  if (c.mkt) {
    // The table gives at most three decimals and this comparison is nearly exact, so the MKT has
    // to arrive already rounded to three decimals.
    EXPECT_DOUBLE_EQ(*s.T.MKT, *c.mkt);
  }
  std::vector<std::string> ex;
  int64_t above = 0, below = 0;
  for (const auto& e : s.Excursions) {
    ex.push_back(excursion_text(e));
    // Adds up the temperature excursions by kind. An excursion runs to the first reading in
    // another state, so its length equals the time its readings cover: in the case Above, 60 to
    // 180 is 60 s at 9 and 60 s at 10.
    if (!e.humidity) (e.Kind == LimitState::above ? above : below) += e.End.at - e.Start.at;
  }
  EXPECT_EQ(ex, c.excursions);
  // An excursion lasts what the time out of limits says.
  EXPECT_EQ(above, s.T.Above_s);
  EXPECT_EQ(below, s.T.Below_s);
}

// In Above, the intervals starting at 60 and 120 are out of limits, so 120 s are above and 60 s in
// range. Unguarded shows the same weighting: its MKT is 99, untouched by the final -40. With
// inverted limits (lower 8, upper 2) a 5 breaks both and is reported as above, so that side takes
// precedence; the 1 that follows is only below the lower limit. Excursions are listed by start
// time, temperature before humidity when they start together.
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

// Readings around an edge of the period or a gap: what each excursion says of
// its ends.
struct EdgeCase {
  std::string name;
  std::vector<Point> points;
  // The nearest readings outside the period. They decide an excursion's flags but don't move its
  // start or end beyond the period's own readings.
  std::optional<Point> before, after;
  std::vector<std::string> excursions;  // "start-end" and the flags that are set
};

std::string edge_text(const velmora::models::Device::SummaryExcursion& e) {
  std::string s = std::to_string(e.Start.at) + "-" + std::to_string(e.End.at);
  if (e.Open_start) s += " open_start";
  if (e.Open_end) s += " open_end";
  if (e.After_gap) s += " after_gap";
  if (e.Before_gap) s += " before_gap";
  return s;
}

SummaryReading reading_of(const Point& p) {
  return SummaryReading{p.at, 0, p.T, p.RH, p.tl, p.tu, p.rhl, p.rhu};
}

class SummaryEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(SummaryEdges, MarkWhatCutsAnExcursion) {
  const EdgeCase& c = GetParam();
  SummaryAccumulator acc;
  for (const Point& p : c.points) acc.add(reading_of(p));
  velmora::models::Device::SummaryContext context;
  if (c.before) context.before = reading_of(*c.before);
  if (c.after) context.after = reading_of(*c.after);
  const DeviceSummary s = acc.finish("SN1", 1, context);
  std::vector<std::string> ex;
  for (const auto& e : s.Excursions) ex.push_back(edge_text(e));
  EXPECT_EQ(ex, c.excursions);
}

// An edge is open when the excursion reaches past it: with 9 at both -60 and 0 it had begun
// earlier and gets open_start, whereas a 1 at -60 is another state, so the start is real. A last
// reading out of limits gives open_end even if the next one is back at 5, since the change came
// after the period. Distance matters first, though: at 60 s intervals the threshold is 180 s, so a
// neighbour at -6000 or 9000 lies past a gap and gives after_gap or before_gap instead.
INSTANTIATE_TEST_SUITE_P(
    Readings, SummaryEdges,
    ::testing::Values(EdgeCase{"CutByBothEdges",
                               {{0, 9}, {60, 9}, {120, 5}, {180, 5}, {240, 9}},
                               Point{-60, 9},
                               Point{300, 9},
                               {"0-120 open_start", "240-240 open_end"}},
                      // Back within limits after the period: it still ends past it.
                      EdgeCase{"EndsJustAfterThePeriod",
                               {{0, 5}, {60, 5}, {120, 9}},
                               Point{-60, 5},
                               Point{180, 5},
                               {"120-120 open_end"}},
                      EdgeCase{"BeforeReadingInAnotherState",
                               {{0, 9}, {60, 5}, {120, 5}},
                               Point{-60, 1},
                               std::nullopt,
                               {"0-60"}},
                      // The reading before lies past a gap: the excursion starts after it.
                      EdgeCase{"BeforeReadingPastAGap",
                               {{0, 9}, {60, 9}, {120, 5}},
                               Point{-6000, 9},
                               std::nullopt,
                               {"0-120 after_gap"}},
                      EdgeCase{"AfterReadingPastAGap",
                               {{0, 5}, {60, 5}, {120, 9}},
                               std::nullopt,
                               Point{9000, 9},
                               {"120-120 before_gap"}},
                      // A gap inside a run of readings out of limits ends it.
                      EdgeCase{"GapSplitsAnExcursion",
                               {{0, 5}, {60, 9}, {120, 9}, {1000, 9}, {1060, 5}, {1120, 5}},
                               std::nullopt,
                               std::nullopt,
                               {"60-120 before_gap", "1000-1060 after_gap"}}),
    [](const auto& info) { return info.param.name; });

TEST(SummaryMean, WeighsReadingsByTheTimeTheyCoverAsTheMktDoes) {
  // Three slow readings at 4 °C over 300 s, then fast ones at 10 °C for 20 s.
  const DeviceSummary s = summarise({{0, 4}, {100, 4}, {200, 4}, {300, 10}, {310, 10}, {320, 10}});
  ASSERT_TRUE(s.T.Mean && s.T.Mean_readings && s.T.MKT);
  // The first three readings cover 100 s each, the next two 10 s each and the last none: (4 * 300
  // + 10 * 20) / 320 = 4.375. The plain average of the six is 7.
  EXPECT_DOUBLE_EQ(*s.T.Mean, 4.375);
  EXPECT_DOUBLE_EQ(*s.T.Mean_readings, 7.0);
  // The MKT weighs warm readings exponentially, so it can't fall below the mean taken with the
  // same weights. Staying under 7 shows that it goes by covered time too.
  EXPECT_GE(*s.T.MKT, *s.T.Mean);
  EXPECT_LT(*s.T.MKT, *s.T.Mean_readings);
  ASSERT_TRUE(s.T.InRange_pct);
  // 93.75 is rounded to one decimal.
  EXPECT_DOUBLE_EQ(*s.T.InRange_pct, 93.8);  // 300 of 320 s
  // Unguarded time has no share in the percentage; none guarded, none given.
  const DeviceSummary open = summarise({{0, 5, 50, 0, 0, 0, 0}, {60, 5, 50, 0, 0, 0, 0}});
  EXPECT_FALSE(open.T.InRange_pct);
}

TEST(SummaryMean, ActivationEnergyIsTheOneGiven) {
  SummaryAccumulator low(40.0);
  SummaryAccumulator usual;
  // The readings at 0 and 60 cover 60 s each and the last none, so the mean is 10, and an MKT of
  // these readings lies above it whatever the activation energy.
  for (const Point& p : std::vector<Point>{{0, 0}, {60, 20}, {120, 20}}) {
    low.add(reading_of(p));
    usual.add(reading_of(p));
  }
  const double a = *low.finish("SN1", 1).T.MKT;
  const double b = *usual.finish("SN1", 1).T.MKT;
  // A lower activation energy weighs the warm reading less.
  EXPECT_LT(a, b);
  EXPECT_GT(a, 10.0);
}

TEST(SummaryLimits, ListsTheSetsReadingsNamedAndLeavesUnknownOnesUnguarded) {
  SummaryAccumulator acc;
  // One object is reused for all five readings, so fields that aren't assigned again carry over:
  // the humidity limits stay 0 from the second reading on.
  SummaryReading r{0, 0, 5, 50, 2, 8, 30, 80, 7, true};
  acc.add(r);
  r.at = 60;
  r.sp = 9;  // names no row: no limits
  r.sp_exists = false;
  r.T_lower = r.T_upper = r.RH_lower = r.RH_upper = 0;
  acc.add(r);
  r.at = 120;
  r.sp = 3;
  r.sp_exists = true;
  // A lower limit of 0 beside an upper one of 4 still counts as a pair of limits, so this reading
  // is judged and not left unguarded.
  r.T_lower = 0;
  r.T_upper = 4;
  acc.add(r);
  r.at = 180;
  r.sp = 7;
  r.T_lower = 2;
  r.T_upper = 8;
  acc.add(r);
  r.at = 240;
  acc.add(r);
  const DeviceSummary s = acc.finish("SN1", 1);
  // Set 9 isn't listed because its row doesn't exist. The others appear in order of first use, and
  // set 7 gets one entry from 0 to 240 although 9 and 3 came between.
  ASSERT_EQ(s.Limit_sets.size(), 2u);
  EXPECT_EQ(s.Limit_sets[0].ID, 7);
  EXPECT_EQ(s.Limit_sets[0].First.at, 0);
  EXPECT_EQ(s.Limit_sets[0].Last.at, 240);
  EXPECT_EQ(s.Limit_sets[1].ID, 3);
  EXPECT_EQ(s.T.Unguarded_s, 60);
  EXPECT_EQ(s.T.Above_s, 60);  // 5 °C above the upper limit of 4
  EXPECT_EQ(s.T.InRange_s, 120);
}

TEST(SummaryStatus, OfflineAfterTheLongerOfTheSettingAndThreeIntervals) {
  using velmora::models::Device::Stamp;
  using velmora::models::Device::status_of;
  const int64_t now = 1'000'000;
  const auto every = [](int64_t newest, int64_t step) {
    std::vector<Stamp> v;
    for (int i = 0; i < 16; ++i) v.push_back({newest - i * step, 0});
    return v;
  };
  struct StatusCase {
    const char* name;
    std::vector<Stamp> newest;
    bool offline;
    int64_t allowed;
  };
  // The allowance is the larger of the setting, 3600 s, and three times the interval between
  // readings. Readings every 60 s give 180, so 3600 holds; every 7200 s gives 21600, so 5 h (18000
  // s) of silence passes and 7 h (25200 s) does not.
  for (const StatusCase& c : {
           StatusCase{"silent 26 h", every(now - 26 * 3600, 60), true, 3600},
           StatusCase{"within the setting", every(now - 3000, 60), false, 3600},
           StatusCase{"slow logger within three intervals", every(now - 5 * 3600, 7200), false,
                      21600},
           StatusCase{"slow logger past three intervals", every(now - 7 * 3600, 7200), true, 21600},
       }) {
    const auto st = status_of(c.newest, now, 3600);
    EXPECT_TRUE(st.any) << c.name;
    EXPECT_EQ(st.Offline, c.offline) << c.name;
    EXPECT_EQ(st.Offline_after_s, c.allowed) << c.name;
  }
  EXPECT_FALSE(status_of({}, now, 3600).any);
}

TEST(SummaryStatus, TrailingSilenceIsAGapThatEndsTheExcursion) {
  SummaryAccumulator acc;
  for (const Point& p : std::vector<Point>{{0, 5}, {60, 5}, {120, 9}}) acc.add(reading_of(p));
  velmora::models::Device::SummaryContext context;
  // Silence is counted up to this instant, 26 h after the last reading, and min_silence_s is the
  // length below which it isn't a gap.
  context.end = 120 + 26 * 3600;
  context.min_silence_s = 3600;
  const DeviceSummary s = acc.finish("SN1", 1, context);
  ASSERT_EQ(s.Gaps.size(), 1u);
  EXPECT_TRUE(s.Gaps[0].Open_end);
  EXPECT_EQ(s.Gaps[0].Start.at, 120);
  EXPECT_EQ(s.Gaps[0].End.at, 120 + 26 * 3600);
  EXPECT_EQ(s.Gap_s, 26 * 3600);
  ASSERT_EQ(s.Excursions.size(), 1u);
  EXPECT_TRUE(s.Excursions[0].Before_gap);
  // The silence ends the excursion, not the edge of the period, so only Before_gap is set.
  EXPECT_FALSE(s.Excursions[0].Open_end);
  // Silence shorter than allowed is no gap.
  context.end = 120 + 3000;
  // 3000 s is far more than three intervals of 60 s but less than min_silence_s, so the longer
  // allowance decides. finish() runs a second time on the same accumulator, so it has to leave the
  // readings collected there intact.
  EXPECT_TRUE(acc.finish("SN1", 1, context).Gaps.empty());
}

// The process's zone for one test; every case runs in a process of its own.
class InZone {
 public:
  // tzset() makes the C library take up the new TZ; changing the variable alone isn't enough for
  // every time function.
  explicit InZone(const char* tz) {
    // The old value is copied before setenv(), which may invalidate the pointer that getenv()
    // returned. An unset TZ leaves old_ without a value, so the destructor unsets it again instead
    // of setting an empty text.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~InZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Readings as a logger stores them, in storage order: wall-clock texts of
// the zone and temperatures.
struct StoredReading {
  std::string wall;
  float T;
};

struct ClockCase {
  std::string name;
  const char* tz;
  std::vector<StoredReading> stored;
  int64_t recorded_s;  // in range, out and unguarded: elapsed, no gap
  std::string first_at, last_at;
  std::vector<std::string> excursions;  // "Start_at Duration_s"
  size_t zone_changes;
};

// `n` readings every 10 minutes from `hh:mm` of `day`, at temperature `T`.
std::vector<StoredReading> every10(const std::string& day, int hh, int mm, int n, float T) {
  std::vector<StoredReading> v;
  for (int i = 0; i < n; ++i) {
    // Counts minutes from midnight, so that 50 plus 10 carries into the next hour. The day isn't
    // advanced, so the readings must end before 24:00.
    const int m = hh * 60 + mm + 10 * i;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %02d:%02d:00", day.c_str(), m / 60, m % 60);
    v.push_back({buf, T});
  }
  return v;
}

std::vector<StoredReading> join(std::initializer_list<std::vector<StoredReading>> parts) {
  // The order of the parts is the storage order, which later becomes the IDs and so tells the two
  // passes of a repeated hour apart.
  std::vector<StoredReading> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

class SummaryClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SummaryClock, CountsElapsedTimeAcrossAClockChange) {
  const ClockCase& c = GetParam();
  // Has to be in place before anything below reads the zone.
  InZone zone(c.tz);
  using velmora::models::Device::ReadingPlacer;
  // The table gives rows in wall-clock order, equal texts by ID.
  std::vector<ReadingPlacer::Row> rows;
  for (size_t i = 0; i < c.stored.size(); ++i) {
    ReadingPlacer::Row r;
    r.wall = *velmora::models::Device::parse_wall(c.stored[i].wall);
    r.id = static_cast<int64_t>(i + 1);
    r.reading = SummaryReading{0, 0, c.stored[i].T, 50, 2, 8, 30, 80, 1, true};
    rows.push_back(r);
  }
  // Being stable, the sort keeps equal times in ID order. In a repeated hour this interleaves the
  // passes: 02:00 of the first, 02:00 of the second, then 02:10 of the first, and the placer has
  // to separate them again.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.wall < b.wall; });
  SummaryAccumulator acc;
  ReadingPlacer placer([&acc](const SummaryReading& r) { acc.add(r); });
  for (const auto& r : rows) placer.add(r);
  // Hands on any readings the placer still holds, so it must come before finish().
  placer.flush();
  const DeviceSummary s = acc.finish("SN1", 1);
  // A clock change is no silence: neither a skipped nor a repeated hour may show up as a gap.
  EXPECT_EQ(s.Gap_s, 0);
  EXPECT_EQ(s.T.InRange_s + s.T.Above_s + s.T.Below_s + s.T.Unguarded_s, c.recorded_s);
  EXPECT_EQ(velmora::models::iso_text(s.First.wall(), s.First.offset), c.first_at);
  EXPECT_EQ(velmora::models::iso_text(s.Last.wall(), s.Last.offset), c.last_at);
  std::vector<std::string> ex;
  for (const auto& e : s.Excursions) {
    ex.push_back(velmora::models::iso_text(e.Start.wall(), e.Start.offset) + " " +
                 std::to_string(e.End.at - e.Start.at));
  }
  EXPECT_EQ(ex, c.excursions);
  EXPECT_EQ(placer.clock().changes(s.First.at, s.Last.at).size(), c.zone_changes);
}

// BerlinFallBack has 24 readings, so 23 intervals of ten minutes or 13800 s, though the wall clock
// only moves from 01:00 to 03:50. Its excursion takes in both passes of the hour, 7200 s, whereas
// New York's is warm in the second pass alone and starts under -05:00. In NonexistentWallTime,
// 02:30 read under +01:00 is 01:30 UTC, 40 minutes after the first reading and 20 before the last,
// which makes 3600 s.
INSTANTIATE_TEST_SUITE_P(
    Zones, SummaryClock,
    ::testing::Values(
        // 02:00-03:00 comes twice; a 2 h excursion runs through both passes.
        ClockCase{"BerlinFallBack",
                  "Europe/Berlin",
                  join({every10("2026-10-25", 1, 0, 6, 5), every10("2026-10-25", 2, 0, 6, 9),
                        every10("2026-10-25", 2, 0, 6, 9), every10("2026-10-25", 3, 0, 6, 5)}),
                  4 * 3600 - 600,
                  "2026-10-25T01:00:00+02:00",
                  "2026-10-25T03:50:00+01:00",
                  {"2026-10-25T02:00:00+02:00 7200"},
                  1},
        // 02:00-03:00 does not exist: 01:50 to 03:00 is ten minutes.
        ClockCase{"BerlinSpringForward",
                  "Europe/Berlin",
                  join({every10("2026-03-29", 1, 0, 6, 5), every10("2026-03-29", 3, 0, 3, 9),
                        every10("2026-03-29", 3, 30, 3, 5)}),
                  2 * 3600 - 600,
                  "2026-03-29T01:00:00+01:00",
                  "2026-03-29T03:50:00+02:00",
                  {"2026-03-29T03:00:00+02:00 1800"},
                  1},
        ClockCase{"NewYorkFallBack",
                  "America/New_York",
                  join({every10("2026-11-01", 0, 0, 6, 5), every10("2026-11-01", 1, 0, 6, 5),
                        every10("2026-11-01", 1, 0, 6, 9), every10("2026-11-01", 2, 0, 6, 5)}),
                  4 * 3600 - 600,
                  "2026-11-01T00:00:00-04:00",
                  "2026-11-01T02:50:00-05:00",
                  {"2026-11-01T01:00:00-05:00 3600"},
                  1},
        ClockCase{"NewYorkSpringForward",
                  "America/New_York",
                  join({every10("2026-03-08", 1, 0, 6, 5), every10("2026-03-08", 3, 0, 6, 5)}),
                  2 * 3600 - 600,
                  "2026-03-08T01:00:00-05:00",
                  "2026-03-08T03:50:00-04:00",
                  {},
                  1},
        // A time the clock skipped reads under the offset before the change.
        ClockCase{
            "NonexistentWallTime",
            "Europe/Berlin",
            {{"2026-03-29 01:50:00", 5}, {"2026-03-29 02:30:00", 5}, {"2026-03-29 03:50:00", 5}},
            3600,
            "2026-03-29T01:50:00+01:00",
            "2026-03-29T03:50:00+02:00",
            {},
            1}),
    [](const auto& info) { return info.param.name; });

TEST(ZoneChanges, NameTheInstantAndBothOffsets) {
  InZone zone("Europe/Berlin");
  velmora::models::LocalClock clock;
  const int64_t from = clock.place(*velmora::models::Device::parse_wall("2026-01-01")).earlier;
  const int64_t to = clock.place(*velmora::models::Device::parse_wall("2026-12-31")).earlier;
  const auto changes = clock.changes(from, to);
  ASSERT_EQ(changes.size(), 2u);
  // Adding the new offset to the instant gives the wall clock just after the change: 01:00 UTC
  // plus 7200 s is 03:00.
  EXPECT_EQ(velmora::models::iso_text(changes[0].at + changes[0].to, changes[0].to),
            "2026-03-29T03:00:00+02:00");
  EXPECT_EQ(changes[1].from, 7200);
  EXPECT_EQ(changes[1].to, 3600);
  EXPECT_EQ(velmora::models::iso_text(changes[1].at + changes[1].to, changes[1].to),
            "2026-10-25T02:00:00+01:00");
}

TEST(ParseWall, ReadsTheBoundFormsTheHistoryTakes) {
  using velmora::models::Device::parse_wall;
  using velmora::models::Device::wall_seconds;
  EXPECT_EQ(parse_wall("2024-05-01"), wall_seconds(2024, 5, 1, 0, 0, 0));
  EXPECT_EQ(parse_wall("2024-05-01 10:20"), wall_seconds(2024, 5, 1, 10, 20, 0));
  EXPECT_EQ(parse_wall("2024-05-01 10:20:30"), wall_seconds(2024, 5, 1, 10, 20, 30));
  // Refused are, among others, a month out of range, an hour without minutes, a T as separator and
  // a date without its day.
  for (const char* bad : {"", "x", "2024-13-01", "2024-05-01 10", "2024-05-01T10:20", "2024-05"}) {
    EXPECT_FALSE(parse_wall(bad)) << bad;
  }
}

TEST(SummaryNone, HasNoFiguresAndWritesNulls) {
  // Without readings the figures become null and the times empty texts, while the counted seconds
  // stay 0, so no data can be told from a measured 0 °C.
  const DeviceSummary s = summarise({});
  EXPECT_EQ(s.Count, 0);
  EXPECT_FALSE(s.T.Min || s.T.Max || s.T.Mean || s.T.MKT || s.RH.Mean);
  EXPECT_FALSE(s.Latest);
  velmora::json::Writer w(false);
  velmora::models::Device::write_json(w, s);
  EXPECT_EQ(
      w.take(),
      R"({"T_sn":"SN1","T_id":1,"Count":0,"First":"","First_at":"","Last":"",)"
      R"("Last_at":"","Zone_changes":[],"T":{"Min":null,"Max":null,"Mean":null,)"
      R"("Mean_readings":null,"MKT":null,"InRange_s":0,"Above_s":0,"Below_s":0,)"
      R"("Unguarded_s":0,"InRange_pct":null},"RH":{"Min":null,"Max":null,"Mean":null,)"
      R"("Mean_readings":null,"InRange_s":0,"Above_s":0,"Below_s":0,"Unguarded_s":0,)"
      R"("InRange_pct":null},"Gap_s":0,"Gaps":[],"Excursions":[],"Unreviewed":0,"Limit_sets":[],)"
      R"("Latest":null})");
}

TEST(SummaryJson, WritesWallClockTextsAndTheNewestReading) {
  // The wall-clock time in seconds, counted as if it were UTC; taking off the 3600 s offset gives
  // the instant. It lies 30 s before midnight on a leap day, so the second reading, 60 s later,
  // falls on 1 March.
  const int64_t t0 = velmora::models::Device::wall_seconds(2024, 2, 29, 23, 59, 30);
  SummaryAccumulator acc;
  // Readings of a zone an hour east of UTC, under limit set 4.
  acc.add({t0 - 3600, 3600, 5, 50, 2, 8, 30, 80, 4, true});
  acc.add({t0 - 3540, 3600, 9.5f, 81, 2, 8, 30, 80, 4, true});
  const DeviceSummary s = acc.finish("SN1", 2);
  velmora::json::Writer w(false);
  velmora::models::Device::write_json(w, s);
  // The last reading covers no time, so the weighted means stay 5 and 50 while the plain ones are
  // 7.25 and 65.5. It is out of limits in both quantities, which gives two excursions of 0 s, open
  // at the end because no later reading closes them.
  EXPECT_EQ(
      w.take(),
      R"({"T_sn":"SN1","T_id":2,"Count":2,"First":"2024-02-29 23:59:30",)"
      R"("First_at":"2024-02-29T23:59:30+01:00","Last":"2024-03-01 00:00:30",)"
      R"("Last_at":"2024-03-01T00:00:30+01:00","Zone_changes":[],"T":{"Min":5,"Max":9.5,)"
      R"("Mean":5,"Mean_readings":7.25,"MKT":5,"InRange_s":60,"Above_s":0,"Below_s":0,)"
      R"("Unguarded_s":0,"InRange_pct":100},"RH":{"Min":50,"Max":81,"Mean":50,)"
      R"("Mean_readings":65.5,"InRange_s":60,"Above_s":0,"Below_s":0,"Unguarded_s":0,)"
      R"("InRange_pct":100},"Gap_s":0,"Gaps":[],"Excursions":[{"Quantity":"T","Kind":"above",)"
      R"("Start":"2024-03-01 00:00:30","Start_at":"2024-03-01T00:00:30+01:00",)"
      R"("End":"2024-03-01 00:00:30","End_at":"2024-03-01T00:00:30+01:00","Duration_s":0,)"
      R"("Peak":9.5,"Limit":8,"Open_start":false,"Open_end":true,"After_gap":false,)"
      R"("Before_gap":false,"Review":null},{"Quantity":"RH","Kind":"above",)"
      R"("Start":"2024-03-01 00:00:30",)"
      R"("Start_at":"2024-03-01T00:00:30+01:00","End":"2024-03-01 00:00:30",)"
      R"("End_at":"2024-03-01T00:00:30+01:00","Duration_s":0,"Peak":81,"Limit":80,)"
      R"("Open_start":false,"Open_end":true,"After_gap":false,"Before_gap":false,)"
      R"("Review":null}],"Unreviewed":2,"Limit_sets":[{"ID":4,"T_name":"","T_Tlower":0,"T_Tupper":0,"T_RHlower":0,)"
      R"("T_RHupper":0,"In_force":false,"First":"2024-02-29 23:59:30",)"
      R"("First_at":"2024-02-29T23:59:30+01:00","Last":"2024-03-01 00:00:30",)"
      R"("Last_at":"2024-03-01T00:00:30+01:00"}],"Latest":{"Time":"2024-03-01 00:00:30",)"
      R"("Time_at":"2024-03-01T00:00:30+01:00","T":9.5,"RH":81,"T_state":"above",)"
      R"("RH_state":"above"}})");
}

TEST(SummaryJson, ZeroTimeOfNullRowsIsWrittenAsTheHistoryShowsIt) {
  // The year is padded to four digits, so year 1 is written as 0001.
  EXPECT_EQ(
      velmora::models::Device::wall_text(velmora::models::Device::wall_seconds(1, 1, 1, 0, 0, 0)),
      "0001-01-01 00:00:00");
}

}  // namespace
