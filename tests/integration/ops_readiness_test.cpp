// The operations listener against real servers: the stack's MariaDB through
// the store's pool and a redis-server of the test's own, which the test stops
// and starts again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "metrics/metrics.hpp"
#include "ops/listener.hpp"
#include "ops/readiness.hpp"
#include "ops/service.hpp"
#include "store/cache.hpp"
#include "store/db.hpp"
#include "store/ping.hpp"
#include "support/fault_proxy.hpp"
#include "support/http_harness.hpp"
#include "support/private_redis.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora::ops {
namespace {

using namespace std::chrono_literals;
using metrics::Registry;

// Each call opens a Connection of its own, so no answer depends on a connection an earlier request
// left behind. The path goes into the request line unchanged, query string included.
testing::Response get(uint16_t port, std::string_view path) {
  testing::Connection c(port);
  return c.roundtrip("GET " + std::string(path) + " HTTP/1.1\r\nHost: ops\r\n\r\n");
}

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

// Fixture with a serving Readiness behind a listener on a free port. The order of the members
// matters: they are destroyed in reverse, so the listener goes before the registry and the
// readiness it refers to, and the cache before its Redis.
class OpsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    // open_pool returns a std::error_code, which converts to true on failure; ASSERT_FALSE
    // therefore means that the pool opened.
    ASSERT_FALSE(store::open_pool(testing::pool_settings(testing::stack().mysql_database)));
    // Has to come before the cache, whose address is built from the port this server got.
    redis_ = std::make_unique<testing::PrivateRedis>();
    cache_ = store::Cache::open({"p", address(redis_->port()), "0", ""});
    // Two checks decide readiness. The callback after them always says "down" and fills the
    // "broker" field of the body, which is reported but does not make the process unready.
    readiness_ = std::make_unique<Readiness>(
        std::vector<Readiness::Check>{{"mysql", [] { return store::ping_pool(); }},
                                      {"redis",
                                       [cache = cache_] {
                                         // The lambda holds its own shared_ptr to the cache, so
                                         // the cache lives at least as long as the check.
                                         // ping_caches gets a view of one element, this captured
                                         // pointer.
                                         return store::ping_caches({&cache, 1});
                                       }}},
        [] { return std::optional<std::string_view>("down"); });
    readiness_->set_serving();
    // One counter with the value 1 gives /metrics a known text, which the Endpoints test compares
    // line by line.
    registry_.counter("velmora_test_total", "T.").with({}).add();
    listener_ = std::make_unique<Listener>(*readiness_, [this] { return registry_.render(); });
    // Port 0 lets the system pick a free port; port() gives the real one once listen has
    // succeeded.
    ASSERT_FALSE(listener_->listen({"127.0.0.1", 0}));
  }

  uint16_t port() const { return listener_->port(); }

  std::unique_ptr<testing::PrivateRedis> redis_;
  std::shared_ptr<store::Cache> cache_;
  std::unique_ptr<Readiness> readiness_;
  Registry registry_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(OpsListener, ReadinessFollowsTheCacheLinkDownAndBack) {
  testing::Response r = get(port(), "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;
  // The whole body is compared, so the order of the fields and the closing newline count as well.
  // It shows "ready":true next to "broker":"down": the broker's state is information and not a
  // condition.
  EXPECT_EQ(
      r.body,
      "{\"ready\":true,\"state\":\"serving\",\"down\":[],\"errors\":{},\"broker\":\"down\"}\n");

  redis_->stop();
  const auto asked = std::chrono::steady_clock::now();
  r = get(port(), "/readyz");
  // The limit for a whole answer is 2000 ms; the other 500 ms are slack for a busy machine. A dead
  // Redis must not hold the probe longer than that.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  EXPECT_EQ(r.status, 503);
  // The list names redis alone, so the database check still passed while the cache was gone.
  EXPECT_NE(r.body.find("\"down\":[\"redis\"]"), std::string::npos) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(get(port(), "/healthz").status, 200);  // alive, just not ready

  // The cache's own link connects again on the next use.
  redis_->start();
  // The cache keeps the address it was given in SetUp, so this passes only when the restarted
  // server listens on the same port as before.
  r = get(port(), "/readyz");
  EXPECT_EQ(r.status, 200) << r.body;
}

// Both stores are up here. The empty "down" list shows that the 503 comes from the draining state
// alone and not from a failed check.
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
  // The second case shows that a query string does not change which endpoint answers. A path that
  // is not served gets 404, while a wrong method on a served path gets 405.
  const Case cases[] = {
      {"GET /healthz HTTP/1.1", 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET /healthz?x=1 HTTP/1.1", 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET /metrics HTTP/1.1", 200, "text/plain; version=0.0.4; charset=utf-8",
       "# HELP velmora_test_total T.\n# TYPE velmora_test_total counter\nvelmora_test_total 1\n"},
      {"GET /Login HTTP/1.1", 404, "text/plain; charset=utf-8", "not found\n"},
      {"POST /healthz HTTP/1.1", 405, "text/plain; charset=utf-8", ""},
  };
  // All cases share one connection, so the 404 and the 405 must leave it usable too. If one answer
  // closed it, the cases after it would fail as well.
  testing::Connection keep_alive(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The explicit zero length tells the server that the POST has no body, so the next request on
    // the shared connection starts where the server expects it.
    const testing::Response r =
        keep_alive.roundtrip(c.request + "\r\nHost: ops\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    // Only the start is compared: /metrics may print more after the test counter, and the empty
    // text of the 405 case accepts any body.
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
  // Accepted are numeric hosts with a port from 0 to 65535, an IPv6 host in brackets that are
  // dropped from the result. Refused are a host name, a missing port, 65536 as the first number
  // that does not fit 16 bits, a signed port, IPv6 without brackets and an empty host.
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
    // After a refusal the host and port are not looked at, so the table promises nothing about
    // what the parser leaves in them.
    if (c.ok) {
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    }
  }
}

// A check that does not return until the test lets it.
TEST(ReadinessLimit, AHangingCheckIsDownWithinTheLimitAndRunsOnce) {
  // Both flags are captured by reference in the check, so they are declared before the Readiness
  // and outlive it.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // The hang ends by itself after 1000 naps of 10 ms, about ten seconds. That is well beyond the
  // two rounds below, which take about two seconds each.
  Readiness readiness({{"mysql",
                        [&] {
                          ++runs;
                          // Bounded, so that a broken test cannot hang.
                          for (int i = 0; i < 1000 && !release; ++i)
                            std::this_thread::sleep_for(10ms);
                          return std::error_code();
                        }},
                       {"redis", [] { return std::error_code(); }}});
  readiness.set_serving();
  // The second round asks while the first run still hangs. It has to wait for that run up to the
  // limit again instead of starting another one, or hanging checks would pile up with each probe.
  for (int round = 0; round < 2; ++round) {
    const auto asked = std::chrono::steady_clock::now();
    const Readiness::Report r = readiness.check();
    const auto took = std::chrono::steady_clock::now() - asked;
    // The lower bound shows that the check was really waited for, the upper one that the wait
    // ended at the limit and not with the hanging run.
    EXPECT_GE(took, Readiness::kAnswerLimit);
    EXPECT_LT(took, Readiness::kAnswerLimit + 500ms);
    EXPECT_FALSE(r.ready);
    // No broker callback was passed to this Readiness, so the body has no "broker" field. Redis
    // answered at once and is not listed.
    EXPECT_EQ(r.json,
              "{\"ready\":false,\"state\":\"serving\",\"down\":[\"mysql\"],"
              "\"errors\":{\"mysql\":\"no answer within 2000 ms\"}}");
  }
  EXPECT_EQ(runs, 1);  // the second call waited for the first run
  release = true;
  // The hanging run sees the release at its next wake-up, up to 10 ms later, so the first answer
  // may still be unready. The loop gives it up to 100 tries.
  for (int i = 0; i < 100 && !readiness.check().ready; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(readiness.check().ready);
}

// The process's own readiness: the database through the store's pool, the
// caches it watches through their own links.
class ServiceReadiness : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    proxy_ = std::make_unique<testing::FaultProxy>(testing::stack().mysql_port);
    store::PoolSettings db = testing::pool_settings(testing::stack().mysql_database);
    // The pool connects through the proxy, so a test can break the database link without touching
    // the shared server.
    db.host_port = address(proxy_->port());
    ASSERT_FALSE(store::open_pool(db));
    ASSERT_FALSE(service_.start("127.0.0.1:0"));
    service_.readiness().set_serving();
  }

  // Caches of a Redis that is not running yet.
  std::vector<std::shared_ptr<store::Cache>> open_caches(bool reconnect) {
    std::vector<std::shared_ptr<store::Cache>> caches;
    for (const char* prefix : {"redis_Cold_User_Admin", "redis_Cold_User_Tokey"}) {
      store::CacheSettings settings{prefix, address(redis_port_), "0", ""};
      settings.reconnect_unavailable = reconnect;
      // The caches read the time from now_, so a test moves the clock forward by hand and needs no
      // real waiting for a retry.
      caches.push_back(store::Cache::open(settings, [this] { return now_; }));
    }
    return caches;
  }

  testing::Response readyz() { return get(service_.port(), "/readyz"); }

  std::unique_ptr<testing::FaultProxy> proxy_;
  Service service_;
  // Nothing listens on this port until a test starts a PrivateRedis on it; the caches are given
  // the same port beforehand.
  int redis_port_ = testing::unused_port();
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

constexpr std::string_view kCachesDown =
    R"("down":["redis"],"errors":{"redis":"redis caches unavailable since start"})";

TEST_F(ServiceReadiness, CachesDownAtStartKeepItUnreadyByDefault) {
  const auto caches = open_caches(false);
  service_.watch_caches(caches);
  testing::Response r = readyz();
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(kCachesDown), std::string::npos) << r.body;

  testing::PrivateRedis redis("", redis_port_);
  // Ten seconds is far more than the one second a reconnecting cache waits, so staying unready
  // comes from the setting and not from a retry that is still due.
  now_ += 10s;
  r = readyz();
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(kCachesDown), std::string::npos) << r.body;
  std::optional<std::string> v;
  // The cache itself still refuses commands, which is what the probe reports.
  EXPECT_EQ(caches[0]->get("k", v), store::CacheConnectionErrc::unavailable);
}

