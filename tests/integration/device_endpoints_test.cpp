/*
 * Drives the sensor directory, history, summary and series endpoints through a running HTTP server
 * and compares their JSON answers with seeded rows. A test seeds sensors and per-serial data
 * tables, posts a form as the operator of company 7 or 99, then checks the answer together with
 * what the server wrote to standard error and output, which shows the statements run and the path
 * taken. The history limits are shared by the whole process, so tests that change them rely on the
 * teardown to restore the defaults.
 */
#include <boost/json.hpp>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "console_fixture.hpp"
#include "controllers/DataController.hpp"
#include "models/Account/account.hpp"
#include "models/Account/admin.hpp"
#include "models/Device/history_settings.hpp"
#include "support/http_harness.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace device_test {
namespace {

namespace web = velmora::web;
namespace account = velmora::models::Account;
namespace dev = velmora::models::Device;
using velmora::controllers::DataController;
using vt::Response;

class DataEndpoints : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // A return or skip in the base SetUp does not end this one, so its outcome is tested before
    // the server members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    views_.write("Data/DataList.html", "DATA LIST");
    router_.add("/Data/DataList_html", "*", &DataController::DataList_html);
    router_.add("Data/Device_Sensor_List", "post", &DataController::Device_Sensor_List);
    router_.add("Data/Device_Sensor_Data_More", "post", &DataController::Device_Sensor_Data_More);
    router_.add("Data/Device_Sensor_Summary", "post", &DataController::Device_Sensor_Summary);
    router_.add("Data/Device_Sensor_Series", "post", &DataController::Device_Sensor_Series);
    start_server();
  }

  void TearDown() override {
    // Restored here rather than at the end of a test, so that a failed ASSERT cannot carry a
    // changed limit into the next test.
    dev::set_history_limits({});
    ConsoleTest::TearDown();
  }

  // Standard-error lines other than the sign-in trace.
  static std::vector<std::string> page_lines(const std::string& err) {
    // A final newline yields no empty last entry, while text after the last newline still counts
    // as a line: "2\n0\n" gives {"2", "0"}.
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

  // Returns a copy, since the parsed value is local. Data must be an object; answers whose Data is
  // null are compared as whole text instead.
  static boost::json::object data(const Response& r) {
    boost::json::value v = boost::json::parse(r.body);
    EXPECT_EQ(v.at("Code").as_int64(), 200) << r.body;
    return v.at("Data").as_object();
  }

  // Flattens the page links into one string, such as "(3,1)(4,2)(5,2)", so that their number,
  // order and both values are checked in one comparison.
  static std::string pages(const boost::json::object& d) {
    std::string s;
    for (const auto& p : d.at("Pages").as_array())
      s += "(" + std::to_string(p.at("A").as_int64()) + "," + std::to_string(p.at("V").as_int64()) +
           ")";
    return s;
  }

  // Serials start at DIR100 to keep three digits, so the text DIR10 matches exactly ten of twelve
  // sensors, DIR100 to DIR109. Two companies seeded this way share serials and differ by pid.
  void seed_directory(int n, int64_t pid) {
    for (int i = 0; i < n; ++i)
      add(Sensor{.sn = "DIR" + std::to_string(100 + i), .pid = pid, .sort = i});
  }

  // Sensor 1 of HISTORY01 gets 15 records, one a minute from 10:10 to 10:24. Sensor 2 belongs to
  // the same company but has none, and FOREIGN1 has a record but belongs to company 8, so "no
  // data" and "not yours" can be told apart from real rows.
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
    // An empty cookie sends no Cookie header at all; the other is a well-formed token nobody
    // signed in with. Both must give the same refusal and leave standard error empty, without even
    // the page numbers.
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
    // The page and page_z as received, before they are corrected; a missing field is logged as 0.
    std::vector<std::string> err;
    bool null_list;
    size_t items;
    int64_t page, page_size;
    std::string window;
  };
  // With 12 sensors and the default of 10 a page, there are 2 pages. A page below 1 becomes 1, but
  // page 4 stays 4 and has a null list. A negative page_z returns all 12 sensors, and the page
  // count is then negative too: -2 for -5.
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
    // The filter also narrows the count: 10 of the 12 match DIR10. The two sensors of company 8
    // appear in neither number.
    EXPECT_EQ(d.at("Num").as_int64(), c.body.find("T_sn=DIR10") != std::string::npos ? 10 : 12);
    EXPECT_EQ(d.at("Page").as_int64(), c.page) << c.body;
    EXPECT_EQ(d.at("Page_size").as_int64(), c.page_size) << c.body;
    EXPECT_EQ(pages(d), expected_window) << c.body;
  }
}

