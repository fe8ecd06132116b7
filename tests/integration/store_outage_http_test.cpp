/*
 * Sends real HTTP requests to the application's controllers while MySQL or Redis is unreachable
 * behind a FaultProxy, and checks the answer during the outage and after it. The fixture fills the
 * database, points the pool and the two global caches at the proxies, signs an operator in and
 * starts the server. A test then breaks a store, calls send, repairs the store and sends the same
 * request again. Besides the response, send leaves in printed_ what the server wrote to standard
 * output, which the tests search for the name of the failed store. Two further tests break the
 * connection in the middle of a large export.
 */
#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "controllers/AdminController.hpp"
#include "controllers/DataController.hpp"
#include "device_server_fixture.hpp"
#include "models/Account/account.hpp"
#include "models/Account/admin.hpp"
#include "models/schema.hpp"
#include "store/schema.hpp"
#include "support/fault_proxy.hpp"
#include "support/http_harness.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

// Each store is reached through a proxy that can cut or silence the network
// in front of the real server; a request that needs the failing store must
// answer 503, and the same request must be right once the network is back.
namespace device_test {
namespace {

namespace web = velmora::web;
namespace account = velmora::models::Account;
using velmora::controllers::AdminController;
using velmora::controllers::DataController;
using velmora::testing::FaultProxy;
using vt::Response;

// Sent as the User_tokey cookie and stored in the token cache under the same text, so a request
// counts as signed in without a sign-in before it.
constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Compared byte for byte, so the spaces and line breaks of the JSON are part of what is checked.
const std::string kOutage =
    "{\n  \"Code\": 503,\n  \"Msg\": \"service unavailable\",\n  \"Data\": null\n}";

enum class Store { mysql, redis };
// With closed_port nothing accepts the connection, cut breaks it, and stall keeps it open but
// silent, so that only a timeout ends the wait.
enum class Fault { closed_port, cut, stall };
// The kinds of request send() can build. history and export_all share one path and differ in the
// page size.
enum class Request {
  directory,
  history,
  export_all,
  index,
  sign_in,
  summary,
  series,
  watch,
  sign_out
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct Case {
  const char* name;
  Store store;
  Fault fault;
  Request request;
};

// Declared apart from the parameterized class below so that the export tests can use the same
// setup with other parameters or none.
class OutageTest : public DeviceServerTest {
 protected:
  void SetUp() override {
    DeviceServerTest::SetUp();
    // A skip or a fatal failure in the base class only returns from its own SetUp, so without this
    // line the setup would go on with no database.
    if (IsSkipped() || HasFatalFailure()) return;
    // An export is recorded before it is answered.
    ASSERT_TRUE(velmora::store::sync_schema({&velmora::models::schema::Audit()}, "InnoDB",
                                            [](std::string_view) {}));
    sql("CREATE TABLE admin (ID int AUTO_INCREMENT PRIMARY KEY, t_uuid varchar(64), t_pid int, "
        "t_pids varchar(200), t_power int, t_user varchar(50), t_pass varchar(50), t_name "
        "varchar(50), t_phone varchar(50), t_mail varchar(50), t_wx varchar(50), t__state int, "
        "create_time datetime, update_time datetime)");
    // This row serves the sign-in request, which sends op and pw. Its uuid and pid are the same as
    // those put into the cache below.
    sql("INSERT INTO admin (t_uuid, t_pid, t_user, t_pass, t_name, t__state, create_time, "
        "update_time) VALUES ('uuid-7', 7, 'op', 'pw', 'Operator', 1, NOW(), NOW())");
    // The sensor belongs to pid 7, the operator's own, so the operator gets to see it.
    add(Sensor{.sn = "HISTORY01", .id = 1, .pid = 7});
    data_table("HISTORY01");
    // Three rows at 10:10, 10:11 and 10:12; the counts of 3 in the tests come from here.
    for (int i = 0; i < 3; ++i)
      add("HISTORY01", {1, 0, 1.5, 50, "", "2024-05-01 10:1" + std::to_string(i) + ":00"});

    mysql_ = std::make_unique<FaultProxy>(vt::stack().mysql_port);
    redis_ = std::make_unique<FaultProxy>(vt::stack().redis_port);
    // From here on the pool and the caches go through the proxies. Both are still forwarding, so
    // the entries below reach the real Redis.
    open_pool(mysql_->port());
    open_caches(redis_->port());
    account::Admin a;
    a.Id = 7;
    a.T_uuid = "uuid-7";
    a.T_pid = 7;
    a.T_name = "Operator";
    a.T_State = 1;
    // A signed-in request needs two entries: the token leads to the uuid, and the uuid to this
    // record. Both are in Redis, so a Redis outage also hits requests that otherwise read only
    // MySQL.
    ASSERT_FALSE(account::Redis_Admin_Set(a));
    ASSERT_FALSE(account::redisCache_Tokey->put(kToken, "uuid-7", std::chrono::seconds(600)));

    // The placeholder is filled with the operator's name, which gives the "INDEX Operator"
    // expected after the repair.
    views_.write("index.html", "INDEX {{Admin_name}}");
    router_.add("/Index", "*", &AdminController::Index);
    router_.add("/Login_verification", "post", &AdminController::Login_verification);
    // Registered without a leading slash, yet send() asks for /Data/...; the router has to treat
    // both forms as the same path.
    router_.add("Data/Device_Sensor_List", "post", &DataController::Device_Sensor_List);
    router_.add("Data/Device_Sensor_Data_More", "post", &DataController::Device_Sensor_Data_More);
    router_.add("Data/Device_Sensor_Summary", "post", &DataController::Device_Sensor_Summary);
    router_.add("Data/Device_Sensor_Series", "post", &DataController::Device_Sensor_Series);
    router_.add("Data/Device_Watch", "post", &DataController::Device_Watch);
    router_.add("/Logout", "post", &AdminController::Logout);
    start_server();
  }

