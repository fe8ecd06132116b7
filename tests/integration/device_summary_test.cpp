#include <boost/json.hpp>

#include <string>

#include "console_fixture.hpp"
#include "controllers/DataController.hpp"

namespace device_test {
namespace {

namespace json = boost::json;
using velmora::controllers::DataController;

class SummaryEndpoint : public ConsoleTest {
 protected:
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
    add(Sensor{.sn = "FOREIGN1", .id = 1, .pid = 8});
    const int64_t on =
        add(LimitSet{.sn = "SUM01", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
    const int64_t off =
        add(LimitSet{.sn = "SUM01", .id = 1, .tl = 2, .tu = 8, .rhl = 30, .rhu = 80, .state = 0});
    data_table("SUM01");
    data_table("FOREIGN1");
    const auto at = [](const char* hm) { return std::string("2024-05-01 ") + hm; };
    add("SUM01", {1, on, 5, 50, "", at("09:59:00")});
    add("SUM01", {1, on, 5, 50, "", at("10:00:00")});
    add("SUM01", {1, on, 9.5, 50, "", at("10:01:00")});
    add("SUM01", {1, on, 5, 20, "", at("10:02:00")});
    add("SUM01", {1, off, 5, 50, "", at("10:03:00")});
    add("SUM01", {1, on, 4, 50, "", at("10:20:00")});
    add("SUM01", {1, on, 3, 50, "", at("10:21:00")});
    add("SUM01", {1, on, 3, 50, "", at("10:21:01")});
    add("FOREIGN1", {1, 0, 1, 1, "", at("10:00:00")});
  }

  json::value summary(const std::string& snid, const std::string& token = kToken) {
    const vt::Response r = post(
        "/Data/Device_Sensor_Summary",
        "T_snid=" + snid + "&Time_start=2024-05-01+10:00:00&Time_end=2024-05-01+10:21:00", token);
    EXPECT_EQ(r.status, 200);
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("Code").as_int64(), 200) << r.body;
    EXPECT_EQ(v.at("Msg").as_string(), "ok!");
    return v.at("Data");
  }
};

TEST_F(SummaryEndpoint, SummarisesTheAcceptedSensorsInRequestOrder) {
  seed();
  const json::value d = summary("SUM01,2%7CFOREIGN1,1%7CSUM01,1%7Cbad-sn,1%7Cx%7CNOTABLE,1");
  EXPECT_EQ(d.at("Zone").as_string(), "Asia/Shanghai");
  const json::array& sensors = d.at("Sensors").as_array();
  ASSERT_EQ(sensors.size(), 3u) << d;

  const json::value expected = json::parse(R"({
    "T_sn": "SUM01", "T_id": 1, "Count": 6,
    "First": "2024-05-01 10:00:00", "Last": "2024-05-01 10:21:00",
    "T": {"Min": 3, "Max": 9.5, "Mean": 5.25, "MKT": 6.171,
          "InRange_s": 180, "Above_s": 60, "Below_s": 0, "Unguarded_s": 0},
    "RH": {"Min": 20, "Max": 50, "Mean": 45,
           "InRange_s": 180, "Above_s": 0, "Below_s": 60, "Unguarded_s": 0},
    "Gap_s": 1020,
    "Gaps": [{"Start": "2024-05-01 10:03:00", "End": "2024-05-01 10:20:00"}],
    "Excursions": [
      {"Quantity": "T", "Kind": "above", "Start": "2024-05-01 10:01:00",
       "End": "2024-05-01 10:02:00", "Duration_s": 60, "Peak": 9.5, "Limit": 8},
      {"Quantity": "RH", "Kind": "below", "Start": "2024-05-01 10:02:00",
       "End": "2024-05-01 10:03:00", "Duration_s": 60, "Peak": 20, "Limit": 30}],
    "Latest": {"Time": "2024-05-01 10:21:00", "T": 3, "RH": 50,
               "T_state": "in", "RH_state": "in"}})");
  EXPECT_EQ(sensors[1], expected) << sensors[1];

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

TEST_F(SummaryEndpoint, AnotherCompanyGetsNoSensors) {
  seed();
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