TEST_F(ServiceReadiness, ReconnectingCachesMakeItReadyOnceRedisIsUp) {
  const auto caches = open_caches(true);
  service_.watch_caches(caches);
  testing::Response r = readyz();
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(kCachesDown), std::string::npos) << r.body;

  testing::PrivateRedis redis("", redis_port_);
  r = readyz();  // within the second after the failed start: not tried yet
  EXPECT_NE(r.body.find(kCachesDown), std::string::npos) << r.body;
  // Exactly one second after the failed start is already enough for a new attempt; the clock has
  // not moved before this.
  now_ += 1s;
  // The first request after Redis is up is served.
  EXPECT_FALSE(caches[0]->put("tok", "uuid", 60s));
  r = readyz();  // and readiness gives the other cache its attempt
  EXPECT_EQ(r.status, 200) << r.body;
  // Only caches[0] was used directly, so this one can have been connected by the probe alone.
  EXPECT_TRUE(caches[1]->available());
}

TEST_F(ServiceReadiness, DatabaseDownThroughThePoolIsNotReady) {
  // Redis must be up before the caches are opened: without reconnecting they would stay
  // unavailable, and the first answer could not be 200.
  testing::PrivateRedis redis("", redis_port_);
  service_.watch_caches(open_caches(false));
  testing::Response r = readyz();
  EXPECT_EQ(r.status, 200) << r.body;

  proxy_->set_mode(testing::FaultProxy::Mode::cut);
  r = readyz();
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(R"("down":["mysql"])"), std::string::npos) << r.body;

  proxy_->set_mode(testing::FaultProxy::Mode::forward);
  // The pool was not opened again, so it recovers on its own as soon as the proxy lets traffic
  // through.
  EXPECT_EQ(readyz().status, 200);
}

