// The server's life: one listen, request observers, answer delays that hold
// no worker and end with their client, draining, and run() ending on
// SIGTERM/SIGINT.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "support/http_harness.hpp"
#include "web/context.hpp"

namespace velmora::testing {
namespace {

using std::chrono::milliseconds;

// A connect that may fail, unlike Connection's.
bool can_connect(uint16_t port) {
  // The kernel completes a loopback connect as soon as the port is listening, before the server
  // accepts it. So true means only that the listener is open, and false that nothing listens
  // there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Binding with sin_port left at 0 lets the kernel pick an unused port, and getsockname then reads
// the choice back. The socket is closed before returning so that a server can bind the port, which
// means nothing reserves it in between.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname takes the buffer size in len and writes the used size back, so it has to be set
  // beforehand.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// An operation that blocks until released, so a test can act while it runs.
class Gate {
 public:
  // Counts down before it blocks, so when wait_entered() returns the operation is already holding
  // a worker. The latch starts at 1 and may not go below zero, so one Gate serves a single
  // request.
  void pass(web::Context& ctx) {
    entered_.count_down();
    released_.wait();
    ctx.write(200, "text/plain; charset=utf-8", "done\n");
  }
  void wait_entered() { entered_.wait(); }
  // May be called once, as a second set_value throws. Called before pass(), it makes the wait
  // there return at once.
  void release() { release_.set_value(); }

 private:
  std::latch entered_{1};
  std::promise<void> release_;
  // Initialised from release_, so it must stay declared after it.
  std::shared_future<void> released_ = release_.get_future().share();
};

class LifecycleTest : public ServerFixture {
 protected:
  // Only the routes are set up here. The tests start the server themselves, because many of them
  // need their own settings or extra routes first.
  void SetUp() override {
    ServerFixture::SetUp();
    router_.add("/quick", "*",
                [](web::Context& ctx) { ctx.write(200, "text/plain; charset=utf-8", "quick\n"); });
    router_.add("/gate", "*", [this](web::Context& ctx) { gate_.pass(ctx); });
  }
  Gate gate_;
};

TEST_F(LifecycleTest, SecondListenIsRefusedAndServingGoesOn) {
  start();
  const uint16_t bound = port();
  // listen() returns an error that tests true on failure, so this expects a refusal. Port 0 would
  // have given a second listener another number, so the unchanged port() shows that the first one
  // was kept.
  EXPECT_TRUE(server_->listen("127.0.0.1", 0));
  EXPECT_EQ(port(), bound);
  EXPECT_EQ(get("/quick").status, 200);
}

TEST_F(LifecycleTest, FailedListenMayBeRetried) {
  web::ServerSettings s = settings();
  // Built directly and not through start(), so that the first listen() call on this server is the
  // one that fails. Names under .invalid are reserved and do not resolve.
  server_ = std::make_unique<web::Server>(s, router_);
  EXPECT_TRUE(server_->listen("no-such-host.invalid", 0));
  ASSERT_FALSE(server_->listen("127.0.0.1", 0));
  EXPECT_EQ(get("/quick").status, 200);
}

TEST_F(LifecycleTest, ObserverSeesEveryAnsweredRequest) {
  struct Seen {
    std::string route, method;
    int status;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  dir_.write("static/s.txt", "s");
  auto s = settings();
  // Runs on the server's side while the test thread reads seen, hence the mutex. Route and method
  // are copied into strings so that the entries stay valid after the call.
  s.observer = [&](const web::RequestRecord& r) {
    EXPECT_GE(r.elapsed.count(), 0);
    std::lock_guard lock(mutex);
    seen.push_back({std::string(r.route), std::string(r.method), r.status});
  };
  start(s);
  // One connection: each answer is observed before the next request is read.
  Connection c(port());
  // The order matters, since the records are compared with expected[] by index. The last request
  // lacks the Host header that HTTP/1.1 requires, which makes it a 400.
  for (const char* raw :
       {"GET /quick HTTP/1.1\r\nHost: t\r\n\r\n", "GET /static/s.txt HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n",
        "POST /quick?_method=PUT HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
        "FOO /quick HTTP/1.1\r\nHost: t\r\n\r\n", "GET /quick HTTP/1.1\r\n\r\n"}) {
    EXPECT_NE(c.roundtrip(raw).status, 0) << raw;
  }
  auto count = [&] {
    std::lock_guard lock(mutex);
    return seen.size();
  };
  // The sixth answer can reach the client before its record is stored, as no later request proves
  // it was observed. Waits at most 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && count() < 6; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 6u);
  // Files are recorded under the route "static", and requests that reach no operation under an
  // empty route. The method is the one on the request line: POST stays POST despite _method=PUT.
  const Seen expected[] = {{"/quick", "GET", 200},  {"static", "GET", 200}, {"", "GET", 404},
                           {"/quick", "POST", 200}, {"", "FOO", 405},       {"", "GET", 400}};
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].route, expected[i].route) << i;
    EXPECT_EQ(seen[i].method, expected[i].method) << i;
    EXPECT_EQ(seen[i].status, expected[i].status) << i;
  }
}

TEST_F(LifecycleTest, AnswerDelayHoldsNoWorker) {
  std::latch decided(1);
  router_.add("/slow_answer", "*", [&](web::Context& ctx) {
    // The operation sets the delay and returns at once; the waiting is left to the server.
    ctx.answer_delay = milliseconds(1500);
    ctx.write(200, "text/plain; charset=utf-8", "late\n");
    decided.count_down();
  });
  auto s = settings();
  // With a single worker, a delay slept on that worker would keep /quick waiting for 1500 ms, and
  // the early-answer check below would then find the late answer already there.
  s.workers = 1;
  start(s);
  Connection delayed(port());
  delayed.send("GET /slow_answer HTTP/1.1\r\nHost: t\r\n\r\n");
  decided.wait();
  // The only worker is free again while the answer waits.
  EXPECT_EQ(get("/quick").body, "quick\n");
  char byte;
  // MSG_DONTWAIT gives -1 when nothing has arrived, while a closed connection would give 0.
  // MSG_PEEK leaves a byte that did arrive in place for the read below.
  EXPECT_EQ(::recv(delayed.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK), -1)
      << "the delayed answer came early";
  EXPECT_EQ(delayed.read().body, "late\n");
}

struct DelayCase {
  const char* name;
  bool client_leaves;  // else it sends its next request during the delay
};

class AnswerDelay : public LifecycleTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(AnswerDelay, EndsWithTheClientAndKeepsItsNextRequest) {
  const DelayCase& c = GetParam();
  // The loop below waits at most 200 x 10 ms = 2 s for the slot, far less than 20 s, so a freed
  // slot can only come from the client leaving. The other case sits the delay out, so it is short.
  const milliseconds delay = c.client_leaves ? milliseconds(20000) : milliseconds(400);
  std::latch decided(1);
  router_.add("/slow_answer", "*", [&](web::Context& ctx) {
    ctx.answer_delay = delay;
    ctx.write(200, "text/plain; charset=utf-8", "late\n");
    decided.count_down();
  });
  start();
  auto delayed = std::make_unique<Connection>(port());
  delayed->send("GET /slow_answer HTTP/1.1\r\nHost: t\r\n\r\n");
  decided.wait();
  if (c.client_leaves) {
    // Destroying the Connection is how the client leaves while its answer is still waiting.
    delayed.reset();
    bool freed = false;
    for (int i = 0; i < 200 && !freed; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      freed = server_->open_connections() == 0;
    }
    EXPECT_TRUE(freed) << "the slot is held for the rest of the delay";
    return;
  }
  // Sent while the first answer is held back, so the server has to keep these bytes and answer
  // them second, on the same connection.
  delayed->send("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(delayed->read().body, "late\n");
  EXPECT_EQ(delayed->read().body, "quick\n") << "the pipelined request was lost";
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, AnswerDelay,
                         ::testing::Values(DelayCase{"ClientLeaves", true},
                                           DelayCase{"ClientSendsItsNextRequest", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, DrainLetsRequestsInFlightFinish) {
  int drains = 0;
  auto s = settings();
  s.on_drain = [&] {
    ++drains;
    EXPECT_TRUE(can_connect(port())) << "the listener closes after on_drain";
  };
  start(s);
  Connection busy(port());
  busy.send("GET /gate HTTP/1.1\r\nHost: t\r\n\r\n");
  gate_.wait_entered();
  // drain() blocks until the connections have ended or the limit passes, so it runs on another
  // thread while this one releases the gate.
  auto drained =
      std::async(std::launch::async, [&] { return server_->drain(milliseconds(10000)); });
  while (can_connect(port())) std::this_thread::sleep_for(milliseconds(5));
  // Released once connects fail, so the answer is written while the server is draining. That is
  // why it carries Connection: close.
  gate_.release();
  auto r = busy.read();
  EXPECT_EQ(r.body, "done\n");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(drained.get());
  EXPECT_TRUE(server_->drain(milliseconds(0))) << "nothing left to wait for";
  EXPECT_EQ(drains, 1) << "on_drain runs once";
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(LifecycleTest, DrainAnswersRequestsOnKeptAliveConnectionsWithClose) {
  start();
  Connection idle(port());
  ASSERT_EQ(idle.roundtrip("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  auto drained =
      std::async(std::launch::async, [&] { return server_->drain(milliseconds(10000)); });
  // Bounded to 400 x 5 ms = 2 s, so a listener that stays open fails the assertion below and does
  // not hang the test.
  for (int i = 0; i < 400 && can_connect(port()); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_FALSE(can_connect(port()));
  // A proxy may be sending a request over it right now: it stays open.
  EXPECT_EQ(server_->open_connections(), 1u);
  // An open connection without a request counts in open_connections() but not here.
  EXPECT_EQ(server_->requests_in_flight(), 0u);
  auto r = idle.roundtrip("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(r.body, "quick\n");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(r.closed);
  // Two seconds is well inside the 10 s limit, so being ready shows that the drain returned
  // because the connection closed and not because time ran out.
  ASSERT_EQ(drained.wait_for(std::chrono::seconds(2)), std::future_status::ready)
      << "the drain ends with the last connection";
  EXPECT_TRUE(drained.get());
}

TEST_F(LifecycleTest, DrainReportsRequestsThatOutlastTheLimit) {
  start();
  Connection busy(port());
  busy.send("GET /gate HTTP/1.1\r\nHost: t\r\n\r\n");
  gate_.wait_entered();
  // A false result cuts nothing by itself: the connection stays open, and the request is still
  // answered after the release below.
  EXPECT_FALSE(server_->drain(milliseconds(100)));
  EXPECT_EQ(server_->open_connections(), 1u);
  gate_.release();
  EXPECT_EQ(busy.read().body, "done\n");
}

TEST(DrainLimit, OperationThatOutlastsItIsLeftAndStopEndsOnTime) {
  // The operation outlives the server object: what it uses is its own.
  struct Shared {
    Gate gate;
    // Counted down after pass() has returned, so the test can wait until the operation has
    // finished with its context.
    std::latch left{1};
  };
  auto shared = std::make_shared<Shared>();
  // Not deleted, because the blocked operation still runs a lambda registered here after the
  // server object is gone.
  static auto* router = new web::Router();
  router->add("/gate", "*", [shared](web::Context& ctx) {
    shared->gate.pass(ctx);
    shared->left.count_down();
  });
  router->add("/quick", "*",
              [](web::Context& ctx) { ctx.write(200, "text/plain; charset=utf-8", "quick\n"); });
  TempDir dir;
  web::ServerSettings s = quiet_settings(dir);
  s.io_threads = 2;
  // One worker is held at the gate; the second one answers /quick on the idle connection.
  s.workers = 2;
  auto server = std::make_unique<web::Server>(s, *router);
  ASSERT_FALSE(server->start());
  Connection busy(server->port());
  busy.send("GET /gate HTTP/1.1\r\nHost: t\r\n\r\n");
  shared->gate.wait_entered();
  Connection idle(server->port());
  ASSERT_EQ(idle.roundtrip("GET /quick HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);

  const milliseconds limit(300);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->drain(limit));
  EXPECT_EQ(server->requests_in_flight(), 1u) << "the idle connection is not counted as cut";
  server->stop();
  // Measured over drain() and stop() together: under 1300 ms although the operation is still
  // blocked, so stop() did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, limit + std::chrono::seconds(1));
  const Response cut = busy.read();
  // Status 0 means that the connection ended without an answer.
  EXPECT_EQ(cut.status, 0);
  EXPECT_TRUE(cut.closed);
  EXPECT_TRUE(idle.peer_closed());
  server.reset();
  // Finishing after the server has gone touches nothing of it that was freed.
  shared->gate.release();
  shared->left.wait();
}

web::ServerSettings run_settings(const TempDir& dir, uint16_t port) {
  web::ServerSettings s;
  // The directory "none" is not created, so the server starts without templates or static files.
  s.views_dir = dir.path() / "none";
  s.static_dir = dir.path() / "none";
  s.work_dir = dir.path();
  s.address = "127.0.0.1";
  s.port = port;
  s.io_threads = 1;
  s.workers = 1;
  return s;
}

TEST(RunSignals, FirstSignalDrainsAndReturnsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    auto s = run_settings(dir, free_port());
    std::promise<void> listening;
    s.on_listening = [&](web::Server&) { listening.set_value(); };
    std::atomic<bool> drained{false};
    s.on_drain = [&] { drained = true; };
    std::atomic<bool> released{false};
    s.on_released = [&] { released = true; };
    ::testing::internal::CaptureStdout();
    // run() blocks until a signal ends it, so it needs a thread of its own.
    auto status = std::async(std::launch::async, [&] { return web::run(s); });
    // The signal must not be sent earlier: before run() handles it, its default action would end
    // the whole test process.
    listening.get_future().wait();
    ::kill(::getpid(), sig);
    // Longer than the 10 s drain limit named in the output, so a drain that used its full time
    // would still count as returned.
    ASSERT_EQ(status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(released);
    EXPECT_NE(out.find("http server draining, up to 10 s"), std::string::npos) << out;
    EXPECT_NE(out.find("http server drained, 0 connections cut"), std::string::npos) << out;
  }
}

TEST(RunSignalsDeathTest, SecondSignalDuringTheDrainEndsAtOnce) {
  // This style runs the test binary afresh for the child process and does not just fork, which
  // matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status tells the endings apart: 1 is the second signal, 10 or more is run() returning
  // (0 + 10 = 10 after a normal drain), and 3 means nothing ended the process in 30 s.
  EXPECT_EXIT(
      {
        TempDir dir;
        auto s = run_settings(dir, free_port());
        std::promise<void> entered;
        web::routes().add("/block", "*", [&](web::Context&) {
          entered.set_value();
          // Does not return, so the drain cannot complete before the second signal arrives.
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        });
        std::promise<uint16_t> listening;
        s.on_listening = [&](web::Server& server) { listening.set_value(server.port()); };
        std::promise<void> draining;
        s.on_drain = [&] { draining.set_value(); };
        std::thread([s] { std::exit(web::run(s) + 10); }).detach();
        Connection c(listening.get_future().get());
        c.send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
        entered.get_future().wait();
        ::kill(::getpid(), SIGTERM);
        draining.get_future().wait();
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace velmora::testing
