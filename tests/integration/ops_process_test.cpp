// The service binary with its operations listener, and its command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/fake_broker.hpp"
#include "support/fault_proxy.hpp"
#include "support/http_harness.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Reads a port back out of the settings text, so a test learns the one the stack's settings chose.
// The key must be present and written with exactly " = " after it, since the search result is used
// unchecked. With "HTTPPort = 8080" at offset 0, the value starts at 8 + 3 = 11 and runs to the
// newline, giving 8080.
int conf_port(const std::string& conf, const std::string& key) {
  const size_t at = conf.find(key + " = ") + key.size() + 3;
  return std::stoi(conf.substr(at, conf.find('\n', at) - at));
}

// Opens a new connection for each call, so one request never depends on the keep-alive state of
// the one before. It therefore needs a port that still accepts connections, which the public port
// no longer does during a drain.
testing::Response get(int port, std::string_view path) {
  testing::Connection c(static_cast<uint16_t>(port));
  return c.roundtrip("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

class OpsProcess : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The command-line test further down is a plain TEST, so
  // it runs without this requirement.
  void SetUp() override { VELMORA_REQUIRE_STACK(); }
};

TEST_F(OpsProcess, ListenerBesideThePublicPort) {
  const int ops_port = testing::unused_port();
  const std::string conf = testing::stack_app_conf(
      testing::stack().mysql_database, "OpsAddress = 127.0.0.1:" + std::to_string(ops_port) + "\n");
  testing::ServiceDir dir(conf);
  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  // The listeners may be used only after this line is out; a request sent earlier could meet a
  // port that is not open yet.
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  const int public_port = conf_port(conf, "HTTPPort");

  EXPECT_EQ(get(ops_port, "/healthz").body, "ok\n");
  const testing::Response ready = get(ops_port, "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  const std::string address =
      testing::stack().mysql_host + ":" + std::to_string(testing::stack().mysql_port);
  EXPECT_NE(ready.body.find("\"mysql_node\":\"" + address + "\""), std::string::npos) << ready.body;

  get(public_port, "/Login");
  get(public_port, "/no/such/path/4711");
  // Read after the two public requests, so whatever they add to the metrics is already in this
  // text.
  const std::string metrics = get(ops_port, "/metrics").body;
  const std::string node = "node=\"" + address + "\"";
  // The closing brace and blank pin the whole label set, state first and then node, while leaving
  // the value open because the pool's counts vary.
  const std::string open = "velmora_mysql_pool_connections{state=\"open\"," + node + "} ";
  const std::string idle = "velmora_mysql_pool_connections{state=\"idle\"," + node + "} ";
  // Only the presence of each series is checked here. The link gauge has its value checked further
  // down, since the broker connection may still be on its way up.
  for (const char* series :
       {"velmora_build_info{version=\"", open.c_str(), idle.c_str(),
        "velmora_mysql_pool_wait_seconds_total ", "velmora_redis_new_connections_total ",
        "velmora_store_errors_total{store=\"mysql\"} ", "velmora_http_open_connections ",
        "velmora_broker_link_up ", "velmora_broker_publications_total{result=\"sent\"} "}) {
    EXPECT_NE(metrics.find(series), std::string::npos) << series << "\n" << metrics;
  }
  // The number in the unknown path is a marker: a path made up by a client must not end up in a
  // label, or each new path would add a series.
  EXPECT_EQ(metrics.find("4711"), std::string::npos);
  EXPECT_EQ(metrics.find(testing::stack().mysql_password), std::string::npos);

  // The broker link is shown once it is up; it never makes the instance unready.
  std::string shown;
  // At most 30 rounds of 100 ms, so about 3 s plus the requests themselves; the loop ends as soon
  // as the state is shown.
  for (int i = 0; i < 30 && shown.find("\"broker\":\"up\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    shown = get(ops_port, "/readyz").body;
  }
  EXPECT_NE(shown.find("\"broker\":\"up\""), std::string::npos) << shown;
  // The newlines on both sides make this match a whole sample line: not a comment line that
  // mentions the name, and not a value such as 10.
  EXPECT_NE(get(ops_port, "/metrics").body.find("\nvelmora_broker_link_up 1\n"), std::string::npos);

  // The public port knows none of these paths.
  for (const char* path : {"/healthz", "/readyz", "/metrics"}) {
    EXPECT_EQ(get(public_port, path).status, 404) << path;
  }
}

// With a list of database nodes the first that answers is used; the start
// line names the list, readiness and the pool metric the node in use.
TEST_F(OpsProcess, DatabaseNodeInUseIsShown) {
  const int ops_port = testing::unused_port();
  std::string conf = testing::stack_app_conf(
      testing::stack().mysql_database,
      "OpsAddress = 127.0.0.1:" + std::to_string(ops_port) + "\nMysqlServer_connectTimeout = 1\n");
  const std::string live =
      testing::stack().mysql_host + ":" + std::to_string(testing::stack().mysql_port);
  // Nothing listens on the first node, so the service has to pass over it and take the second, the
  // stack's real database.
  const std::string nodes = "127.0.0.1:" + std::to_string(testing::unused_port()) + "," + live;
  const size_t at = conf.find(live);
  // The position must be valid before the replacement, because std::string::replace throws when it
  // starts past the end.
  ASSERT_NE(at, std::string::npos);
  conf.replace(at, live.size(), nodes);
  testing::ServiceDir dir(conf);
  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  EXPECT_NE(service.out().find("db `default` on nodes " + nodes + ", using `" + live + "`"),
            std::string::npos)
      << service.out();
  const testing::Response ready = get(ops_port, "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_NE(ready.body.find("\"mysql_node\":\"" + live + "\""), std::string::npos) << ready.body;
  EXPECT_NE(get(ops_port, "/metrics")
                .body.find("velmora_mysql_pool_connections{state=\"open\",node=\"" + live + "\"}"),
            std::string::npos);
}

// True only when the loopback port actively refuses. A timeout, or a socket that could not be
// created, gives another errno and counts as false, so the caller's check cannot pass by accident.
bool connect_refused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is read in the same expression as the connect, before close gets a chance to overwrite
  // it.
  const bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

TEST_F(OpsProcess, DrainFinishesTheRequestInFlight) {
  const int ops_port = testing::unused_port();
  // The limit of 20 s is far above the pauses in this test, so the drain has to end because its
  // connections finished and not because time ran out.
  const std::string conf = testing::stack_app_conf(
      testing::stack().mysql_database,
      "OpsAddress = 127.0.0.1:" + std::to_string(ops_port) + "\nShutdownDrainSeconds = 20\n");
  testing::ServiceDir dir(conf);
  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  const int public_port = conf_port(conf, "HTTPPort");

  // Head and half the body: the request is in flight when the signal comes.
  testing::Connection slow(static_cast<uint16_t>(public_port));
  // The announced length is 7 and "user" supplies 4 bytes. The request stays incomplete until
  // "=me" brings the other 3 after the signal.
  ASSERT_TRUE(
      slow.send("POST /Login HTTP/1.1\r\nHost: x\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\nuser"));
  testing::Connection idle(static_cast<uint16_t>(public_port));
  // A full round trip before the signal proves that the server has accepted this connection. One
  // still waiting to be accepted could be lost when the public port closes.
  EXPECT_EQ(idle.roundtrip("GET /Login HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  // The signal is handled asynchronously, so the checks below wait for the drain to announce
  // itself.
  ASSERT_TRUE(service.wait_for_out("draining", 10s)) << service.out();
  // The operations listener outlives the public one: it still answers during the drain, and its
  // 503 tells a load balancer to send no more traffic here.
  EXPECT_EQ(get(ops_port, "/readyz").status, 503);
  EXPECT_TRUE(connect_refused(public_port));

  // A request over a kept-alive connection after the signal is answered, as
  // its last: a proxy may have sent it before it could know.
  const testing::Response late = idle.roundtrip("GET /Login HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.header("Connection"), "close");
  EXPECT_TRUE(late.closed);

  // By now the other connection is closed. The pause shows that the drain keeps waiting for the
  // half-sent request instead of ending with the last idle connection.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(slow.send("=me"));
  const testing::Response r = slow.read();
  EXPECT_EQ(r.status, 200);

  // Longer than the drain limit of 20 s, so even a drain that ran to its limit would be reported
  // by the checks below and not by this wait.
  const testing::ProcessResult end = service.wait(30s);
  EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
  EXPECT_NE(end.out.find("drained, 0 connections cut"), std::string::npos) << end.out;
}

TEST_F(OpsProcess, DrainCutsAnOperationThatOutlastsTheLimit) {
  // The database goes silent under a sign-in, whose operation then waits
  // longer than the drain may take.
  testing::FaultProxy mysql(testing::stack().mysql_port);
  // The read timeout of 30 s is far longer than the drain limit of 1 s, so the stalled operation
  // cannot fail by itself and let the drain finish early.
  std::string conf = testing::stack_app_conf(
      testing::stack().mysql_database, "ShutdownDrainSeconds = 1\nMysqlServer_ioTimeout = 30\n");
  const std::string key = "MysqlServer_UrlPort = ";
  const size_t at = conf.find(key) + key.size();
  // Swaps the value between the key and the end of its line for the proxy's address, so all
  // database traffic of the service passes through the proxy.
  conf.replace(at, conf.find('\n', at) - at, "127.0.0.1:" + std::to_string(mysql.port()));
  testing::ServiceDir dir(conf);
  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  const int public_port = conf_port(conf, "HTTPPort");

  // Stalled only once the service is running, because start-up itself needs answers from the
  // database.
  mysql.set_mode(testing::FaultProxy::Mode::stall);
  const std::string body = "vorn_username=nobody&vorn_password=x";
  testing::Connection stuck(static_cast<uint16_t>(public_port));
  ASSERT_TRUE(
      stuck.send("POST /Login_verification HTTP/1.1\r\nHost: x\r\nContent-Type: "
                 "application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body));
  // Waits up to 100 times 50 ms, about 5 s, for the operation's name on standard error, which
  // shows that the request has reached the service.
  for (int i = 0; i < 100 && service.err().find("Login_verification") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(service.err().find("Login_verification"), std::string::npos) << service.err();
  std::this_thread::sleep_for(200ms);  // into the database read

  // Taken before the signal is sent, so the measured time covers the whole shutdown.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  const testing::ProcessResult end = service.wait(10s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
  // Leaves 1.5 s of slack over the limit for a slow machine, yet stays far below the 30 s that
  // waiting for the database would take.
  EXPECT_LT(took, 2500ms) << "the drain's limit is 1 s";
  EXPECT_NE(end.out.find("drained, 1 connections cut"), std::string::npos) << end.out;
  // Connections and operations are counted separately: the client's connection is cut while the
  // operation behind it is still waiting, and the process exits with status 0 all the same.
  EXPECT_NE(end.out.find("with 1 operations still running"), std::string::npos) << end.out;
  EXPECT_EQ(stuck.read().status, 0) << "cut without an answer";
}

TEST_F(OpsProcess, BadAddressOrTakenPortStopsStartUp) {
  const int taken = testing::unused_port();
  testing::ServiceDir holder(testing::stack_app_conf(
      testing::stack().mysql_database, "OpsAddress = 127.0.0.1:" + std::to_string(taken) + "\n"));
  testing::ChildProcess first({testing::velmora_binary()}, holder.path());
  // The first service must really hold the port before the second one tries it, or the taken-port
  // case would prove nothing.
  ASSERT_TRUE(first.wait_for_out("http server Running on", 60s)) << first.out();

  struct Case {
    std::string address;
    std::string line;  // the one line on standard error
  };
  // The first address fails on its form, as a host name is not accepted in place of an IP. The
  // second is well formed and fails only when the port is bound, so its message carries the
  // system's error text.
  const Case cases[] = {
      {"localhost:9464", "OpsAddress \"localhost:9464\": not an ip:port address\n"},
      {"127.0.0.1:" + std::to_string(taken), "OpsAddress \"127.0.0.1:" + std::to_string(taken) +
                                                 "\": " + std::strerror(EADDRINUSE) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const testing::ProcessResult r =
        testing::run_velmora(testing::stack_app_conf(testing::stack().mysql_database,
                                                     "OpsAddress = " + c.address + "\n"),
                             30s);
    EXPECT_EQ(r.exit_code, 1);
    // Compared as a whole, so any additional line on standard error fails the test.
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out.find("linux"), std::string::npos);  // before the database step
  }
}

TEST(CheckConfigCommand, ExitStatusAndOutput) {
  testing::TempDir dir;
  // The password is a distinctive text, so a search of the output finds it wherever it might be
  // printed.
  dir.write("good.conf",
            "HTTPPort = 8080\nMysqlServer_UrlPort = 127.0.0.1:3306\nMysqlServer_Database = v\n"
            "MysqlServer_Username = v\nMysqlServer_Password = s3cret-pw\n"
            "Redis_address = 127.0.0.1:6379\nMqttServer_Address = 127.0.0.1:1883\n");
  dir.write("bad.conf", "HTTPPort = abc\n");
  const std::string base = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
  };
  // Status 1 covers a bad value as well as a file that cannot be read, and 64 goes with the usage
  // line for an unknown option. A file with a bad value is still listed on standard output while
  // the complaint goes to standard error. Passing the directory itself gives the EISDIR case.
  const Case cases[] = {
      {{"--check-config", base + "/good.conf"}, 0, "MysqlServer_Password = ***\n", ""},
      {{"--check-config", base + "/bad.conf"}, 1, "HTTPPort = abc\n", "HTTPPort: \"abc\""},
      {{"--check-config", base + "/absent.conf"}, 1, "", std::strerror(ENOENT)},
      {{"--check-config", base}, 1, "", std::strerror(EISDIR)},
      {{"--version"}, 0, ".", ""},
      {{"--serve-please"}, 64, "", "usage: velmora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> argv = {testing::velmora_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ChildProcess p(argv, base);
    const testing::ProcessResult r = p.wait(30s);
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    // Checked for each case, so the password may not show up in any listing, masked or not.
    EXPECT_EQ(r.out.find("s3cret-pw"), std::string::npos);
  }
}

// With MqttServer_Reconnect the link of a running service comes back after
// a broker restart; readiness and the metrics show it meanwhile.
TEST_F(OpsProcess, BrokerLinkReconnectsAndShowsIt) {
  // A broker of the test's own, so that killing it does not disturb the stack's shared one.
  testing::PrivateBroker broker;
  ASSERT_TRUE(broker.start());
  const int ops_port = testing::unused_port();
  std::string conf = testing::stack_app_conf(
      testing::stack().mysql_database,
      "OpsAddress = 127.0.0.1:" + std::to_string(ops_port) + "\nMqttServer_Reconnect = on\n");
  const std::string key = "MqttServer_Address = ";
  const size_t at = conf.find(key) + key.size();
  conf.replace(at, conf.find('\n', at) - at, broker.address());
  testing::ServiceDir dir(conf);
  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  // Polls readiness for up to 10 s, since the link changes state in its own time after the broker
  // goes or returns.
  auto shows = [&](const std::string& state) {
    return testing::eventually(
        [&] {
          return get(ops_port, "/readyz").body.find("\"broker\":\"" + state + "\"") !=
                 std::string::npos;
        },
        10s);
  };
  // The link has to be up once before the kill; otherwise the later connection would be a first
  // one and not a reconnect.
  ASSERT_TRUE(shows("up"));
  broker.kill();
  EXPECT_TRUE(shows("reconnecting"));
  const testing::Response unready = get(ops_port, "/readyz");
  EXPECT_EQ(unready.status, 200) << "the broker never makes the instance unready";
  // Stable while the broker is down: the gauge cannot return to 1 before the broker is started
  // again below.
  EXPECT_NE(get(ops_port, "/metrics").body.find("\nvelmora_broker_link_up 0\n"), std::string::npos);
  ASSERT_TRUE(broker.start());
  EXPECT_TRUE(shows("up")) << service.out();
  const std::string metrics = get(ops_port, "/metrics").body;
  EXPECT_NE(metrics.find("\nvelmora_broker_link_up 1\n"), std::string::npos) << metrics;
  // Exactly 1: the first connection at start-up is not counted, only the one made after the
  // restart.
  EXPECT_NE(metrics.find("\nvelmora_broker_reconnects_total 1\n"), std::string::npos) << metrics;
}

}  // namespace
}  // namespace velmora
