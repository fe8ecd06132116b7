// Request bodies from clients that dawdle, stop, announce more than they
// send or send what costs more than it looks: each is cut or refused, and a
// well-behaved client's POST beside them still gets through.
#include <poll.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/http_harness.hpp"
#include "web/context.hpp"

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string form_head(std::string_view extra) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         std::string(extra);
}

// A URL-encoded form of about `bytes`, in fields of 8 KiB.
std::string form_of(size_t bytes) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i) {
    if (i > 0) body += '&';
    body += "f" + std::to_string(i) + "=" + std::string(8192, 'v');
  }
  return body;
}

// A multipart form of about `bytes`: text parts of 8 KiB values.
std::string multipart_of(size_t bytes) {
  std::string body;
  for (int i = 0; body.size() < bytes; ++i) {
    body += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n" +
            std::string(8192, 'v') + "\r\n";
  }
  return body + "--b--\r\n";
}

std::string chunked(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += 65536) {
    const auto piece = body.substr(i, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Sends `request` from a thread of its own while the answer is read here:
// a refused body is not read to its end, and a blocking send must not hold
// the reader up.
Response send_and_read(uint16_t port, const std::string& request) {
  Connection c(port);
  std::thread sender([&] { c.send(request); });
  Response r = c.read();
  ::shutdown(c.fd(), SHUT_RDWR);  // ends a send still blocked
  sender.join();
  return r;
}

class HostileBodyTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Echoes each field's name and the size of its value.
    router_.add("/echo", "*", [](web::Context& ctx) {
      std::string out;
      for (const auto& [k, v] : ctx.form) out += k + "=" + std::to_string(v.size()) + "\n";
      ctx.write(200, "text/plain; charset=utf-8", out);
    });
  }

  // A sign-in-sized form post, which must succeed in little time.
  void expect_well_behaved_post(std::string_view beside) {
    const auto started = Clock::now();
    auto r = request("POST", "/echo", "Content-Type: application/x-www-form-urlencoded\r\n",
                     "username=operator&password=correct-horse-battery&remember=on");
    const auto took = Clock::now() - started;
    EXPECT_EQ(r.status, 200) << beside;
    EXPECT_EQ(r.body, "username=8\npassword=21\nremember=2\n") << beside;
    // Loose: well under the 5 s the hostile clients are given.
    EXPECT_LT(took, std::chrono::seconds(4)) << beside;
  }

  // Until `at_least` connections are open or `done` says so (bounded).
  void wait_for_connections(size_t at_least, const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (server_->open_connections() < at_least && !done() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

struct HostileCase {
  const char* id;  // the test's name
  const char* name;
  int clients;
  uint64_t budget;  // 0: the default
  int status;       // what each hostile client gets
  const char* log;  // a line the server logs for them
  // Whether the well-behaved POST goes beside them: not where they fill the
  // budget, which is then full for everyone until they are refused.
  bool beside;
  std::function<Response(uint16_t port)> act;
};

// Sends the head, then one byte every 100 ms until the server answers.
Response trickle(uint16_t port) {
  Connection c(port);
  c.send(form_head("Content-Length: 1000\r\n\r\n"));
  for (int i = 0; i < 200; ++i) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 0) break;
    if (!c.send("a")) break;
  }
  return c.read();
}

const std::string& long_named_parts() {
  // 16,000-byte names and empty values: once no memory was counted for them.
  static const std::string body = [] {
    const std::string part = "--b\r\nContent-Disposition: form-data; name=\"" +
                             std::string(16000, 'n') + "\"\r\n\r\n\r\n";
    std::string b;
    for (int i = 0; i < 320; ++i) b += part;
    return b + "--b--\r\n";
  }();
  return body;
}

const HostileCase kHostile[] = {
    {"BodylessHeads", "heads announcing 64 MiB and sending nothing", 20, 0, 408,
     "request body too slow", true,
     [](uint16_t port) {
       Connection c(port);
       return c.roundtrip(form_head("Content-Length: 67108864\r\n\r\n"));
     }},
    {"TenBytesASecond", "bodies at 10 bytes a second", 20, 0, 408, "request body too slow", true,
     trickle},
    {"LongNamedParts", "multipart parts with 16,000-byte names", 1, 4 << 20, 503, "budget", false,
     [](uint16_t port) {
       const auto& body = long_named_parts();
       return send_and_read(port,
                            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
                            "boundary=b\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
     }},
    {"EndlessLength", "a length past every limit", 5, 0, 413, "too large", true,
     [](uint16_t port) {
       Connection c(port);
       return c.roundtrip(form_head("Content-Length: 9223372036854775807\r\n\r\n"));
     }},
    {"BeyondTheBudget", "a form announced beyond the whole budget", 5, 1 << 20, 503, "budget", true,
     [](uint16_t port) {
       Connection c(port);
       // No go-ahead for a body that could never fit: the refusal comes first.
       return c.roundtrip(form_head("Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n"));
     }},
};

class HostileBodies : public HostileBodyTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileBodies, AreCutOrRefusedWhileAWellBehavedPostGoesThrough) {
  const HostileCase& c = GetParam();
  auto s = settings();
  if (c.budget != 0) s.body_memory_budget = c.budget;
  start(s);
  std::vector<Response> answers(static_cast<size_t>(c.clients));
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (auto& answer : answers) {
    clients.emplace_back([&, p = port()] {
      answer = c.act(p);
      ++answered;
    });
  }
  // The hostile requests are in, or already refused.
  wait_for_connections(answers.size(), [&] { return answered.load() == c.clients; });
  if (c.beside) expect_well_behaved_post(c.name);
  for (auto& t : clients) t.join();
  for (const auto& r : answers) {
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_NE(r.body.find("<h1>"), std::string::npos) << c.name << ": an error page";
  }
  EXPECT_TRUE(logged(c.log)) << c.name;
  expect_well_behaved_post(std::string(c.name) + ", afterwards");
}

INSTANTIATE_TEST_SUITE_P(Table, HostileBodies, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.id); });