  // Opens the process-wide pool on the given port. The timeouts of one second keep a stalled store
  // from holding a request for long.
  void open_pool(int port) {
    velmora::store::PoolSettings s = db_->settings();
    s.host_port = "127.0.0.1:" + std::to_string(port);
    s.connect_timeout = std::chrono::seconds(1);
    s.io_timeout = std::chrono::seconds(1);
    // The pool is opened even when the first ping fails, as at a later outage.
    (void)velmora::store::open_pool(s);
  }

  void open_caches(int port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto settings = [&](const std::string& stem) {
      // The names are made unique for this call, so entries put through earlier caches are not
      // found through the new ones.
      velmora::store::CacheSettings c{vt::unique_name(stem), address, "0", ""};
      c.connect_timeout = std::chrono::milliseconds(1000);
      c.command_timeout = std::chrono::milliseconds(1000);
      return c;
    };
    // Catches what opening the caches prints, which for a closed port would otherwise land in the
    // test's output.
    Capture quiet(1);
    account::redisCache_Admin = velmora::store::Cache::open(settings("outa"));
    account::redisCache_Tokey = velmora::store::Cache::open(settings("outt"));
  }

  void break_store(Store store, Fault fault) {
    // The proxy matters for cut and stall. For a closed port the store is opened again on a port
    // with no listener, and the proxy is left as it is.
    FaultProxy& proxy = store == Store::mysql ? *mysql_ : *redis_;
    switch (fault) {
      case Fault::cut:
        proxy.set_mode(FaultProxy::Mode::cut);
        break;
      case Fault::stall:
        proxy.set_mode(FaultProxy::Mode::stall);
        break;
      case Fault::closed_port:
        // A cache that could not be opened stays unavailable, so for Redis
        // the closed port only shows the outage.
        if (store == Store::mysql) open_pool(vt::unused_port());
        if (store == Store::redis) open_caches(vt::unused_port());
        break;
    }
  }

  // Both proxies are set to forward, whichever was broken. After a closed port the pool must also
  // be moved back to the proxy, because it still points at the dead port.
  void repair(Store store, Fault fault) {
    mysql_->set_mode(FaultProxy::Mode::forward);
    redis_->set_mode(FaultProxy::Mode::forward);
    if (fault == Fault::closed_port && store == Store::mysql) open_pool(mysql_->port());
  }

