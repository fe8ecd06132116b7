#include <regex>
#include <string>
#include <vector>

#include "console_fixture.hpp"
#include "controllers/DataController.hpp"
#include "digest/base64.hpp"
#include "digest/sha256.hpp"

namespace device_test {
namespace {

using velmora::controllers::DataController;
using vt::Response;

// Asia/Shanghai (the tests' zone) kept summer time until 1991: on 15
// September the wall clock went from 01:59:59 back to 01:00:00.
class DeviceExport : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    router_.add("Data/Device_Sensor_Export", "post", &DataController::Device_Sensor_Export);
    start_server();
  }

  void seed() {
    add(Sensor{.sn = "EXPORT01", .id = 1, .pid = 7});
    add(Sensor{.sn = "EXPORT01", .id = 2, .pid = 7});
    add(Sensor{.sn = "FOREIGN1", .id = 1, .pid = 8});
    const int64_t cold = add(LimitSet{
        .sn = "EXPORT01", .id = 1, .name = "cold", .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
    data_table("EXPORT01");
    data_table("FOREIGN1");
    // Storage order: the first pass through the repeated hour, then the
    // second; 01:20 is written on the second pass only.
    for (const auto& [time, t] :
         std::vector<std::pair<std::optional<std::string>, double>>{{"1991-09-15 00:50:00", 5},
                                                                    {"1991-09-15 01:10:00", 9},
                                                                    {"1991-09-15 01:40:00", 1},
                                                                    {"1991-09-15 01:10:00", 4.5},
                                                                    {"1991-09-15 01:20:00", -0.25},
                                                                    {"1991-09-15 02:10:00", 6},
                                                                    {std::nullopt, 5}}) {
      add("EXPORT01", {1, cold, t, 50, "=B-2", time});
    }
    add("EXPORT01", {2, 0, 3, 20, "A \"1\", top", "1991-09-15 01:15:00"});
    add("FOREIGN1", {1, 0, 1, 1, "", "1991-09-15 01:15:00"});
  }

  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < body.size()) {
      const size_t end = body.find("\r\n", pos);
      if (end == std::string::npos) {
        out.push_back(body.substr(pos) + " (no CRLF)");
        break;
      }
      out.push_back(body.substr(pos, end - pos));
      pos = end + 2;
    }
    return out;
  }
};

TEST_F(DeviceExport, RowsByInstantWithTheirOffsetsLimitsAndStates) {
  seed();
  const Response r =
      post("/Data/Device_Sensor_Export",
           "T_snid=EXPORT01,1%7CEXPORT01,2%7CFOREIGN1,1&Time_start=1991-09-15%2000:00:00"
           "&Time_end=1991-09-15%2023:59:59",
           kToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; "
            "filename=\"velmora_EXPORT01-1_EXPORT01-2_19910915T000000_19910915T235959.csv\"");
  EXPECT_EQ(r.header("Repr-Digest"),
            "sha-256=:" + velmora::digest::base64(velmora::digest::sha256(r.body)) + ":");
  EXPECT_EQ(r.header("Content-Encoding"), "");

  std::vector<std::string> got = lines(r.body);
  ASSERT_GT(got.size(), 9u) << r.body;
  EXPECT_TRUE(std::regex_match(
      got[8], std::regex("Exported at,\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << got[8];
  got[8] = "Exported at,(now)";
  const std::vector<std::string> want = {
      "\xef\xbb\xbfMeasurement history,velmora",
      "Company,7",
      "Sensor,EXPORT01,1",
      "Sensor,EXPORT01,2",
      "From,1991-09-15 00:00:00",
      "To,1991-09-15 23:59:59",
      "Zone,Asia/Shanghai",
      "Exported by,operator 7,uuid-company-7",
      "Exported at,(now)",
      "",
      "Serial,Sensor,Name,Time (Asia/Shanghai),Temperature (°C),Humidity (%RH),Site,T lower "
      "(°C),T upper (°C),RH lower (%RH),RH upper (%RH),\"Time (ISO 8601, own offset)\",Time "
      "(UTC),T state,RH state",
      "EXPORT01,1,cold,1991-09-15 00:50:00,5,50,'=B-2,2,8,30,80,1991-09-15T00:50:00+09:00,"
      "1991-09-14T15:50:00Z,in,in",
      "EXPORT01,1,cold,1991-09-15 01:10:00,9,50,'=B-2,2,8,30,80,1991-09-15T01:10:00+09:00,"
      "1991-09-14T16:10:00Z,above,in",
      "EXPORT01,2,,1991-09-15 01:15:00,3,20,\"A \"\"1\"\", top\",,,,,1991-09-15T01:15:00+09:00,"
      "1991-09-14T16:15:00Z,unguarded,unguarded",
      "EXPORT01,1,cold,1991-09-15 01:40:00,1,50,'=B-2,2,8,30,80,1991-09-15T01:40:00+09:00,"
      "1991-09-14T16:40:00Z,below,in",
      "EXPORT01,1,cold,1991-09-15 01:10:00,4.5,50,'=B-2,2,8,30,80,1991-09-15T01:10:00+08:00,"
      "1991-09-14T17:10:00Z,in,in",
      // Written after the step back: the second pass, though its text is new.
      "EXPORT01,1,cold,1991-09-15 01:20:00,-0.25,50,'=B-2,2,8,30,80,1991-09-15T01:20:00+08:00,"
      "1991-09-14T17:20:00Z,below,in",
      "EXPORT01,1,cold,1991-09-15 02:10:00,6,50,'=B-2,2,8,30,80,1991-09-15T02:10:00+08:00,"
      "1991-09-14T18:10:00Z,in,in",
  };
  EXPECT_EQ(got, want);

  // Without bounds, a record without a time comes before every instant.
  const Response all = post("/Data/Device_Sensor_Export", "T_snid=EXPORT01,1", kToken);
  got = lines(all.body);
  ASSERT_EQ(got.size(), 17u) << all.body;
  EXPECT_EQ(got[3], "From,the first record");
  EXPECT_EQ(got[10], "EXPORT01,1,cold,0001-01-01 00:00:00,5,50,'=B-2,2,8,30,80,,,in,in");
  EXPECT_EQ(got[11], want[11]);
  EXPECT_EQ(all.header("Content-Disposition"),
            "attachment; filename=\"velmora_EXPORT01-1_all.csv\"");
}

TEST_F(DeviceExport, RefusalsAnswerTheEnvelope) {
  seed();
  struct Case {
    std::string body;
    std::string cookie;
    std::string want;
  };
  const Case cases[] = {
      {"T_snid=EXPORT01,1", "", kRefused},
      {"T_snid=EXPORT01,1&Format=xlsx", kToken,
       "{\n  \"Code\": 202,\n  \"Msg\": \"Format must be csv (the only export format)\",\n  "
       "\"Data\": null\n}"},
      {"T_snid=EXP,1", kToken, kOkNull},
  };
  for (const Case& c : cases) {
    const Response r = post("/Data/Device_Sensor_Export", c.body, c.cookie);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(r.header("Repr-Digest"), "") << c.body;
  }
}

}  // namespace
}  // namespace device_test
