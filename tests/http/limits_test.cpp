// Resource limits: open connections, the time a request head may take and the
// memory that request bodies may hold together. Beyond them clients get 408 or
// 503 with Retry-After and the server goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ops/readiness.hpp"
#include "support/http_harness.hpp"
#include "web/context.hpp"

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class LimitsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    router_.add("/echo", "*", [](web::Context& ctx) {
      std::string out;
      for (const auto& [k, v] : ctx.form) out += k + "=" + std::to_string(v.size()) + "\n";
      ctx.write(200, "text/plain; charset=utf-8", out);
    });
  }

  static void expect_unavailable(const Response& r, std::string_view what) {
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable") << what;
    EXPECT_EQ(r.header("Retry-After"), "1") << what;
    EXPECT_EQ(r.header("Server"), "velmora") << what;
    EXPECT_NE(r.body.find("Service Unavailable"), std::string::npos) << what;
    EXPECT_TRUE(r.closed) << what;
  }

  bool wait_for_connections(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (server_->open_connections() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Hostile connections: heads that never come or come too slowly, and the
// connection cap filled with idle or head-less connections. A well-behaved
// client is served beside them throughout.
constexpr milliseconds kHeadTimeout{300};
const std::string kGet = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";

web::ServerSettings hostile_settings(web::ServerSettings s) {
  s.head_timeout = kHeadTimeout;
  s.idle_timeout = std::chrono::seconds(5);
  return s;
}

struct HeadCase {
  const char* name;
  bool kept_alive;                  // a request is answered on the connection first
  milliseconds pause;               // before the pieces are sent
  std::vector<std::string> pieces;  // sent `gap` apart
  milliseconds gap;
  int status;  // 408: the head was late and the connection is closed
};

class HeadTimeout : public LimitsTest, public ::testing::WithParamInterface<HeadCase> {};

TEST_P(HeadTimeout, LateHeadsAreAnsweredAndClosed) {
  const HeadCase& c = GetParam();
  start(hostile_settings(settings()));
  Connection hostile(port());
  if (c.kept_alive) {
    ASSERT_EQ(hostile.roundtrip(kGet).status, 200);
  }
  EXPECT_EQ(get("/echo").status, 200) << "a well-behaved client beside it";
  std::this_thread::sleep_for(c.pause);
  // A fresh connection's time runs from accept, a kept-alive one's from the first byte.
  const auto began = Clock::now();
  for (const std::string& piece : c.pieces) {
    if (!hostile.send(piece)) break;  // the server may have closed already
    std::this_thread::sleep_for(c.gap);
  }
  const Response r = hostile.read();
  EXPECT_EQ(r.status, c.status);
  if (c.status == 408) {
    EXPECT_TRUE(r.closed);
    EXPECT_GE(Clock::now() - began, kHeadTimeout - milliseconds(50));
    EXPECT_TRUE(wait_for_connections(0));
  } else {
    EXPECT_FALSE(r.closed);
  }
}

const std::vector<std::string> kSlowHead = {
    "GET /echo HTTP/1.1\r\n", "Host: t\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "\r\n"};

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadTimeout,
    ::testing::Values(
        HeadCase{"NoHeadAtAll", false, milliseconds(0), {}, milliseconds(0), 408},
        HeadCase{"SlowHead", false, milliseconds(0), kSlowHead, milliseconds(100), 408},
        HeadCase{"HeadInPiecesInTime", false, milliseconds(0), kSlowHead, milliseconds(10), 200},
        // Idle longer than a head may take: the idle limit applies until a first byte.
        HeadCase{"KeptAliveIdleThenHead", true, milliseconds(600), {kGet}, milliseconds(0), 200},
        HeadCase{"KeptAlivePartialHead",
                 true,
                 milliseconds(400),
                 {"GET /echo HTTP/1.1\r\n"},
                 milliseconds(0),
                 408}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LimitsTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  auto s = hostile_settings(settings());
  s.max_connections = 2;
  start(s);
  Connection a(port()), b(port());
  ASSERT_EQ(a.roundtrip(kGet).status, 200);
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(b.roundtrip(kGet).status, 200);
  Connection c(port());
  EXPECT_EQ(c.roundtrip(kGet).status, 200) << "admitted in place of an idle one";
  EXPECT_TRUE(a.peer_closed()) << "the longest idle went";
  EXPECT_EQ(b.roundtrip(kGet).status, 200);
  EXPECT_TRUE(wait_for_connections(2));
  EXPECT_FALSE(server_->saturated());
}

TEST_F(LimitsTest, AtTheCapHeadlessConnectionsTurnNewcomersAwayUntilTheyTimeOut) {
  auto s = hostile_settings(settings());
  s.max_connections = 2;
  start(s);
  ops::Readiness readiness({});
  readiness.set_serving();
  readiness.set_saturated([this] { return server_->saturated(); });
  EXPECT_TRUE(readiness.check().ready);

  Connection a(port()), b(port());
  ASSERT_TRUE(wait_for_connections(2));
  {
    Connection c(port());
    expect_unavailable(c.roundtrip(kGet), "a third connection beside two without a head");
  }
  EXPECT_TRUE(server_->saturated());
  const ops::Readiness::Report report = readiness.check();
  EXPECT_FALSE(report.ready);
  EXPECT_NE(report.json.find("\"saturated\""), std::string::npos) << report.json;

  // The head time-out closes them, and the cap has room again.
  EXPECT_EQ(a.read().status, 408);
  EXPECT_EQ(b.read().status, 408);
  ASSERT_TRUE(wait_for_connections(0));
  Connection d(port());
  EXPECT_EQ(d.roundtrip(kGet).status, 200);
  bool ready = false;
  for (int i = 0; i < 40 && !ready; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    ready = readiness.check().ready;
  }
  EXPECT_TRUE(ready) << "saturation ends a second after the last turn-away";
  readiness.set_saturated({});
}

struct OverBudget {
  const char* name;
  std::string request;
};

std::string post_head(std::string_view type) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(type) + "\r\n";
}

std::string with_length(std::string_view type, const std::string& body) {
  return post_head(type) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(LimitsTest, BodyOverTheMemoryBudgetIsUnavailable) {
  auto s = settings();
  s.body_memory_budget = 1000;
  start(s);
  const std::string big(1500, 'x');
  const OverBudget cases[] = {
      {"announced length", with_length("application/x-www-form-urlencoded", "k=" + big)},
      {"chunked", post_head("application/x-www-form-urlencoded") +
                      "Transfer-Encoding: chunked\r\n\r\n2ee\r\n" + big.substr(0, 750) +
                      "\r\n2ee\r\n" + big.substr(0, 750) + "\r\n0\r\n\r\n"},
      {"multipart field", with_length("multipart/form-data; boundary=b",
                                      "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" +
                                          big + "\r\n--b--\r\n")},
  };
  for (const auto& c : cases) {
    Connection conn(port());
    expect_unavailable(conn.roundtrip(c.request), c.name);
  }
  // A body that fits is read, and every refused request gave its share back.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(wait_for_connections(0));
    EXPECT_EQ(request("POST", "/echo", "Content-Type: application/x-www-form-urlencoded\r\n",
                      "k=" + std::string(900, 'y'))
                  .body,
              "k=900\n");
  }
  EXPECT_TRUE(logged("budget"));
}

TEST_F(LimitsTest, BudgetIsSharedByRequestsInFlightAndReturnedAfter) {
  // Both waits are bounded: a held request that was refused never enters.
  std::promise<void> enter;
  auto entered = enter.get_future();
  std::promise<void> release;
  auto released = release.get_future().share();
  router_.add("/hold", "*", [&](web::Context& ctx) {
    enter.set_value();
    released.wait_for(std::chrono::seconds(10));
    ctx.write(200, "text/plain; charset=utf-8", "held\n");
  });
  auto s = settings();
  s.body_memory_budget = 1000;
  start(s);
  const std::string body = "k=" + std::string(598, 'z');
  const std::string headers = "Content-Type: application/x-www-form-urlencoded\r\n";
  Connection holder(port());
  holder.send("POST /hold HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
              "Content-Length: 600\r\n\r\n" + body);
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the holding request never reached its operation";
  expect_unavailable(request("POST", "/echo", headers, body), "second body while one is held");
  release.set_value();
  EXPECT_EQ(holder.read().body, "held\n");
  ASSERT_TRUE(wait_for_connections(0)) << "the held request has ended";
  EXPECT_EQ(request("POST", "/echo", headers, body).body, "k=598\n");
}

}  // namespace
}  // namespace velmora::testing