TEST_F(DataEndpoints, DirectoryOfACompanyWithoutSensors) {
  // Sensors of company 7 exist, so an empty answer for company 99 comes from the company filter
  // and not from an empty table.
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
  // Fifteen records make two pages of 10, so page 2 holds 5. Beyond the end the list is an empty
  // array, unlike the directory's null; null here means that no requested sensor gave a record, be
  // it empty, unknown or another company's.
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
    // Only the page is logged here, not page_z. The newline is cut off because page_lines returns
    // lines without it.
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

  // This list gets an ok answer whose Data is null, not a page object with a null list, so the
  // body is compared whole.
  const Response shorter = post("/Data/Device_Sensor_Data_More", "T_snid=HIS00001,", kToken);
  EXPECT_EQ(shorter.body, kOkNull);
}

TEST_F(DataEndpoints, ExportSendsTheWholeHistoryWithItsLength) {
  seed_history();
  // With page_z=9999 all 15 records come in one answer, newest first from 10:24 down to 10:10, and
  // the page count is 1.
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

// A long page is written to a file as it is read; the client cannot tell.
TEST_F(DataEndpoints, SpooledPagesAreTheBytesOfPagesInMemory) {
  seed_history();
  struct Case {
    std::string body;
    int64_t page_z;
  };
  const std::string repeated = "T_snid=HISTORY01,1%7CHISTORY01,2%7CHISTORY01,1";
  // The repeated list gives 15 + 0 + 15 = 30 rows. Page 1 of 20 takes 15 from the first mention
  // and 5 from the last; page 2 of 12 takes 3 and 9; page 4 of 12 would start after row 36, beyond
  // the end.
  const Case cases[] = {
      {repeated + "&page=1&page_z=20", 20},  // the second mention reuses the first's rows
      {repeated + "&page=2&page_z=12", 12},  // the end of one mention, the start of another
      {repeated + "&page=4&page_z=12", 12},  // beyond the end: []
      {"T_snid=HISTORY01,2%7CHISTORY01,9&page_z=20", 20},  // nothing: null
      {"T_snid=HISTORY01,1&page_z=100000000", 100000000},
  };
  constexpr const char* kSpooled = "history page of ";
  for (const Case& c : cases) {
    dev::set_history_limits({.spool_above = std::numeric_limits<int64_t>::max()});
    std::string memory_out, spooled_out;
    const Response in_memory =
        post("/Data/Device_Sensor_Data_More", c.body, kToken, "", nullptr, &memory_out);
    // One below the requested size is enough to spool: a page_z of 20 exceeds a limit of 19. The
    // requested size decides, not the rows found, so 15 records asked for with a huge page_z are
    // spooled too.
    dev::set_history_limits({.spool_above = c.page_z - 1});
    const Response spooled =
        post("/Data/Device_Sensor_Data_More", c.body, kToken, "", nullptr, &spooled_out);
    EXPECT_EQ(in_memory.status, 200) << c.body;
    EXPECT_EQ(spooled.status, in_memory.status) << c.body;
    EXPECT_EQ(spooled.body, in_memory.body) << c.body;
    for (const char* h : {"Content-Type", "Content-Length", "Vary"})
      EXPECT_EQ(spooled.header(h), in_memory.header(h)) << c.body << " " << h;
    // The log line proves that the two answers really took different paths; without it, equal
    // bodies would show nothing.
    EXPECT_EQ(memory_out.find(kSpooled), std::string::npos) << c.body;
    EXPECT_NE(spooled_out.find(kSpooled + std::to_string(c.page_z) + " records spooled"),
              std::string::npos)
        << c.body;
  }
}

// Too long a sensor list is refused before any statement: with device_sensor
// gone, every ownership check would print its rejection.
TEST_F(DataEndpoints, TooManySensorsAreRefusedUnread) {
  seed_history();
  sql("DROP TABLE device_sensor");
  // The first pair is in the initial text and the loop adds n - 1 more, each after an encoded "|".
  const auto pairs = [](int n) {
    std::string s = "T_snid=HISTORY01,1";
    for (int i = 1; i < n; ++i) s += "%7CHISTORY01,1";
    return s;
  };
  const std::string refused =
      "{\n  \"Code\": 202,\n  \"Msg\": \"too many sensors: at most 1000\",\n  \"Data\": null\n}";
  for (const char* path : {"/Data/Device_Sensor_Data_More", "/Data/Device_Sensor_Summary",
                           "/Data/Device_Sensor_Series"}) {
    for (const std::string& extra : {std::string(), std::string("&page_z=9999")}) {
      std::string out;
      const Response over = post(path, pairs(1001) + extra, kToken, "", nullptr, &out);
      EXPECT_EQ(over.status, 200) << path;
      EXPECT_EQ(over.body, refused) << path;
      EXPECT_NE(out.find("sensor list refused: more than 1000 pairs"), std::string::npos) << out;
      EXPECT_EQ(out.find("rejected"), std::string::npos) << out;
      EXPECT_EQ(out.find("SELECT"), std::string::npos) << out;

      // At exactly 1000 pairs the request gets past the limit and fails on the dropped table. That
      // rejection line shows that its absence above means no ownership check was tried.
      const Response at_limit = post(path, pairs(1000) + extra, kToken, "", nullptr, &out);
      EXPECT_FALSE(data(at_limit).empty()) << path;
      EXPECT_NE(out.find("sensors of company 7 rejected"), std::string::npos) << out;
    }
  }
}

// Each distinct sensor is read once whatever the request repeats.
TEST_F(DataEndpoints, SummaryOfARepeatedPairIsReadOnce) {
  seed_history();
  std::string out;
  // The middle mention differs only in case. It names the same sensor, yet the answer keeps the
  // spelling of the request.
  const Response r =
      post("/Data/Device_Sensor_Summary", "T_snid=HISTORY01,1%7Chistory01,1%7CHISTORY01,1", kToken,
           "", nullptr, &out);
  const boost::json::object d = data(r);
  const boost::json::array& sensors = d.at("Sensors").as_array();
  ASSERT_EQ(sensors.size(), 3u);
  EXPECT_EQ(sensors[1].at("T_sn").as_string(), "history01");
  EXPECT_EQ(sensors[1].at("Count").as_int64(), 15);
  // Once the spelling is made equal, every other member must match, so the reused result is
  // complete for each mention.
  boost::json::object second = sensors[1].as_object();
  second["T_sn"] = "HISTORY01";
  EXPECT_EQ(sensors[0], second);
  EXPECT_EQ(sensors[2], sensors[0]);
  // The rows statement; the newest readings for the status are one more (LIMIT).
  size_t reads = 0;
  for (size_t at = out.find("SELECT t_sp"); at != std::string::npos;
       at = out.find("SELECT t_sp", at + 1)) {
    // Judged line by line, because LIMIT in a later statement must not hide this one.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    if (line.find(" LIMIT ") == std::string::npos) ++reads;
  }
  EXPECT_EQ(reads, 1u) << out;
  EXPECT_NE(out.find("FROM `z_device_data_HISTORY01`"), std::string::npos) << out;
}

TEST_F(DataEndpoints, DataListPageNeedsNoSignIn) {
  Capture out(1);
  // The request is sent directly, because post() can only send POST.
  vt::Connection c(server_->port());
  const Response r = c.roundtrip(
      "GET /Data/DataList_html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "DATA LIST");
}

}  // namespace
}  // namespace device_test
