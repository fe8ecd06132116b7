#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "console_fixture.hpp"
#include "controllers/DataController.hpp"
#include "models/Account/account.hpp"
#include "models/Account/admin.hpp"
#include "support/http_harness.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace device_test {
namespace {

namespace web = velmora::web;
namespace account = velmora::models::Account;
using velmora::controllers::DataController;
using vt::Response;

class DataEndpoints : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    views_.write("Data/DataList.html", "DATA LIST");
    router_.add("/Data/DataList_html", "*", &DataController::DataList_html);
    router_.add("Data/Device_Sensor_List", "post", &DataController::Device_Sensor_List);
    router_.add("Data/Device_Sensor_Data_More", "post", &DataController::Device_Sensor_Data_More);
    start_server();
  }

  // Standard-error lines other than the sign-in trace.
  static std::vector<std::string> page_lines(const std::string& err) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < err.size()) {
      size_t nl = err.find('\n', pos);
      if (nl == std::string::npos) nl = err.size();
      std::string line = err.substr(pos, nl - pos);
      if (line.find("登录 Admin_name 为：") == std::string::npos) out.push_back(line);
      pos = nl + 1;
    }
    return out;
  }

  static boost::json::object data(const Response& r) {
    boost::json::value v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("Code").as_int64(), 200) << r.body;
    return v.at("Data").as_object();
  }

  static std::string pages(const boost::json::object& d) {
    std::string s;
    for (const auto& p : d.at("Pages").as_array())
      s += "(" + std::to_string(p.at("A").as_int64()) + "," + std::to_string(p.at("V").as_int64()) +
           ")";
    return s;
  }

  void seed_directory(int n, int64_t pid) {
    for (int i = 0; i < n; ++i)
      add(Sensor{.sn = "DIR" + std::to_string(100 + i), .pid = pid, .sort = i});
  }

  void seed_history() {
    add(Sensor{.sn = "HISTORY01", .id = 1, .pid = 7});
    add(Sensor{.sn = "HISTORY01", .id = 2, .pid = 7});
    add(Sensor{.sn = "FOREIGN1", .id = 1, .pid = 8});
    data_table("HISTORY01");
    data_table("FOREIGN1");
    for (int i = 0; i < 15; ++i)
      add("HISTORY01", {1, 0, 1.5, 50, "", "2024-05-01 10:" + std::to_string(10 + i) + ":00"});
    add("FOREIGN1", {1, 0, 1, 1, "", "2024-05-01 00:00:00"});
  }
};

TEST_F(DataEndpoints, WithoutAValidTokenNothingIsQueriedOrLogged) {
  seed_directory(3, 7);
  for (const char* path : {"/Data/Device_Sensor_List", "/Data/Device_Sensor_Data_More"}) {
    for (const std::string cookie : {"", "00000000-0000-4000-8000-000000000000"}) {
      std::string err;
      const Response r = post(path, "page=2&page_z=5&T_snid=DIR100,1%7CDIR101,1", cookie, "", &err);
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.body, kRefused) << path;
      EXPECT_EQ(err, "") << path;
    }
  }
}

TEST_F(DataEndpoints, DirectoryPagesOfTheSignedInCompany) {
  seed_directory(12, 7);
  seed_directory(2, 8);
  struct Case {
    std::string body;
    std::vector<std::string> err;
    bool null_list;
    size_t items;
    int64_t page, page_size;
    std::string window;
  };
  const Case cases[] = {
      {"", {"0", "0"}, false, 10, 1, 2, "(3,1)(4,2)(5,2)"},
      {"page=-3&page_z=-5", {"-3", "-5"}, false, 12, 1, -2, "(3,1)"},
      {"page=4", {"4", "0"}, true, 0, 4, 2, "(1,3)(2,1)(2,2)(2,3)(3,4)"},
      {"page=2&page_z=5&T_sn=DIR10", {"2", "5"}, false, 5, 2, 2, "(1,1)(2,1)(3,2)"},
  };
  for (const Case& c : cases) {
    std::string err;
    const Response r = post("/Data/Device_Sensor_List", c.body, kToken, "", &err);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(page_lines(err), c.err) << c.body;
    const boost::json::object d = data(r);
    const std::string expected_window = c.window;
    if (c.null_list) {
      EXPECT_TRUE(d.at("DeviceSensor_lite").is_null()) << c.body;
    } else {
      EXPECT_EQ(d.at("DeviceSensor_lite").as_array().size(), c.items) << c.body;
    }
    EXPECT_EQ(d.at("Num").as_int64(), c.body.find("T_sn=DIR10") != std::string::npos ? 10 : 12);
    EXPECT_EQ(d.at("Page").as_int64(), c.page) << c.body;
    EXPECT_EQ(d.at("Page_size").as_int64(), c.page_size) << c.body;
    EXPECT_EQ(pages(d), expected_window) << c.body;
  }
}

