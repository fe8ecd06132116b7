#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "console_fixture.hpp"
#include "controllers/DataController.hpp"
#include "models/zone.hpp"

namespace device_test {
namespace {

namespace json = boost::json;
using velmora::controllers::DataController;
using velmora::models::civil_text;
using velmora::models::iso_text;

// One inserted reading as the test knows it: its instant, the offset its
// wall-clock text was written under, its values and its limit set.
struct Row {
  int64_t at = 0;
  long offset = 0;
  double T = 0, RH = 0;
  int64_t sp = 0;
};

struct Limits {
  float tl = 0, tu = 0, rhl = 0, rhu = 0;
};

std::string iso(int64_t at, long offset) { return iso_text(at + offset, offset); }

float f(const json::value& v) { return static_cast<float>(v.to_number<double>()); }

// "above", "below", "in" or "unguarded" of `v` against inclusive limits.
std::string state(float v, float lo, float hi) {
  if (lo == 0 && hi == 0) return "unguarded";
  return v > hi ? "above" : v < lo ? "below" : "in";
}

// What the series of `rows` (oldest first) must be, worked out here from the
// rows alone, checked against the answer's sensor `got`.
void expect_series(const json::value& got, const std::vector<Row>& rows,
                   const std::map<int64_t, Limits>& sets, int64_t points,
                   const std::function<long(int64_t)>& offset_at) {
  ASSERT_EQ(got.at("Count").as_int64(), static_cast<int64_t>(rows.size())) << got;
  const auto limits = [&](const Row& r) {
    const auto it = sets.find(r.sp);
    return it == sets.end() ? Limits{} : it->second;
  };
  const auto T_state = [&](const Row& r) {
    return state(static_cast<float>(r.T), limits(r).tl, limits(r).tu);
  };
  const auto RH_state = [&](const Row& r) {
    return state(static_cast<float>(r.RH), limits(r).rhl, limits(r).rhu);
  };

  if (static_cast<int64_t>(rows.size()) <= points) {
    EXPECT_TRUE(got.at("Buckets").as_array().empty());
    const json::array& readings = got.at("Readings").as_array();
    ASSERT_EQ(readings.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const json::value& r = readings[i];
      EXPECT_EQ(r.at("At").as_string(), iso(rows[i].at, rows[i].offset)) << i;
      EXPECT_EQ(f(r.at("T")), static_cast<float>(rows[i].T)) << i;
      EXPECT_EQ(f(r.at("RH")), static_cast<float>(rows[i].RH)) << i;
      EXPECT_EQ(r.at("T_state").as_string(), T_state(rows[i])) << i;
      EXPECT_EQ(r.at("RH_state").as_string(), RH_state(rows[i])) << i;
    }
  } else {
    EXPECT_TRUE(got.at("Readings").is_null());
    // Equal spans of elapsed time; a reading belongs to the span it falls in,
    // the last reading to the last span.
    const int64_t first = rows.front().at, span = rows.back().at - first;
    std::vector<int64_t> edges;
    for (int64_t i = 0; i < points; ++i) edges.push_back(first + i * span / points);
    edges.push_back(rows.back().at);
    json::array want;
    size_t r = 0;
    for (int64_t i = 0; i < points; ++i) {
      std::vector<const Row*> in;
      while (r < rows.size() && (i == points - 1 || rows[r].at < edges[i + 1]))
        in.push_back(&rows[r++]);
      if (in.empty()) continue;
      const auto range = [&](double Row::*q) {
        float lo = static_cast<float>(in.front()->*q), hi = lo;
        for (const Row* x : in) {
          lo = std::min(lo, static_cast<float>(x->*q));
          hi = std::max(hi, static_cast<float>(x->*q));
        }
        return json::object{{"Min", lo},
                            {"Max", hi},
                            {"First", static_cast<float>(in.front()->*q)},
                            {"Last", static_cast<float>(in.back()->*q)}};
      };
      const int64_t start = edges[i], end = edges[i + 1];
      want.push_back(json::object{
          {"Start_at", i == 0 ? iso(first, rows.front().offset) : iso(start, offset_at(start))},
          {"End_at", i == points - 1 ? iso(end, rows.back().offset) : iso(end, offset_at(end))},
          {"Count", static_cast<int64_t>(in.size())},
          {"T", range(&Row::T)},
          {"RH", range(&Row::RH)}});
    }
    // Compared as floats: the answer's shortest texts read back to them.
    json::array have = got.at("Buckets").as_array();
    for (json::value& b : have) {
      for (const char* q : {"T", "RH"}) {
        for (const char* k : {"Min", "Max", "First", "Last"})
          b.at(q).as_object()[k] = f(b.at(q).at(k));
      }
    }
    EXPECT_EQ(json::value(have), json::value(want));
  }

  // Gaps: intervals longer than three median intervals.
  std::vector<int64_t> d;
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i].at > rows[i - 1].at) d.push_back(rows[i].at - rows[i - 1].at);
  std::sort(d.begin(), d.end());
  const double longest =
      d.empty() ? 0 : 1.5 * static_cast<double>(d[(d.size() - 1) / 2] + d[d.size() / 2]);
  const auto gap_before = [&](size_t i) {
    return i > 0 && static_cast<double>(rows[i].at - rows[i - 1].at) > longest;
  };
  json::array gaps;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (!gap_before(i)) continue;
    gaps.push_back(json::object{{"Start_at", iso(rows[i - 1].at, rows[i - 1].offset)},
                                {"End_at", iso(rows[i].at, rows[i].offset)}});
  }
  json::array have_gaps;
  for (const json::value& g : got.at("Gaps").as_array()) {
    EXPECT_FALSE(g.at("Open_end").as_bool());
    have_gaps.push_back(json::object{{"Start_at", g.at("Start_at")}, {"End_at", g.at("End_at")}});
  }
  EXPECT_EQ(json::value(have_gaps), json::value(gaps));

  // Peaks: each run of one side of one quantity's limits, ended by a gap,
  // at its reading furthest out (the first of equals); by start, T first.
  struct Peak {
    int64_t start;
    int q;
    size_t at;
    std::string kind;
  };
  std::vector<Peak> peaks;
  for (int q = 0; q < 2; ++q) {
    std::optional<Peak> run;
    for (size_t i = 0; i <= rows.size(); ++i) {
      const std::string s = i == rows.size() ? "" : q == 0 ? T_state(rows[i]) : RH_state(rows[i]);
      if (run && (s != run->kind || gap_before(i))) {
        peaks.push_back(*run);
        run.reset();
      }
      if (s != "above" && s != "below") continue;
      const auto v = [&](size_t k) { return static_cast<float>(q == 0 ? rows[k].T : rows[k].RH); };
      if (!run) {
        run = Peak{rows[i].at, q, i, s};
      } else if (s == "above" ? v(i) > v(run->at) : v(i) < v(run->at)) {
        run->at = i;
      }
    }
  }
  std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
    return a.start != b.start ? a.start < b.start : a.q < b.q;
  });
  json::array want_peaks;
  for (const Peak& p : peaks) {
    const Row& r = rows[p.at];
    want_peaks.push_back(json::object{{"At", iso(r.at, r.offset)},
                                      {"T", static_cast<float>(r.T)},
                                      {"RH", static_cast<float>(r.RH)},
                                      {"Quantity", p.q == 0 ? "T" : "RH"},
                                      {"Kind", p.kind}});
  }
  json::array have_peaks = got.at("Peaks").as_array();
  for (json::value& p : have_peaks) {
    p.as_object()["T"] = f(p.at("T"));
    p.as_object()["RH"] = f(p.at("RH"));
  }
  EXPECT_EQ(json::value(have_peaks), json::value(want_peaks));
}