// The binary started before its Redis: readiness follows the caches main
// hands over, and the setting decides whether they ever come back.
TEST(ProcessReadiness, RedisDownAtStart) {
  VELMORA_REQUIRE_STACK();
  struct Case {
    std::string setting;
    bool ready_after_redis_up;
  };
  // An empty value behaves like the default and leaves the caches down. Directory, ports and
  // processes are made anew for each case.
  for (const Case& c : {Case{"", false}, Case{"On", true}}) {
    SCOPED_TRACE("Redis_ReconnectUnavailable = " + c.setting);
    const int ops_port = testing::unused_port();
    const int redis_port = testing::unused_port();
    testing::ServiceDir dir(testing::stack_app_conf(
        testing::stack().mysql_database, "OpsAddress = " + address(ops_port) +
                                             "\nRedis_address = " + address(redis_port) +
                                             "\nRedis_ReconnectUnavailable = " + c.setting + "\n"));
    testing::ChildProcess service({testing::velmora_binary()}, dir.path());
    ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
    // The operations port already answers although Redis is missing, so the process starts without
    // its caches and reports them.
    testing::Response r = get(static_cast<uint16_t>(ops_port), "/readyz");
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find(kCachesDown), std::string::npos) << r.body;

    testing::PrivateRedis redis("", redis_port);
    // A reconnecting cache waits out the second after its last attempt.
    for (int i = 0; i < 30; ++i) {
      // 30 tries with 100 ms between them last about three seconds, longer than the one-second
      // retry wait. With the default setting the loop runs to its end, which shows that the 503
      // stays.
      r = get(static_cast<uint16_t>(ops_port), "/readyz");
      if (r.status == 200) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(r.status, c.ready_after_redis_up ? 200 : 503) << r.body;
    // The line follows the command that succeeded: it may trail the answer.
    if (c.ready_after_redis_up) {
      EXPECT_TRUE(service.wait_for_out("connected to redis", 5s)) << service.out();
    } else {
      EXPECT_EQ(service.out().find("connected to redis"), std::string::npos) << service.out();
    }
  }
}

}  // namespace
}  // namespace velmora::ops
