/*
 * Posts requests for the sensor summary to a real server started by each test and compares the
 * JSON that comes back with figures worked out by hand from a few inserted readings. A test first
 * writes its sensors, limit sets, measurement tables and readings, then asks for a period; the
 * fixture checks the reply's envelope and hands back its data part. Refused requests skip that
 * helper and compare the raw body. Wall-clock times are stored without an offset, so the expected
 * instants depend on the process's time zone, which one test changes and puts back.
 */
#include <boost/json.hpp>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "console_fixture.hpp"
#include "controllers/DataController.hpp"

namespace device_test {
namespace {

namespace json = boost::json;
using velmora::controllers::DataController;

// GoogleTest builds a new fixture object for each test, so every test gets its own server and
// starts with both limit set IDs at 0.
class SummaryEndpoint : public ConsoleTest {
 protected:
  // A skip or a fatal failure inside the base SetUp only returns from that function, so it has to
  // be tested for here; otherwise the server would be started on a half-prepared fixture. The
  // route is added before the server starts.
  void SetUp() override {
    ConsoleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    router_.add("Data/Device_Sensor_Summary", "post", &DataController::Device_Sensor_Summary);
    start_server();
  }

  // Sensor SUM01,1 of company 7: six readings within the bounds, one before
  // and one after, a 17-minute gap, one reading under a limit set that is not
  // in force. SUM01,2 has no readings, NOTABLE,1 no measurement table.
  void seed() {
    add(Sensor{.sn = "SUM01", .id = 1, .pid = 7});
    add(Sensor{.sn = "SUM01", .id = 2, .pid = 7});
    add(Sensor{.sn = "NOTABLE", .id = 1, .pid = 7});
    // Belongs to company 8, so a request made for company 7 must leave it out even though it has a
    // table and a reading.
    add(Sensor{.sn = "FOREIGN1", .id = 1, .pid = 8});
    // Also kept in the member, because the test body needs the ID to complete its expected answer.
    const int64_t on = on_ =
        add(LimitSet{.sn = "SUM01", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
    // Same limits as the set in force, so the reading under it changes none of the time-in-range
    // figures; it only adds a second entry to Limit_sets, with In_force false.
    const int64_t off = off_ =
        add(LimitSet{.sn = "SUM01", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80, .state = 0});
    data_table("SUM01");
    data_table("FOREIGN1");
    const auto at = [](const char* hm) { return std::string("2024-05-01 ") + hm; };
    // One minute before the default start of summary(), so it must not be counted.
    add("SUM01", {1, on, 5, 50, "", at("09:59:00")});
    add("SUM01", {1, on, 5, 50, "", at("10:00:00")});
    // The only temperature above the upper limit of 8. It holds until the next reading at 10:02,
    // which gives the 60 seconds of Above_s.
    add("SUM01", {1, on, 9.5, 50, "", at("10:01:00")});
    // Temperature in range but humidity under its lower limit of 30, so the two quantities have
    // their excursions in different minutes.
    add("SUM01", {1, on, 5, 20, "", at("10:02:00")});
    add("SUM01", {1, off, 5, 50, "", at("10:03:00")});
    // Seventeen minutes after 10:03, which is the 1020 seconds of Gap_s. That stretch counts
    // towards neither quantity's range times nor its time-weighted mean.
    add("SUM01", {1, on, 4, 50, "", at("10:20:00")});
    add("SUM01", {1, on, 3, 50, "", at("10:21:00")});
    // One second past the default end: left out of Count and Latest, yet still reported as the
    // sensor's newest reading in Status.
    add("SUM01", {1, on, 3, 50, "", at("10:21:01")});
    add("FOREIGN1", {1, 0, 1, 1, "", at("10:00:00")});
  }

  // Set by seed(); 0 in tests that do not call it.
  int64_t on_ = 0, off_ = 0;

  // Posts one request and returns the Data part of the answer. In `snid`, pairs of serial number
  // and sensor number are joined by %7C, the encoded "|"; the "+" in the times is a form-encoded
  // space. The default bounds fit the readings of seed().
  json::value summary(const std::string& snid, const std::string& token = kToken,
                      const std::string& start = "2024-05-01+10:00:00",
                      const std::string& end = "2024-05-01+10:21:00") {
    const vt::Response r =
        post("/Data/Device_Sensor_Summary",
             "T_snid=" + snid + "&Time_start=" + start + "&Time_end=" + end, token);
    // EXPECT rather than ASSERT, because ASSERT_* returns without a value and so cannot be used in
    // a function that returns one.
    EXPECT_EQ(r.status, 200);
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("Code").as_int64(), 200) << r.body;
    EXPECT_EQ(v.at("Msg").as_string(), "ok!");
    return v.at("Data");
  }
};

TEST_F(SummaryEndpoint, SummarisesTheAcceptedSensorsInRequestOrder) {
  seed();
  // Six entries, three accepted: FOREIGN1 is another company's, "bad-sn,1" and "x" are dropped.
  // What remains keeps the request's order, so SUM01,1 is at index 1 and NOTABLE at index 2.
  const json::value d = summary("SUM01,2%7CFOREIGN1,1%7CSUM01,1%7Cbad-sn,1%7Cx%7CNOTABLE,1");
  EXPECT_EQ(d.at("Zone").as_string(), "Asia/Shanghai");
  const json::array& sensors = d.at("Sensors").as_array();
  ASSERT_EQ(sensors.size(), 3u) << d;

  // Mean weights each reading by the time until the next one and leaves out the gap: (5 + 9.5 + 5
  // + 4) / 4 = 5.875. Mean_readings is the plain average of all six, 31.5 / 6 = 5.25. For humidity
  // these are 170 / 4 = 42.5 and 270 / 6 = 45. InRange_pct is 180 of the 240 seconds outside the
  // gap. Boost.JSON holds an integer and a double to be unequal, so whole values must be printed
  // as 3, not 3.0; member order does not matter, array order does.
  const json::value expected = json::parse(R"({
    "T_sn": "SUM01", "T_id": 1, "Count": 6,
    "First": "2024-05-01 10:00:00", "First_at": "2024-05-01T10:00:00+08:00",
    "Last": "2024-05-01 10:21:00", "Last_at": "2024-05-01T10:21:00+08:00",
    "Interval_s": 60, "Zone_changes": [],
    "T": {"Min": 3, "Max": 9.5, "Mean": 5.875, "Mean_readings": 5.25, "MKT": 6.171,
          "InRange_s": 180, "Above_s": 60, "Below_s": 0, "Unguarded_s": 0, "InRange_pct": 75},
    "RH": {"Min": 20, "Max": 50, "Mean": 42.5, "Mean_readings": 45,
           "InRange_s": 180, "Above_s": 0, "Below_s": 60, "Unguarded_s": 0, "InRange_pct": 75},
    "Gap_s": 1020,
    "Gaps": [{"Start": "2024-05-01 10:03:00", "Start_at": "2024-05-01T10:03:00+08:00",
              "End": "2024-05-01 10:20:00", "End_at": "2024-05-01T10:20:00+08:00",
              "Duration_s": 1020, "Open_start": false, "Open_end": false}],
    "Excursions": [
      {"Quantity": "T", "Kind": "above",
       "Start": "2024-05-01 10:01:00", "Start_at": "2024-05-01T10:01:00+08:00",
       "End": "2024-05-01 10:02:00", "End_at": "2024-05-01T10:02:00+08:00",
       "Duration_s": 60, "Peak": 9.5, "Limit": 8,
       "Open_start": false, "Open_end": false, "After_gap": false, "Before_gap": false,
       "Review": null},
      {"Quantity": "RH", "Kind": "below",
       "Start": "2024-05-01 10:02:00", "Start_at": "2024-05-01T10:02:00+08:00",
       "End": "2024-05-01 10:03:00", "End_at": "2024-05-01T10:03:00+08:00",
       "Duration_s": 60, "Peak": 20, "Limit": 30,
       "Open_start": false, "Open_end": false, "After_gap": false, "Before_gap": false,
       "Review": null}],
    "Unreviewed": 2,
    "Limit_sets": [
      {"ID": 1, "T_name": "", "T_Tlower": 2, "T_Tupper": 8, "T_RHlower": 30, "T_RHupper": 80,
       "In_force": true, "First": "2024-05-01 10:00:00", "First_at": "2024-05-01T10:00:00+08:00",
       "Last": "2024-05-01 10:21:00", "Last_at": "2024-05-01T10:21:00+08:00"},
      {"ID": 2, "T_name": "", "T_Tlower": 2, "T_Tupper": 8, "T_RHlower": 30, "T_RHupper": 80,
       "In_force": false, "First": "2024-05-01 10:03:00", "First_at": "2024-05-01T10:03:00+08:00",
       "Last": "2024-05-01 10:03:00", "Last_at": "2024-05-01T10:03:00+08:00"}],
    "Latest": {"Time": "2024-05-01 10:21:00", "Time_at": "2024-05-01T10:21:00+08:00",
               "T": 3, "RH": 50, "T_state": "in", "RH_state": "in"}})");
  // A copy, since members are replaced and removed below.
  json::object got = sensors[1].as_object();
  ASSERT_TRUE(got.contains("Status")) << got;
  // Its newest reading (10:21:01) is long past: offline whenever the test runs.
  EXPECT_EQ(got.at("Status").at("State").as_string(), "offline");
  EXPECT_EQ(got.at("Status").at("Newest").as_string(), "2024-05-01 10:21:01");
  // Already checked above, and the expected text has no such member, so it must go before the
  // whole objects are compared.
  got.erase("Status");
  got["Limit_sets"].as_array()[0].as_object()["ID"] = on_;
  got["Limit_sets"].as_array()[1].as_object()["ID"] = off_;
  json::value want = expected;
  want.as_object()["Limit_sets"].as_array()[0].as_object()["ID"] = on_;
  want.as_object()["Limit_sets"].as_array()[1].as_object()["ID"] = off_;
  EXPECT_EQ(json::value(got), want) << got;
  EXPECT_EQ(d.at("ActivationEnergy_kJmol").as_double(), 83.144);

