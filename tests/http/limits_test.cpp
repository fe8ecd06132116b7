// Resource limits: open connections and the memory that request bodies may
// hold together. Beyond either, clients get 503 with Retry-After and the
// server goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "support/http_harness.hpp"
#include "web/context.hpp"

namespace velmora::testing {
namespace {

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

TEST_F(LimitsTest, ConnectionsBeyondTheLimitAreTurnedAway) {
  auto s = settings();
  s.max_connections = 2;
  start(s);
  Connection a(port()), b(port());
  const std::string get = "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(a.roundtrip(get).status, 200);
  ASSERT_EQ(b.roundtrip(get).status, 200);
  EXPECT_EQ(server_->open_connections(), 2u);
  {
    Connection c(port());
    expect_unavailable(c.roundtrip(get), "third connection");
  }
  EXPECT_EQ(a.roundtrip(get).status, 200) << "admitted connections are unaffected";
  // Once one goes, the listener admits the next.
  b.send("GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(b.read().closed);
  ASSERT_TRUE(wait_for_connections(1));
  Connection d(port());
  EXPECT_EQ(d.roundtrip(get).status, 200);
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
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  router_.add("/hold", "*", [&](web::Context& ctx) {
    entered.count_down();
    released.wait();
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
  entered.wait();
  expect_unavailable(request("POST", "/echo", headers, body), "second body while one is held");
  release.set_value();
  EXPECT_EQ(holder.read().body, "held\n");
  ASSERT_TRUE(wait_for_connections(0)) << "the held request has ended";
  EXPECT_EQ(request("POST", "/echo", headers, body).body, "k=598\n");
}

}  // namespace
}  // namespace velmora::testing
