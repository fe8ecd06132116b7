// The operations listener against real servers: the stack's MariaDB and a
// redis-server of the test's own, which the test stops and starts again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "error/kind.hpp"
#include "metrics/metrics.hpp"
#include "ops/listener.hpp"
#include "ops/readiness.hpp"
#include "store/ping.hpp"
#include "support/http_harness.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora::ops {
namespace {

using namespace std::chrono_literals;
using metrics::Registry;

class OwnRedis {
 public:
  OwnRedis() : port_(testing::unused_port()) { start(); }
  void start() {
    process_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--save", "", "--appendonly", "no"},
        "/tmp");
    ASSERT_TRUE(process_->wait_for_out("Ready to accept connections", 10s)) << process_->out();
  }
  void stop() { process_->stop(); }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<testing::ChildProcess> process_;
};

testing::Response get(uint16_t port, std::string_view path) {
  testing::Connection c(port);
  return c.roundtrip("GET " + std::string(path) + " HTTP/1.1\r\nHost: ops\r\n\r\n");
}

class OpsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    redis_ = std::make_unique<OwnRedis>();
    const store::PoolSettings db = testing::pool_settings(testing::stack().mysql_database);
    store::CacheSettings cache;
    cache.address = "127.0.0.1:" + std::to_string(redis_->port());
    readiness_ = std::make_unique<Readiness>(
        std::vector<Readiness::Check>{{"mysql", [db] { return store::ping_database(db); }},
                                      {"redis", [cache] { return store::ping_redis(cache); }}},
        [] { return std::optional<bool>(false); });
    readiness_->set_serving();
    registry_.counter("velmora_test_total", "T.").with({}).add();
    listener_ = std::make_unique<Listener>(*readiness_, [this] { return registry_.render(); });
    ASSERT_FALSE(listener_->listen({"127.0.0.1", 0}));
  }

  uint16_t port() const { return listener_->port(); }

  std::unique_ptr<OwnRedis> redis_;
  std::unique_ptr<Readiness> readiness_;
  Registry registry_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(OpsListener, ReadinessFollowsRedisDownAndBack) {
  testing::Response r = get(port(), "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      "{\"ready\":true,\"state\":\"serving\",\"down\":[],\"errors\":{},\"broker\":\"down\"}\n");

  redis_->stop();
  const auto asked = std::chrono::steady_clock::now();
  r = get(port(), "/readyz");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("\"down\":[\"redis\"]"), std::string::npos) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(get(port(), "/healthz").status, 200);  // alive, just not ready

  redis_->start();
  EXPECT_EQ(get(port(), "/readyz").status, 200);
}

TEST_F(OpsListener, DrainingIsUnreadyAtOnce) {
  readiness_->start_draining();
  const testing::Response r = get(port(), "/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("\"state\":\"draining\",\"down\":[]"), std::string::npos) << r.body;
}

TEST_F(OpsListener, Endpoints) {
  struct Case {
    std::string request;
    int status;
    std::string content_type;
    std::string body_start;
  };
  const Case cases[] = {
      {"GET /healthz HTTP/1.1", 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET /healthz?x=1 HTTP/1.1", 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET /metrics HTTP/1.1", 200, "text/plain; version=0.0.4; charset=utf-8",
       "# HELP velmora_test_total T.\n# TYPE velmora_test_total counter\nvelmora_test_total 1\n"},
      {"GET /Login HTTP/1.1", 404, "text/plain; charset=utf-8", "not found\n"},
      {"POST /healthz HTTP/1.1", 405, "text/plain; charset=utf-8", ""},
  };
  testing::Connection keep_alive(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const testing::Response r =
        keep_alive.roundtrip(c.request + "\r\nHost: ops\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.body.substr(0, c.body_start.size()), c.body_start);
    EXPECT_FALSE(r.closed);
  }
}

TEST(OpsAddress, Parsing) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"[::1]:9464", true, "::1", 9464},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"localhost:9464", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"::1:9464", false, "", 0},
      {":9464", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ListenAddress a;
    const std::error_code ec = parse_listen_address(c.text, a);
    EXPECT_EQ(!ec, c.ok);
    if (c.ok) {
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    }
  }
}

TEST(OpsPing, FailuresAreOutages) {
  store::CacheSettings cache;
  cache.address = "127.0.0.1:" + std::to_string(testing::unused_port());
  const std::error_code redis = store::ping_redis(cache);
  EXPECT_EQ(redis, store::PingErrc::unreachable);
  EXPECT_EQ(redis, error::Kind::outage);

  store::PoolSettings db;
  db.host_port = "127.0.0.1:" + std::to_string(testing::unused_port());
  EXPECT_EQ(store::ping_database(db), error::Kind::outage);
  db.host_port = "nowhere";
  EXPECT_EQ(store::ping_database(db), store::PingErrc::bad_address);
}

// A server that takes the connection and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(OpsPing, SilentServersAreDownWithinTheLimit) {
  SilentServer silent;
  store::CacheSettings cache;
  cache.address = silent.address();
  store::PoolSettings db;
  db.host_port = silent.address();
  for (const auto& [name, ping] :
       std::vector<std::pair<std::string, std::function<std::error_code()>>>{
           {"redis", [&] { return store::ping_redis(cache); }},
           {"mysql", [&] { return store::ping_database(db); }}}) {
    SCOPED_TRACE(name);
    const auto asked = std::chrono::steady_clock::now();
    const std::error_code ec = ping();
    EXPECT_EQ(ec, error::Kind::outage);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
  }
}

TEST(OpsPing, WrongRedisPasswordIsRefused) {
  VELMORA_REQUIRE_STACK();
  store::CacheSettings cache;
  cache.address = "127.0.0.1:" + std::to_string(testing::stack().redis_port);
  EXPECT_FALSE(store::ping_redis(cache));
  cache.password = "not-the-password";  // the stack's server has none: AUTH is an error
  EXPECT_EQ(store::ping_redis(cache), store::PingErrc::refused);
}

}  // namespace
}  // namespace velmora::ops