  // Builds the request, sends it over a fresh connection and returns the response. Each call
  // overwrites printed_, so a caller that needs the earlier output must copy it first.
  Response send(Request r, const std::string& extra_headers = "") {
    std::string method = "POST", path, body;
    switch (r) {
      case Request::directory:
        path = "/Data/Device_Sensor_List";
        break;
      case Request::history:
        path = "/Data/Device_Sensor_Data_More";
        // Ten rows a page is an ordinary page of the history; 9999 below is the value that asks
        // for the export of everything.
        body = "T_snid=HISTORY01,1&page_z=10";
        break;
      case Request::export_all:
        path = "/Data/Device_Sensor_Data_More";
        body = "T_snid=HISTORY01,1&page_z=9999";
        break;
      case Request::index:
        method = "GET";
        path = "/Index";
        break;
      case Request::sign_in:
        path = "/Login_verification";
        body = "vorn_username=op&vorn_password=pw";
        break;
      case Request::summary:
        path = "/Data/Device_Sensor_Summary";
        body = "T_snid=HISTORY01,1";
        break;
      case Request::series:
        path = "/Data/Device_Sensor_Series";
        body = "T_snid=HISTORY01,1";
        break;
      case Request::watch:
        path = "/Data/Device_Watch";
        body = "T_sn=HISTORY01";
        break;
      case Request::sign_out:
        path = "/Logout";
        break;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Signing in is the one request sent without the cookie, since it has to work for someone who
    // has none.
    if (r != Request::sign_in) req += std::string("Cookie: User_tokey=") + kToken + "\r\n";
    req += extra_headers;
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
    // Output is captured from just before the request until the answer is there, so printed_ holds
    // this request's lines alone. Standard error is caught too, but not kept.
    Capture out(1);
    Capture err(2);
    vt::Connection c(server_->port());
    Response resp = c.roundtrip(req);
    printed_ = out.text();
    return resp;
  }

  std::unique_ptr<FaultProxy> mysql_, redis_;
  std::string printed_;
};

class StoreOutage : public OutageTest, public ::testing::WithParamInterface<Case> {};

TEST_P(StoreOutage, AnswersServiceUnavailableThenRecovers) {
  const Case& c = GetParam();
  break_store(c.store, c.fault);
  Response down = send(c.request);
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(down.header("retry-after"), "1");
  // An outage must not touch the cookie: a store that cannot be asked does not mean that the
  // session has ended.
  EXPECT_FALSE(down.has("set-cookie"));
  if (c.request == Request::index) {
    // The index is a page for a browser, so its outage answer is HTML; the type is checked, the
    // text is not.
    EXPECT_EQ(down.header("content-type"), "text/html; charset=utf-8");
  } else {
    EXPECT_EQ(down.body, kOutage);
  }
  const std::string store =
      c.store == Store::mysql ? "store unavailable: mysql" : "store unavailable: redis";
  EXPECT_NE(printed_.find(store), std::string::npos) << printed_;

  // Caches opened on a closed port stay unavailable, so there is no recovery to test.
  if (c.store == Store::redis && c.fault == Fault::closed_port) return;
  repair(c.store, c.fault);
  Response up = send(c.request);
  ASSERT_EQ(up.status, 200) << up.body << printed_;
  if (c.request == Request::index) {
    EXPECT_EQ(up.body, "INDEX Operator");
    return;
  }
  boost::json::value v = boost::json::parse(up.body);
  EXPECT_EQ(v.at("Code").as_int64(), 200) << up.body;
  if (c.request == Request::directory) {
    // One sensor was added in SetUp, so the directory lists one.
    EXPECT_EQ(v.at("Data").at("Num").as_int64(), 1);
  } else if (c.request == Request::summary || c.request == Request::series) {
    EXPECT_EQ(v.at("Data").at("Sensors").at(0).at("Count").as_int64(), 3) << up.body;
  } else if (c.request == Request::watch) {
    EXPECT_EQ(v.at("Data").at(0).as_string(), "HISTORY01") << up.body;
  } else if (c.request == Request::sign_out) {
    // Starts as true, so the check below passes only when exists() has really set it to false. The
    // sign-out that met the outage was refused; the repeated one removes the token.
    bool live = true;
    EXPECT_FALSE(account::redisCache_Tokey->exists(kToken, live));
    EXPECT_FALSE(live);
  } else if (c.request != Request::sign_in) {
    EXPECT_EQ(v.at("Data").at("Num").as_int64(), 3);
    EXPECT_EQ(v.at("Data").at("DeviceSensor_data").as_array().size(), 3u);
  }
}

// A selection and not the full product of stores, faults and requests. The index and the sign-out
// are tried with Redis faults only.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreOutage,
    ::testing::Values(
        Case{"mysql_closed_directory", Store::mysql, Fault::closed_port, Request::directory},
        Case{"mysql_cut_directory", Store::mysql, Fault::cut, Request::directory},
        Case{"mysql_stall_directory", Store::mysql, Fault::stall, Request::directory},
        Case{"mysql_cut_history", Store::mysql, Fault::cut, Request::history},
        Case{"mysql_stall_history", Store::mysql, Fault::stall, Request::history},
        Case{"mysql_cut_export", Store::mysql, Fault::cut, Request::export_all},
        Case{"mysql_stall_export", Store::mysql, Fault::stall, Request::export_all},
        Case{"mysql_closed_sign_in", Store::mysql, Fault::closed_port, Request::sign_in},
        Case{"mysql_cut_sign_in", Store::mysql, Fault::cut, Request::sign_in},
        Case{"redis_closed_directory", Store::redis, Fault::closed_port, Request::directory},
        Case{"redis_cut_directory", Store::redis, Fault::cut, Request::directory},
        Case{"redis_stall_history", Store::redis, Fault::stall, Request::history},
        Case{"redis_cut_export", Store::redis, Fault::cut, Request::export_all},
        Case{"redis_cut_index", Store::redis, Fault::cut, Request::index},
        Case{"redis_stall_index", Store::redis, Fault::stall, Request::index},
        Case{"redis_cut_sign_in", Store::redis, Fault::cut, Request::sign_in},
        Case{"redis_stall_sign_in", Store::redis, Fault::stall, Request::sign_in},
        Case{"mysql_cut_summary", Store::mysql, Fault::cut, Request::summary},
        Case{"redis_cut_summary", Store::redis, Fault::cut, Request::summary},
        Case{"mysql_cut_series", Store::mysql, Fault::cut, Request::series},
        Case{"mysql_stall_series", Store::mysql, Fault::stall, Request::series},
        Case{"redis_cut_series", Store::redis, Fault::cut, Request::series},
        Case{"mysql_stall_watch", Store::mysql, Fault::stall, Request::watch},
        Case{"redis_cut_sign_out", Store::redis, Fault::cut, Request::sign_out}),
    [](const auto& info) { return std::string(info.param.name); });

// The export's counts are read before its rows are spooled, so a connection
// that breaks inside the rows must still replace the whole answer, in
// either coding.
class ExportCutMidStream : public OutageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ExportCutMidStream, AnswersServiceUnavailableNotPartRows) {
  const bool gzip = GetParam();
  // Enough rows to go far beyond the cut: 262144 bytes spread over 50000 rows is little more than
  // 5 bytes a row.
  constexpr int kRows = 50000;
  // seq_1_to_50000 is a table that MariaDB's sequence engine generates, so one statement makes all
  // rows. They run one second apart up to 13:53:20 on 1 April, before the three rows in May.
  sql("INSERT INTO `z_device_data_HISTORY01` (t_id, t_sp, t_t, t_rh, t_site, t_time) SELECT 1, "
      "0, seq / 10, 50, 'shelf', '2024-04-01' + INTERVAL seq SECOND FROM seq_1_to_" +
      std::to_string(kRows));
  const std::string accept = gzip ? "Accept-Encoding: gzip\r\n" : "";
  // Far beyond the statements before the rows, well short of the rows.
  mysql_->cut_after(256 * 1024);
  Response down = send(Request::export_all, accept);
  EXPECT_EQ(down.status, 503) << down.body.size() << " bytes";
  EXPECT_EQ(down.header("retry-after"), "1");
  // Even when gzip was asked for, the outage answer goes out plain; a header left over from the
  // abandoned export would make it unreadable.
  EXPECT_FALSE(down.has("content-encoding"));
  // A wrong answer here is megabytes long: show its start only.
  EXPECT_TRUE(down.body == kOutage) << down.body.substr(0, 200);
  EXPECT_NE(printed_.find("store unavailable: mysql"), std::string::npos) << printed_;