  // No readings for this sensor number in an existing table, and no table at all, must look the
  // same: zero counts, empty texts and nulls, not an error or a missing entry.
  for (size_t i : {size_t{0}, size_t{2}}) {
    const json::object& empty = sensors[i].as_object();
    EXPECT_EQ(empty.at("Count").as_int64(), 0);
    EXPECT_EQ(empty.at("First").as_string(), "");
    EXPECT_TRUE(empty.at("T").at("MKT").is_null());
    EXPECT_TRUE(empty.at("RH").at("Mean").is_null());
    EXPECT_TRUE(empty.at("Latest").is_null());
    EXPECT_TRUE(empty.at("Excursions").as_array().empty());
  }
  EXPECT_EQ(sensors[0].at("T_id").as_int64(), 2);
  EXPECT_EQ(sensors[2].at("T_sn").as_string(), "NOTABLE");
}

// Readings keep the limits of the set they name after it is withdrawn; a set
// no row has leaves them unguarded.
TEST_F(SummaryEndpoint, WithdrawnLimitSetsStillApply) {
  add(Sensor{.sn = "SUM02", .id = 1, .pid = 7});
  const int64_t gone = add(LimitSet{
      .sn = "SUM02", .id = 1, .name = "week", .tl = 2, .tu = 8, .rhl = 30, .rhu = 80, .state = 3});
  data_table("SUM02");
  const auto at = [](const char* hm) { return std::string("2024-05-01 ") + hm; };
  for (const auto& [hm, t, sp] :
       std::initializer_list<std::tuple<const char*, double, int64_t>>{{"10:00:00", 5, gone},
                                                                       {"10:01:00", 9, gone},
                                                                       {"10:02:00", 9, gone},
                                                                       {"10:03:00", 5, gone},
                                                                       {"10:04:00", 9, 999},
                                                                       {"10:05:00", 9, 999},
                                                                       {"10:06:00", 5, gone}}) {
    add("SUM02", {1, sp, t, 50, "", at(hm)});
  }
  // The pair is named twice because a list with a single pair is answered without data; only the
  // first of the two results is looked at. Other tests here do the same.
  const json::value d = summary("SUM02,1%7CSUM02,1");
  const json::value& s = d.at("Sensors").at(0);
  const json::array& ex = s.at("Excursions").as_array();
  // Only 10:01 to 10:03 is an excursion, 120 seconds. The equally warm readings at 10:04 and 10:05
  // name set 999, which has no row, so their 120 seconds go to Unguarded_s instead.
  ASSERT_EQ(ex.size(), 1u) << s;
  EXPECT_EQ(ex[0].at("Start").as_string(), "2024-05-01 10:01:00");
  EXPECT_EQ(ex[0].at("Duration_s").as_int64(), 120);
  EXPECT_EQ(s.at("T").at("Unguarded_s").as_int64(), 120);
  EXPECT_EQ(s.at("T").at("Above_s").as_int64(), 120);
  const json::array& sets = s.at("Limit_sets").as_array();
  // Set 999 is not listed; the withdrawn one is, with its name and the time of the last reading
  // that names it.
  ASSERT_EQ(sets.size(), 1u) << s;
  EXPECT_EQ(sets[0].at("ID").as_int64(), gone);
  EXPECT_EQ(sets[0].at("T_name").as_string(), "week");
  EXPECT_FALSE(sets[0].at("In_force").as_bool());
  EXPECT_EQ(sets[0].at("Last").as_string(), "2024-05-01 10:06:00");
}

// The readings just outside the bounds tell an excursion cut by them.
TEST_F(SummaryEndpoint, ExcursionsCutByThePeriodSaySo) {
  add(Sensor{.sn = "SUM03", .id = 1, .pid = 7});
  const int64_t on = add(LimitSet{.sn = "SUM03", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
  data_table("SUM03");
  const auto at = [](const char* hm) { return std::string("2024-05-01 ") + hm; };
  for (const auto& [hm, t] :
       std::initializer_list<std::pair<const char*, double>>{{"09:59:00", 9},
                                                             {"10:00:00", 9},
                                                             {"10:01:00", 9},
                                                             {"10:02:00", 5},
                                                             {"10:03:00", 5},
                                                             {"10:04:00", 9},
                                                             {"10:05:00", 5}}) {
    add("SUM03", {1, on, t, 50, "", at(hm)});
  }
  // The end falls between the readings at 10:04 and 10:05, so the second excursion's return to
  // range lies outside the period.
  const json::value d =
      summary("SUM03,1%7CSUM03,1", kToken, "2024-05-01+10:00:00", "2024-05-01+10:04:30");
  const json::array& ex = d.at("Sensors").at(0).at("Excursions").as_array();
  ASSERT_EQ(ex.size(), 2u) << d;
  EXPECT_TRUE(ex[0].at("Open_start").as_bool());
  EXPECT_FALSE(ex[0].at("Open_end").as_bool());
  // Counted from the period's start at 10:00 to 10:02, not from the warm reading at 09:59.
  EXPECT_EQ(ex[0].at("Duration_s").as_int64(), 120);
  EXPECT_FALSE(ex[1].at("Open_start").as_bool());
  EXPECT_TRUE(ex[1].at("Open_end").as_bool());
}

// Through the repeated hour of a fall-back, storage order places readings.
TEST_F(SummaryEndpoint, ElapsedTimeAcrossTheAutumnClockChange) {
  // The handler runs in this process, so changing TZ here changes the zone it reads times in. The
  // old value is copied first because setenv may invalidate the pointer from getenv, and a null
  // pointer must not reach std::string.
  const char* old = std::getenv("TZ");
  const std::string kept = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  add(Sensor{.sn = "SUM04", .id = 1, .pid = 7});
  const int64_t on = add(LimitSet{.sn = "SUM04", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
  data_table("SUM04");
  add("SUM04", {1, on, 5, 50, "", "2026-10-25 01:50:00"});
  // Both passes write the same six wall-clock texts, 02:00 to 02:50. Only the order of insertion
  // tells the +02:00 hour from the +01:00 one.
  for (int pass = 0; pass < 2; ++pass) {
    for (int m = 0; m < 60; m += 10) {
      add("SUM04", {1, on, 9, 50, "", "2026-10-25 02:" + std::to_string(m / 10) + "0:00"});
    }
  }
  add("SUM04", {1, on, 5, 50, "", "2026-10-25 03:00:00"});
  const json::value d =
      summary("SUM04,1%7CSUM04,1", kToken, "2026-10-25+00:00:00", "2026-10-25+03:00:00");
  ::setenv("TZ", kept.c_str(), 1);
  ::tzset();
  // The zone is put back before this point because a failing ASSERT_EQ leaves the test at once and
  // would otherwise let the changed zone reach later tests.
  const json::value& s = d.at("Sensors").at(0);
  EXPECT_EQ(d.at("Zone").as_string(), "Europe/Berlin");
  const json::array& ex = s.at("Excursions").as_array();
  ASSERT_EQ(ex.size(), 1u) << s;
  EXPECT_EQ(ex[0].at("Start_at").as_string(), "2026-10-25T02:00:00+02:00");
  EXPECT_EQ(ex[0].at("End_at").as_string(), "2026-10-25T03:00:00+01:00");
  // Two hours elapse although the clock only moves from 02:00 to 03:00. With the 600 seconds in
  // range from 01:50, the total is 7800.
  EXPECT_EQ(ex[0].at("Duration_s").as_int64(), 7200);
  EXPECT_EQ(s.at("T").at("InRange_s").as_int64() + s.at("T").at("Above_s").as_int64(), 7800);
  EXPECT_EQ(s.at("Gap_s").as_int64(), 0);
  EXPECT_EQ(s.at("Zone_changes"), json::parse(R"([{"At": "2026-10-25T02:00:00+01:00",
                                                   "From": "+02:00", "To": "+01:00"}])"));
}

// A silence that runs into the period from before it is a gap from the
// period's start, measured from the reading before: a period without
// readings is one gap throughout when that silence is long enough.
TEST_F(SummaryEndpoint, SilenceFromBeforeThePeriodIsAGap) {
  add(Sensor{.sn = "SUM05", .id = 1, .pid = 7});
  const int64_t on = add(LimitSet{.sn = "SUM05", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
  data_table("SUM05");
  // Six readings a minute apart from 10:00 and again from 14:00, with silence in between. The
  // minute is written after a literal 0, so it must stay a single digit.
  for (const char* h : {"10", "14"}) {
    for (int m = 0; m <= 5; ++m) {
      add("SUM05",
          {1, on, 5, 50, "", std::string("2024-05-01 ") + h + ":0" + std::to_string(m) + ":00"});
    }
  }
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    int64_t gap_s;
    const char* gaps;
  };
  // Builds the expected text of one gap on 1 May at +08:00. Open_start is fixed at true, as each
  // gap expected here begins at the period's start.
  const auto gap = [](const char* from, const char* to, int64_t s, bool open_end) {
    return std::string(R"({"Start": "2024-05-01 )") + from + R"(", "Start_at": "2024-05-01T)" +
           from + R"(+08:00", "End": "2024-05-01 )" + to + R"(", "End_at": "2024-05-01T)" + to +
           R"(+08:00", "Duration_s": )" + std::to_string(s) +
           R"(, "Open_start": true, "Open_end": )" + (open_end ? "true" : "false") + "}";
  };
  // The cases keep only pointers into these strings, so they have to outlive the loop.
  const std::string whole = "[" + gap("11:00:00", "13:00:00", 7200, true) + "]";
  const std::string short_one = "[" + gap("11:00:00", "11:20:00", 1200, true) + "]";
  const std::string unread = "[" + gap("08:00:00", "09:30:00", 5400, true) + "]";
  const std::string leading = "[" + gap("13:00:00", "14:00:00", 3600, false) + "]";
  for (const Case& c : {
           Case{"no readings, silent since 10:05", "11:00:00", "13:00:00", 7200, whole.c_str()},
           Case{"20 min without readings, silent 75 min", "11:00:00", "11:20:00", 1200,
                short_one.c_str()},
           Case{"25 min of silence is none", "10:06:00", "10:30:00", 0, "[]"},
           Case{"no readings before the first", "08:00:00", "09:30:00", 5400, unread.c_str()},
           Case{"a period that opens in a silence", "13:00:00", "14:05:00", 3600, leading.c_str()},
       }) {
    const json::value d = summary("SUM05,1%7CSUM05,1", kToken, std::string("2024-05-01+") + c.start,
                                  std::string("2024-05-01+") + c.end);
    const json::value& s = d.at("Sensors").at(0);
    EXPECT_EQ(s.at("Gaps"), json::parse(c.gaps)) << c.name;
    EXPECT_EQ(s.at("Gap_s").as_int64(), c.gap_s) << c.name;
  }
}

TEST_F(SummaryEndpoint, AnotherCompanyGetsNoSensors) {
  seed();
  // The token is accepted and the request succeeds, as summary() checks; the sensors are simply
  // left out.
  const json::value d = summary("SUM01,1%7CSUM01,2", kOtherToken);
  EXPECT_TRUE(d.at("Sensors").as_array().empty()) << d;
}

TEST_F(SummaryEndpoint, RefusesWhatTheHistoryRefuses) {
  seed();
  struct Refusal {
    const char* name;
    std::string body;
    std::string cookie;
    std::string answer;
  };
  // Posts directly, because summary() expects a successful answer. The HTTP status is 200 for
  // refusals too, so only the exact body tells them apart. The last case has a valid token and
  // fails on its single pair alone.
  for (const Refusal& c : {
           Refusal{"no token", "T_snid=SUM01,1%7CSUM01,2", "", kRefused},
           Refusal{"unknown token", "T_snid=SUM01,1%7CSUM01,2",
                   "00000000-0000-4000-8000-000000000000", kRefused},
           Refusal{"token as a value", "T_snid=SUM01,1%7CSUM01,2&User_tokey=bad-token-x", "",
                   kRefused},
           Refusal{"sensor list too short", "T_snid=SUM01,1", kToken, kOkNull},
       }) {
    const vt::Response r = post("/Data/Device_Sensor_Summary", c.body, c.cookie);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
}

}  // namespace
}  // namespace device_test
