// The caches behind Sentinels: a master, a replica and three Sentinels of the
// test's own (tools/cluster/redis.sh), and the service binary on them.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "error/kind.hpp"
#include "store/cache.hpp"
#include "store/cache_settings.hpp"
#include "store/error.hpp"
#include "store/redis_master.hpp"
#include "support/http_harness.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace redis = store::redis;

class SentinelCluster {
 public:
  /// With a `password`, the servers and the Sentinels ask for it.
  explicit SentinelCluster(std::string password = "") : password_(std::move(password)) {
    char tmpl[] = "/tmp/velmora-sentinel-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string start = "VELMORA_REDIS_PASSWORD=" + password_ +
                              " tools/cluster/redis.sh start " + dir_ + " >/dev/null";
    if (std::system(start.c_str()) != 0) return;
    std::ifstream env(dir_ + "/redis.env");
    std::map<std::string, std::string> v;
    for (std::string line; std::getline(env, line);) {
      const size_t eq = line.find('=');
      std::string value = line.substr(eq + 1);
      if (!value.empty() && value.front() == '"') value = value.substr(1, value.size() - 2);
      v[line.substr(0, eq)] = value;
    }
    name = v["VELMORA_REDIS_MASTER_NAME"];
    sentinels = v["VELMORA_REDIS_SENTINELS"];
    std::istringstream s(v["VELMORA_REDIS_SENTINEL_PORTS"]), n(v["VELMORA_REDIS_NODE_PORTS"]);
    for (int p; s >> p;) sentinel_ports.push_back(p);
    for (int p; n >> p;) node_ports.push_back(p);
  }
  ~SentinelCluster() {
    const std::string stop = "tools/cluster/redis.sh stop " + dir_ + " >/dev/null";
    if (std::system(stop.c_str()) != 0) ADD_FAILURE() << "stopping the Redis cluster failed";
    // The servers' logs stay for a failed test.
    if (::testing::Test::HasFailure()) {
      std::cerr << "redis cluster logs in " << dir_ << "\n";
    } else {
      std::filesystem::remove_all(dir_);
    }
  }

  bool up() const { return sentinel_ports.size() == 3 && node_ports.size() == 2; }

  redis::SentinelSettings settings() const {
    redis::SentinelSettings s;
    for (int p : sentinel_ports) s.sentinels.push_back({"127.0.0.1", static_cast<uint16_t>(p)});
    s.master_name = name;
    s.password = password_;
    return s;
  }

  /// One command to the server or Sentinel on `port`, signed in.
  testing::RespValue command(int port, const std::vector<std::string>& args) const {
    testing::RedisConnection c(port);
    if (!password_.empty()) c.command({"AUTH", password_});
    return c.command(args);
  }

  /// The master's port as the first Sentinel names it; 0 when it names none.
  int master_port() {
    const testing::RespValue r =
        command(sentinel_ports[0], {"SENTINEL", "get-master-addr-by-name", name});
    return r.elements.size() == 2 ? std::stoi(r.elements[1].text) : 0;
  }

  /// Every Sentinel forgets the master and watches the server on `port` under
  /// the same name, as if it were the master.
  void point_sentinels_at(int port) {
    for (int p : sentinel_ports) {
      command(p, {"SENTINEL", "REMOVE", name});
      const testing::RespValue r =
          command(p, {"SENTINEL", "MONITOR", name, "127.0.0.1", std::to_string(port), "2"});
      ASSERT_EQ(r.text, "OK") << p;
    }
  }