class SeriesEndpoint : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    router_.add("Data/Device_Sensor_Series", "post", &DataController::Device_Sensor_Series);
    router_.add("Data/Device_Sensor_Summary", "post", &DataController::Device_Sensor_Summary);
    start_server();
  }

  // Inserts `rows` into sensor `sn`,1 of company 7, their times written as
  // the wall clock of their offsets.
  void insert(const std::string& sn, const std::vector<Row>& rows) {
    for (size_t i = 0; i < rows.size(); i += 500) {
      std::string values;
      for (size_t k = i; k < std::min(rows.size(), i + 500); ++k) {
        const Row& r = rows[k];
        values += std::string(values.empty() ? "" : ", ") + "(1, " + std::to_string(r.sp) + ", " +
                  std::to_string(r.T) + ", " + std::to_string(r.RH) + ", '', " +
                  lit(civil_text(r.at + r.offset, ' ')) + ")";
      }
      sql("INSERT INTO `z_device_data_" + sn + "` (t_id, t_sp, t_t, t_rh, t_site, t_time) VALUES " +
          values);
    }
  }

  json::value series(const std::string& body, std::string* printed = nullptr) {
    const vt::Response r = post("/Data/Device_Sensor_Series", body, kToken, "", nullptr, printed);
    EXPECT_EQ(r.status, 200) << r.body;
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("Code").as_int64(), 200) << r.body;
    return v.at("Data");
  }
};