  mysql_->set_mode(FaultProxy::Mode::forward);
  Response up = send(Request::export_all, accept);
  ASSERT_EQ(up.status, 200) << up.body.substr(0, 200);
  if (gzip) {
    EXPECT_EQ(up.header("content-encoding"), "gzip");
    // The compressed body is not unpacked; the rows are counted in the identity case.
    return;
  }
  boost::json::value v = boost::json::parse(up.body);
  // 50000 new rows and the three from SetUp make 50003. The count and the rows come from separate
  // parts of the answer and must agree.
  EXPECT_EQ(v.at("Data").at("Num").as_int64(), kRows + 3);
  EXPECT_EQ(v.at("Data").at("DeviceSensor_data").as_array().size(), size_t{kRows + 3});
}

INSTANTIATE_TEST_SUITE_P(Codings, ExportCutMidStream, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gzip" : "identity"; });

// Two database nodes, the first reached through the proxy: the node lost
// inside an export answers 503, the next request is served by the other.
TEST_F(OutageTest, NodeLostMidStatementThenTheNextNodeServes) {
  constexpr int kRows = 50000;
  sql("INSERT INTO `z_device_data_HISTORY01` (t_id, t_sp, t_t, t_rh, t_site, t_time) SELECT 1, "
      "0, seq / 10, 50, 'shelf', '2024-04-01' + INTERVAL seq SECOND FROM seq_1_to_" +
      std::to_string(kRows));
  velmora::store::PoolSettings s = db_->settings();
  const std::string second = "127.0.0.1:" + std::to_string(vt::stack().mysql_port);
  // Both addresses lead to the same server, the second without the proxy. The data is therefore
  // equal on both nodes, and cutting the proxy takes away just the first.
  s.host_port = "127.0.0.1:" + std::to_string(mysql_->port()) + "," + second;
  s.connect_timeout = std::chrono::seconds(1);
  {
    // Limited to this block, so standard output is free again when send() starts its own capture.
    Capture quiet(1);
    ASSERT_FALSE(velmora::store::open_pool(s));
  }
  // Makes sure that the proxied node is in use, since the cut would otherwise hit nothing.
  EXPECT_EQ(velmora::store::pool_stats().node, "127.0.0.1:" + std::to_string(mysql_->port()));

  mysql_->cut_after(256 * 1024);
  Response down = send(Request::export_all);
  EXPECT_EQ(down.status, 503) << down.body.substr(0, 200);
  EXPECT_EQ(down.header("retry-after"), "1");
  // The move may be made inside the failing export (its count runs on a
  // connection of its own) or by the next request: either prints it.
  const std::string printed_down = printed_;

  // The proxy is not set back to forwarding here, so a full answer has to come from the second
  // node.
  Response up = send(Request::export_all);
  ASSERT_EQ(up.status, 200) << up.body.substr(0, 200);
  boost::json::value v = boost::json::parse(up.body);
  EXPECT_EQ(v.at("Data").at("DeviceSensor_data").as_array().size(), size_t{kRows + 3});
  EXPECT_EQ(velmora::store::pool_stats().node, second);
  // The two outputs are joined because either request may have printed the move.
  EXPECT_NE((printed_down + printed_).find("using `" + second + "`"), std::string::npos)
      << printed_down << printed_;
}

}  // namespace
}  // namespace device_test
