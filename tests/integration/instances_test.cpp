// Several service processes on one machine, sharing the stack's servers as a
// deployment behind a load balancer does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "account_fixture.hpp"
#include "support/http_harness.hpp"
#include "support/process.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// One service process with its own two ports and directory. Members are destroyed in reverse
// order, so the process object goes before the directory it was started with.
struct Instance {
  int port = testing::unused_port();
  int ops_port = testing::unused_port();
  std::unique_ptr<testing::ServiceDir> dir;
  std::unique_ptr<testing::ChildProcess> process;
};

testing::Response ask(int port, const std::string& request) {
  testing::Connection c(static_cast<uint16_t>(port));
  return c.roundtrip(request);
}

class Instances : public account_test::AccountStack {
 protected:
  // Starts a service on the fixture's database and Redis database.
  void start(Instance& in, const std::string& client_id) {
    // Every instance gets the same database and Redis number, which is how they share state; the
    // ports differ. An empty client ID leaves that setting out.
    std::string extra = "Redis_dbNum = " + std::to_string(redis_db()) + "\n";
    extra += "OpsAddress = 127.0.0.1:" + std::to_string(in.ops_port) + "\n";
    if (!client_id.empty()) extra += "MqttServer_ClientID = " + client_id + "\n";
    std::string conf = testing::stack_app_conf(database_name(), extra);
    const std::string key = "HTTPPort = ";
    // Replaces the text between the key and the end of its line, so the configuration must contain
    // the key in exactly this spelling.
    const size_t at = conf.find(key) + key.size();
    conf.replace(at, conf.find('\n', at) - at, std::to_string(in.port));
    in.dir = std::make_unique<testing::ServiceDir>(conf);
    in.process = std::make_unique<testing::ChildProcess>(std::vector{testing::velmora_binary()},
                                                         in.dir->path());
    // Requests may be sent once this line has appeared. On failure the assertion leaves start()
    // alone, not the calling test.
    ASSERT_TRUE(in.process->wait_for_out("http server Running on", 60s)) << in.process->out();
  }

  // The fixture's own database, where its pool points.
  static std::string database_name() {
    std::string name;
    EXPECT_FALSE(store::query("SELECT DATABASE()", {}, {store::Column::text},
                              [&](const store::Row& row) { name = row.text(0); }));
    return name;
  }

  static bool broker_up(const Instance& in) {
    const std::string body = ask(in.ops_port, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n").body;
    // Matches the exact text without spaces; any other answer counts as not up.
    return body.find("\"broker\":\"up\"") != std::string::npos;
  }
};

struct ClientIdCase {
  std::string name;
  std::string first, second;
  bool both_up;
};

class InstancesClientIds : public Instances, public ::testing::WithParamInterface<ClientIdCase> {};

TEST_P(InstancesClientIds, BrokerSessionsLastWhenIdsDiffer) {
  const ClientIdCase& c = GetParam();
  // A fresh stem keeps these IDs apart from other clients on the shared broker.
  const std::string stem = testing::unique_name("velmora_");
  Instance a, b;
  start(a, stem + c.first);
  start(b, stem + c.second);
  // The broker hands a repeated id to the newer session and closes the older.
  bool both = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  // Asks at least once, then every 200 ms, until the expected state is seen or 5 s are over. For
  // distinct IDs that means both are up, for a repeated one that they are not both up.
  do {
    std::this_thread::sleep_for(200ms);
    both = broker_up(a) && broker_up(b);
  } while (both != c.both_up && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(both, c.both_up);
  // b started last, so it must hold its session in either case.
  EXPECT_TRUE(broker_up(b));
}

INSTANTIATE_TEST_SUITE_P(Ids, InstancesClientIds,
                         ::testing::Values(ClientIdCase{"Distinct", "_a", "_b", true},
                                           ClientIdCase{"Repeated", "_a", "_a", false}),
                         [](const auto& info) { return info.param.name; });

// Signs in on a and uses the token on b, which can know it just through the servers they share.
// Asking a afterwards shows that use elsewhere does not end the session.
TEST_F(Instances, TokenFromOneInstanceWorksOnAnother) {
  seed(alice());
  Instance a, b;
  start(a, "");
  start(b, "");
  const std::string body = "vorn_username=alice&vorn_password=pw-alice";
  const testing::Response signed_in =
      ask(a.port,
          "POST /Login_verification HTTP/1.1\r\nHost: x\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  std::smatch m;
  // The match points into signed_in.body, so the response must stay alive until m[1] is copied.
  // Without a match there is no token to send, hence the fatal assertion.
  ASSERT_TRUE(std::regex_search(signed_in.body, m, std::regex("\"Data\": \"([0-9a-f-]{36})\"")))
      << signed_in.body;
  const std::string index =
      "GET /Index HTTP/1.1\r\nHost: x\r\nCookie: User_tokey=" + m[1].str() + "\r\n\r\n";
  EXPECT_EQ(ask(b.port, index).status, 200);
  EXPECT_EQ(ask(a.port, index).status, 200);
  // Without the cookie b redirects, so the 200 above is owed to the token.
  EXPECT_EQ(ask(b.port, "GET /Index HTTP/1.1\r\nHost: x\r\n\r\n").status, 302);
}

}  // namespace
}  // namespace velmora