  /// Waits until the server on `port` holds `key`: replication is
  /// asynchronous, and a failover loses what the replica has not copied.
  bool holds(int port, const std::string& key) const {
    for (int i = 0; i < 100; ++i) {
      if (command(port, {"EXISTS", key}).integer == 1) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  pid_t node_pid(int port) const {
    for (size_t i = 0; i < node_ports.size(); ++i) {
      if (node_ports[i] != port) continue;
      std::ifstream f(dir_ + "/node" + std::to_string(i + 1) + ".pid");
      pid_t pid = 0;
      f >> pid;
      return pid;
    }
    return 0;
  }

  std::string name, sentinels;
  std::vector<int> sentinel_ports, node_ports;

 private:
  std::string password_;
  std::string dir_;
};

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A cache of the test's own on the master `master` names.
std::shared_ptr<store::Cache> master_cache(std::shared_ptr<redis::Master> master) {
  store::CacheSettings s;
  s.prefix = "sentinel_test";
  s.db_num = "0";
  s.master = std::move(master);
  return store::Cache::open(s);
}

TEST(SentinelCaches, SwitchFollowedReplicaRefusedDemotedMasterLeft) {
  SentinelCluster cluster;
  ASSERT_TRUE(cluster.up());
  const int first = cluster.node_ports[0], second = cluster.node_ports[1];
  auto master = std::make_shared<redis::Master>(cluster.settings());
  const auto cache = master_cache(master);
  ASSERT_TRUE(cache->available());
  ASSERT_FALSE(cache->put("k", "v", 60s));
  EXPECT_EQ(master->in_use(), loopback(first));
  ASSERT_TRUE(cluster.holds(second, "sentinel_test:k"));

  // A failover with no cache in use: only the announcement can move it.
  for (int i = 0; i < 50 && !master->watching(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(cluster.command(cluster.sentinel_ports[1], {"SENTINEL", "FAILOVER", cluster.name}).text,
            "OK");
  for (int i = 0; i < 100 && master->in_use() != loopback(second); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(master->in_use(), loopback(second));
  std::optional<std::string> value;
  ASSERT_FALSE(cache->get("k", value));
  EXPECT_EQ(value, "v");

  // The Sentinels name the replica, the former master (made one here, as
  // they would a little later): ROLE refuses it, as an outage.
  cluster.command(first, {"REPLICAOF", "127.0.0.1", std::to_string(second)});
  cluster.point_sentinels_at(first);
  {
    store::CacheSettings s;
    s.master = std::make_shared<redis::Master>(cluster.settings(), false);
    uint64_t generation = 0;
    std::error_code ec;
    EXPECT_FALSE(redis::connect_master(store::redis::target_of(s), generation, ec));
    EXPECT_EQ(ec, store::CacheConnectionErrc::not_master);
    EXPECT_TRUE(error::is_outage(ec));
  }

  // Now it becomes the master again and the other its replica, behind the
  // cache's open connection: the write there is refused once, then the
  // Sentinels are asked again and the write goes to the new master.
  cluster.command(first, {"REPLICAOF", "NO", "ONE"});
  cluster.command(second, {"REPLICAOF", "127.0.0.1", std::to_string(first)});
  const std::error_code refused = cache->put("k2", "v2", 60s);
  EXPECT_EQ(refused, store::CacheReplyErrc::readonly);
  EXPECT_TRUE(error::is_outage(refused));
  EXPECT_FALSE(cache->put("k2", "v2", 60s));
  EXPECT_EQ(master->in_use(), loopback(first));
  EXPECT_EQ(cluster.command(first, {"GET", "sentinel_test:k2"}).text, "v2");
}

testing::Response get(int port, const std::string& path, const std::string& token = "") {
  testing::Connection c(static_cast<uint16_t>(port));
  return c.roundtrip("GET " + path + " HTTP/1.1\r\nHost: x\r\n" +
                     (token.empty() ? "" : "Cookie: User_tokey=" + token + "\r\n") + "\r\n");
}

int conf_port(const std::string& conf, const std::string& key) {
  std::smatch m;
  std::regex_search(conf, m, std::regex(key + " = ([0-9]+)"));
  return std::stoi(m[1].str());
}

class SentinelService : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    db_ = std::make_unique<testing::TestDatabase>();
  }

  std::string conf(const std::string& sentinels, const std::string& password = "") {
    ops_port_ = testing::unused_port();
    const std::string text = testing::stack_app_conf(
        db_->name(), "Redis_address =\nRedis_sentinels = " + sentinels +
                         "\nRedis_masterName = velmora\nOpsAddress = " + loopback(ops_port_) +
                         "\nRedis_password = " + password +
                         "\nRedis_sentinelPassword = " + password + "\n");
    http_port_ = conf_port(text, "HTTPPort");
    return text;
  }

  static testing::ProcessResult check_connect(const testing::ServiceDir& dir) {
    testing::ChildProcess p({testing::velmora_binary(), "--check-config", "--connect"}, dir.path());
    return p.wait(30s);
  }

  std::unique_ptr<testing::TestDatabase> db_;
  int ops_port_ = 0;
  int http_port_ = 0;
};

TEST_F(SentinelService, FailoverFollowedAndTokensStillValid) {
  // Passwords on the servers and the Sentinels, as in production.
  SentinelCluster cluster("sentinel-test-pw");
  ASSERT_TRUE(cluster.up());
  const int first = cluster.node_ports[0], second = cluster.node_ports[1];
  testing::ServiceDir dir(conf(cluster.sentinels, "sentinel-test-pw"));
  testing::ChildProcess create(
      {"/bin/sh", "-c", "printf 'pw\\n' | \"$BIN\" --create-operator --company 7 ops"}, dir.path(),
      {{"BIN", testing::velmora_binary()}});
  ASSERT_EQ(create.wait(30s).exit_code, 0) << create.err();
  const testing::ProcessResult check = check_connect(dir);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("redis " + loopback(first) + ": answered in"), std::string::npos)
      << check.out;
  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  EXPECT_NE(service.out().find("redis master \"velmora\": " + loopback(first)), std::string::npos)
      << service.out();
  EXPECT_NE(get(ops_port_, "/readyz").body.find("\"redis_master\":\"" + loopback(first) + "\""),
            std::string::npos);

  const std::string body = "vorn_username=ops&vorn_password=pw";
  testing::Connection c(static_cast<uint16_t>(http_port_));
  const testing::Response signed_in = c.roundtrip(
      "POST /Login_verification HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  std::smatch m;
  const std::string cookie = signed_in.header("set-cookie");
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("User_tokey=([^;]+)"))) << signed_in.body;
  const std::string token = m[1].str();
  ASSERT_EQ(get(http_port_, "/Index", token).status, 200);
  // The token is on the replica before the master goes (a write it had not
  // copied would be lost: then "sign in again").
  ASSERT_TRUE(cluster.holds(second, "redis_Cold_User_Tokey:" + token));

  ASSERT_EQ(::kill(cluster.node_pid(first), SIGKILL), 0);
  // Until the replica is promoted: outages, never "sign in again".
  std::set<int> statuses;
  bool served = false;
  for (int i = 0; i < 300 && !served; ++i) {
    const testing::Response r = get(http_port_, "/Index", token);
    statuses.insert(r.status);
    if (r.status == 503) {
      EXPECT_FALSE(r.header("retry-after").empty());
    }
    served = r.status == 200;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served) << service.out();
  for (int status : statuses) EXPECT_TRUE(status == 200 || status == 503) << status;
  EXPECT_EQ(cluster.master_port(), second);
  EXPECT_NE(service.out().find("redis master \"velmora\": " + loopback(second)), std::string::npos)
      << service.out();
  EXPECT_NE(get(ops_port_, "/readyz").body.find("\"redis_master\":\"" + loopback(second) + "\""),
            std::string::npos);
}

TEST_F(SentinelService, NoSentinelAnsweringIsAnOutage) {
  testing::ServiceDir dir(
      conf(loopback(testing::unused_port()) + ", " + loopback(testing::unused_port())));
  const testing::ProcessResult check = check_connect(dir);
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.err.find("redis (master velmora): no redis sentinel named the master"),
            std::string::npos)
      << check.err;
  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  EXPECT_NE(service.out().find("redis sentinels: no master \"velmora\""), std::string::npos)
      << service.out();
  const testing::Response r = get(http_port_, "/Index", "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(r.status, 503);
  EXPECT_FALSE(r.header("retry-after").empty());
  const testing::Response ready = get(ops_port_, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_NE(ready.body.find("\"redis\""), std::string::npos) << ready.body;
}

}  // namespace
}  // namespace velmora