TEST_F(HostileBodyTest, TooSlowIsTheRequestTimeoutPage) {
  start();
  Connection c(port());
  auto r = c.roundtrip(form_head("Content-Length: 10\r\n\r\nk="));
  EXPECT_EQ(r.status_line, "HTTP/1.1 408 Request Timeout");
  EXPECT_NE(r.body.find("<title>Request Timeout</title>"), std::string::npos);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_EQ(r.header("Server"), "velmora");
}

TEST_F(HostileBodyTest, NoMinimumRateWhenTurnedOff) {
  auto s = settings();
  s.min_body_bytes_per_second = 0;
  start(s);
  Connection c(port());
  c.send(form_head("Content-Length: 3\r\n\r\nk="));
  std::this_thread::sleep_for(std::chrono::milliseconds(6000));
  c.send("v");
  EXPECT_EQ(c.read().body, "k=1\n");
}

// More bodies at once than the budget holds: the refused give their memory
// back at once, so at least one of them completes in every round.
struct Crowd {
  const char* name;
  std::string request;
};

class CrowdOverBudget : public HostileBodyTest, public ::testing::WithParamInterface<int> {};

TEST_P(CrowdOverBudget, AtLeastOneCompletesTheRestAreRefused) {
  constexpr size_t kBody = 3000000;
  constexpr int kClients = 6;
  const std::string form = form_of(kBody);
  const std::string parts = multipart_of(kBody);
  const Crowd crowds[] = {
      {"announced",
       form_head("Content-Length: " + std::to_string(form.size()) + "\r\n\r\n") + form},
      {"chunked", form_head("Transfer-Encoding: chunked\r\n\r\n") + chunked(form)},
      {"multipart",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
       "boundary=b\r\nContent-Length: " +
           std::to_string(parts.size()) + "\r\n\r\n" + parts},
  };
  const Crowd& crowd = crowds[GetParam()];
  auto s = settings();
  s.body_memory_budget = 4 << 20;
  start(s);
  for (int round = 0; round < 3; ++round) {
    std::vector<Response> answers(kClients);
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
      clients.emplace_back([&, p = port()] { answer = send_and_read(p, crowd.request); });
    }
    for (auto& t : clients) t.join();
    int completed = 0;
    for (const auto& r : answers) {
      EXPECT_TRUE(r.status == 200 || r.status == 503) << crowd.name << ": " << r.status_line;
      completed += r.status == 200 ? 1 : 0;
    }
    EXPECT_GE(completed, 1) << crowd.name << ", round " << round;
  }
}

std::string kind_name(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {"Announced", "Chunked", "Multipart"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrowdOverBudget, ::testing::Values(0, 1, 2), kind_name);

}  // namespace
}  // namespace velmora::testing