TEST_F(DataEndpoints, DirectoryOfACompanyWithoutSensors) {
  seed_directory(3, 7);
  const Response r = post("/Data/Device_Sensor_List", "", kOtherToken);
  const boost::json::object d = data(r);
  EXPECT_TRUE(d.at("DeviceSensor_lite").is_null());
  EXPECT_EQ(d.at("Num").as_int64(), 0);
  EXPECT_EQ(d.at("Page_size").as_int64(), 0);
  EXPECT_EQ(pages(d), "(3,1)");
}

TEST_F(DataEndpoints, HistoryPagesAndTheShortSensorList) {
  seed_history();
  struct Case {
    std::string body;
    std::string err;
    bool null_list;
    size_t items;
    int64_t num, page, page_size;
  };
  const Case cases[] = {
      {"page=2&page_z=0&T_snid=HISTORY01,1%7CHISTORY01,2", "2\n", false, 5, 15, 2, 2},
      {"page=-1&page_z=-3&T_snid=HISTORY01,1", "-1\n", false, 10, 15, 1, 2},
      {"page=5&T_snid=HISTORY01,1", "5\n", false, 0, 15, 5, 2},
      {"T_snid=HISTORY01,2%7CHISTORY01,9", "0\n", true, 0, 0, 1, 0},
      {"T_snid=FOREIGN1,1%7CHISTORY01,2", "0\n", true, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    std::string err;
    const Response r = post("/Data/Device_Sensor_Data_More", c.body, kToken, "", &err);
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(page_lines(err), std::vector<std::string>{c.err.substr(0, c.err.size() - 1)});
    const boost::json::object d = data(r);
    if (c.null_list) {
      EXPECT_TRUE(d.at("DeviceSensor_data").is_null()) << c.body;
    } else {
      EXPECT_EQ(d.at("DeviceSensor_data").as_array().size(), c.items) << c.body;
    }
    EXPECT_EQ(d.at("Num").as_int64(), c.num) << c.body;
    EXPECT_EQ(d.at("Page").as_int64(), c.page) << c.body;
    EXPECT_EQ(d.at("Page_size").as_int64(), c.page_size) << c.body;
  }

  const Response shorter = post("/Data/Device_Sensor_Data_More", "T_snid=HIS00001,", kToken);
  EXPECT_EQ(shorter.body, kOkNull);
}

TEST_F(DataEndpoints, ExportSendsTheWholeHistoryWithItsLength) {
  seed_history();
  const Response r =
      post("/Data/Device_Sensor_Data_More", "page_z=9999&T_snid=HISTORY01,1%7CHISTORY01,2", kToken);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const boost::json::object d = data(r);
  const boost::json::array& list = d.at("DeviceSensor_data").as_array();
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list.front().at("T_time").as_string(), "2024-05-01 10:24:00");
  EXPECT_EQ(list.back().at("T_time").as_string(), "2024-05-01 10:10:00");
  EXPECT_EQ(d.at("Num").as_int64(), 15);
  EXPECT_EQ(d.at("Page_size").as_int64(), 1);
  // The indented layout is the same as for any other answer.
  EXPECT_NE(
      r.body.find("\n  \"Data\": {\n    \"DeviceSensor_data\": [\n      {\n        \"T_id\": 1,"),
      std::string::npos);

  const Response none =
      post("/Data/Device_Sensor_Data_More", "page_z=9999&T_snid=HISTORY01,2", kToken);
  EXPECT_TRUE(data(none).at("DeviceSensor_data").is_null());
}

TEST_F(DataEndpoints, DataListPageNeedsNoSignIn) {
  Capture out(1);
  vt::Connection c(server_->port());
  const Response r = c.roundtrip(
      "GET /Data/DataList_html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "DATA LIST");
}

}  // namespace
}  // namespace device_test