constexpr long kShanghai = 8 * 3600;
// 2024-05-01 10:00:00 +08:00.
constexpr int64_t kStart = 1714528800;

// Readings every `step` seconds from kStart, `n` of them, with the values
// swinging across both limits of each quantity.
std::vector<Row> swinging(int n, int64_t step, int64_t sp) {
  std::vector<Row> rows;
  for (int i = 0; i < n; ++i) {
    const double T = std::round((5 + 4 * std::sin(i / 9.0)) * 10) / 10;
    const double RH = std::round((55 + 30 * std::cos(i / 13.0)) * 10) / 10;
    rows.push_back({kStart + i * step, kShanghai, T, RH, sp});
  }
  return rows;
}

TEST_F(SeriesEndpoint, SpansPeaksAndGapsAgreeWithTheReadings) {
  const int64_t on = add(LimitSet{.sn = "SER01", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
  const int64_t gone =
      add(LimitSet{.sn = "SER01", .id = 1, .tl = 0, .tu = 10, .rhl = 20, .rhu = 90, .state = 0});
  const std::map<int64_t, Limits> sets = {{on, {2, 8, 30, 80}}, {gone, {0, 10, 20, 90}}};

  // A minute apart, with two gaps; a stretch under a withdrawn set and one
  // under a set no row has.
  std::vector<Row> regular;
  for (Row& r : swinging(600, 60, on)) {
    const int64_t i = (r.at - kStart) / 60;
    if ((i >= 200 && i < 220) || (i >= 400 && i < 405)) continue;
    if (i >= 100 && i < 150) r.sp = gone;
    if (i >= 300 && i < 320) r.sp = 999999;
    regular.push_back(r);
  }
  // Spread out at first, a minute apart after: the first readings suggest a
  // threshold under which a 10-minute interval is no gap; the whole period
  // makes it one.
  std::vector<Row> denser;
  for (int i = 0; i < 40; ++i)
    denser.push_back({kStart + i * 300 + (i >= 20 ? 300 : 0), kShanghai, 5, 50, on});
  for (Row r : swinging(1500, 60, on)) {
    r.at += 50 * 300;
    denser.push_back(r);
  }

  struct Case {
    const char* name;
    const std::vector<Row>* rows;
    int64_t points;
    bool read_again = false;
  };
  const Case cases[] = {
      {"a few spans", &regular, 7},
      {"more spans than minutes, some empty", &regular, 574},
      {"as many points as readings: the readings", &regular, 575},
      {"default points: the readings", &regular, 0},
      {"gaps guessed otherwise: read again", &denser, 30, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sn = "SER0" + std::to_string(++n);
    add(Sensor{.sn = sn, .id = 1, .pid = 7});
    data_table(sn);
    std::vector<Row> rows = *c.rows;
    std::map<int64_t, Limits> named = sets;
    if (sn != "SER01") {
      // Each sensor its own limit sets, with the same limits.
      const int64_t own_on =
          add(LimitSet{.sn = sn, .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
      const int64_t own_gone =
          add(LimitSet{.sn = sn, .id = 1, .tl = 0, .tu = 10, .rhl = 20, .rhu = 90, .state = 0});
      named = {{own_on, {2, 8, 30, 80}}, {own_gone, {0, 10, 20, 90}}};
      for (Row& r : rows) r.sp = r.sp == on ? own_on : r.sp == gone ? own_gone : r.sp;
    }
    insert(sn, rows);
    const std::string last = civil_text(rows.back().at + kShanghai, '+');
    std::string printed;
    const json::value d = series("T_snid=" + sn + ",1%7C" + sn + ",1&Time_end=" + last +
                                     (c.points > 0 ? "&Points=" + std::to_string(c.points) : ""),
                                 &printed);
    EXPECT_EQ(d.at("Zone").as_string(), "Asia/Shanghai");
    // The pair named twice (a list of one pair is too short) answers twice.
    ASSERT_EQ(d.at("Sensors").as_array().size(), 2u) << d;
    EXPECT_EQ(d.at("Sensors").at(0), d.at("Sensors").at(1));
    expect_series(d.at("Sensors").at(0), rows, named, c.points > 0 ? c.points : 2000,
                  [](int64_t) { return kShanghai; });
    EXPECT_EQ(printed.find("rows read again") != std::string::npos, c.read_again) << printed;
    // Every case has both to lose.
    EXPECT_FALSE(d.at("Sensors").at(0).at("Peaks").as_array().empty());
    EXPECT_FALSE(d.at("Sensors").at(0).at("Gaps").as_array().empty());
  }
}

// Under a zone with clock changes: spans of elapsed time through the
// repeated hour of the autumn change, its readings in storage order, and a
// wall time the spring change skips read under the offset before it.
TEST_F(SeriesEndpoint, ElapsedTimeAcrossClockChanges) {
  const char* old = std::getenv("TZ");
  const std::string kept = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 2026 in Europe/Berlin: +02:00 from 29 March 01:00 UTC to 25 October 01:00 UTC.
  const auto berlin = [](int64_t at) -> long {
    return at >= 1774746000 && at < 1792890000 ? 7200 : 3600;
  };
  const int64_t on = add(LimitSet{.sn = "SERDST", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
  const std::map<int64_t, Limits> sets = {{on, {2, 8, 30, 80}}};
  add(Sensor{.sn = "SERDST", .id = 1, .pid = 7});
  data_table("SERDST");
  // 25 October, 00:00 +02:00 to 04:00 +01:00 every 10 minutes: 02:00 to
  // 02:50 twice, above the limit both times.
  std::vector<Row> autumn;
  for (int64_t at = 1792879200; at <= 1792879200 + 18000; at += 600) {
    const bool repeated_hour = at >= 1792886400 && at < 1792893600;
    autumn.push_back({at, berlin(at), repeated_hour ? 9.0 : 5.0, 50, on});
  }
  insert("SERDST", autumn);
  add(Sensor{.sn = "SERSPR", .id = 1, .pid = 7});
  data_table("SERSPR");
  // 29 March 01:50 +01:00, 02:30 (no such time: read under +01:00), 03:40 +02:00.
  const std::vector<Row> spring = {
      {1774745400, 3600, 5, 50, 0}, {1774747800, 3600, 5, 50, 0}, {1774748400, 7200, 5, 50, 0}};
  insert("SERSPR", spring);

  const json::value spans =
      series("T_snid=SERDST,1%7CSERSPR,1&Time_end=2026-10-25+04:00:00&Points=5");
  const json::value listed =
      series("T_snid=SERDST,1%7CSERSPR,1&Time_end=2026-10-25+04:00:00&Points=31");
  const json::value skipped =
      series("T_snid=SERSPR,1%7CSERSPR,1&Time_end=2026-03-29+03:40:00&Points=31");
  ::setenv("TZ", kept.c_str(), 1);
  ::tzset();
  EXPECT_EQ(spans.at("Zone").as_string(), "Europe/Berlin");
  expect_series(spans.at("Sensors").at(0), autumn, sets, 5, berlin);
  std::vector<std::string> starts;
  std::vector<int64_t> counts;
  for (const json::value& b : spans.at("Sensors").at(0).at("Buckets").as_array()) {
    starts.emplace_back(b.at("Start_at").as_string());
    counts.push_back(b.at("Count").as_int64());
  }
  EXPECT_EQ(starts,
            (std::vector<std::string>{"2026-10-25T00:00:00+02:00", "2026-10-25T01:00:00+02:00",
                                      "2026-10-25T02:00:00+02:00", "2026-10-25T02:00:00+01:00",
                                      "2026-10-25T03:00:00+01:00"}));
  EXPECT_EQ(counts, (std::vector<int64_t>{6, 6, 6, 6, 7}));
  // One excursion through the repeated hour, no gap where the clock steps back.
  EXPECT_EQ(spans.at("Sensors").at(0).at("Peaks").as_array().size(), 1u);
  EXPECT_TRUE(spans.at("Sensors").at(0).at("Gaps").as_array().empty());
  expect_series(listed.at("Sensors").at(0), autumn, sets, 31, berlin);
  // Its silence up to the period's end is a gap, as the summary finds it.
  EXPECT_TRUE(listed.at("Sensors").at(1).at("Gaps").at(0).at("Open_end").as_bool());
  expect_series(skipped.at("Sensors").at(0), spring, {}, 31, berlin);
  EXPECT_EQ(skipped.at("Sensors").at(0).at("Readings").at(1).at("At").as_string(),
            "2026-03-29T02:30:00+01:00");
}

// A silence that runs into the period from the reading before it, one
// through a period without readings among them, is drawn as the summary
// lists it.
TEST_F(SeriesEndpoint, SilenceIntoThePeriodAsTheSummaryFindsIt) {
  add(Sensor{.sn = "SER10", .id = 1, .pid = 7});
  const int64_t on = add(LimitSet{.sn = "SER10", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
  data_table("SER10");
  std::vector<Row> rows;
  for (int64_t from : {kStart, kStart + 4 * 3600}) {
    for (int m = 0; m <= 5; ++m) rows.push_back({from + m * 60, kShanghai, 5, 50, on});
  }
  insert("SER10", rows);
  for (const auto& [start, end, gaps] :
       std::initializer_list<std::tuple<const char*, const char*, size_t>>{
           {"2024-05-01+11:00:00", "2024-05-01+13:00:00", 1},
           {"2024-05-01+13:00:00", "2024-05-01+14:05:00", 1},
           {"2024-05-01+09:00:00", "2024-05-01+14:05:00", 1}}) {
    const std::string body =
        std::string("T_snid=SER10,1%7CSER10,1&Time_start=") + start + "&Time_end=" + end;
    const json::value got = series(body).at("Sensors").at(0).at("Gaps");
    const vt::Response r = post("/Data/Device_Sensor_Summary", body, kToken);
    const json::value want = json::parse(r.body).at("Data").at("Sensors").at(0).at("Gaps");
    EXPECT_EQ(got, want) << start;
    EXPECT_EQ(got.as_array().size(), gaps) << start;
  }
}

TEST_F(SeriesEndpoint, RefusesWhatItCannotServe) {
  add(Sensor{.sn = "SER09", .id = 1, .pid = 7});
  data_table("SER09");
  add("SER09", {1, 0, 5, 50, "", "2024-05-01 10:00:00"});
  const std::string bad_points =
      "{\n  \"Code\": 202,\n  \"Msg\": \"Points must be a whole number from 1 to 10000\",\n"
      "  \"Data\": null\n}";
  struct Refusal {
    const char* name;
    std::string body;
    std::string cookie;
    int status;
    std::string answer;  // empty: a series
  };
  const std::string pair = "T_snid=SER09,1%7CSER09,1";
  for (const Refusal& c : {
           Refusal{"no token", pair, "", 200, kRefused},
           Refusal{"token as a value", pair + "&User_tokey=bad-token-x", "", 200, kRefused},
           Refusal{"sensor list too short", "T_snid=SER09,1", kToken, 200, kOkNull},
           Refusal{"points not a number", pair + "&Points=many", kToken, 200, bad_points},
           Refusal{"points zero", pair + "&Points=0", kToken, 200, bad_points},
           Refusal{"points negative", pair + "&Points=-5", kToken, 200, bad_points},
           Refusal{"points a fraction", pair + "&Points=1.5", kToken, 200, bad_points},
           Refusal{"points with a space", pair + "&Points=+20", kToken, 200, bad_points},
           Refusal{"points past the most", pair + "&Points=10001", kToken, 200, bad_points},
           Refusal{"points far past the most", pair + "&Points=99999999999", kToken, 200,
                   bad_points},
           Refusal{"the most points", pair + "&Points=10000", kToken, 200, ""},
           Refusal{"the fewest points", pair + "&Points=1", kToken, 200, ""},
       }) {
    const vt::Response r = post("/Data/Device_Sensor_Series", c.body, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.name;
      continue;
    }
    const json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("Data").at("Sensors").at(0).at("Count").as_int64(), 1) << c.name << r.body;
  }
}

}  // namespace
}  // namespace device_test
