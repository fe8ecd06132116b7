// The service binary under a service manager: readiness and stop notices on
// NOTIFY_SOCKET, and a log without colour codes when nobody reads it on a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

#include "support/http_harness.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A notify socket under an abstract name, as the service manager makes it.
class NotifySocket {
 public:
  // The process id keeps test processes running side by side from claiming the same name. The "@"
  // is the usual spelling of the zero byte that starts an abstract address.
  NotifySocket() : name_("@velmora-test-notify-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the first byte of sun_path stays zero, which is what marks the address as
    // abstract.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Skips the "@" and copies the rest behind the zero byte, hence one byte less than the name.
    std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
    // The length has to be exact, because each byte within it belongs to an abstract name: passing
    // the full structure size would bind a different one. The "@" is counted for the zero byte.
    // The outcome is kept for the test to assert.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& name() const { return name_; }
  bool bound() const { return bound_; }

  /// The next datagram within `timeout`, or empty text.
  std::string receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    // One recv takes one datagram, so two notices sent in quick succession are not run together.
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

int http_port(const std::string& conf) {
  // 11 is the length of "HTTPPort = ", so the number starts right behind it.
  const size_t at = conf.find("HTTPPort = ") + 11;
  return std::stoi(conf.substr(at, conf.find('\n', at) - at));
}

class ServiceManager : public ::testing::Test {
 protected:
  void SetUp() override { VELMORA_REQUIRE_STACK(); }
};

TEST_F(ServiceManager, ReadyOnceListeningStoppingWhenTheDrainStarts) {
  // Bound before the service starts, since a datagram sent to a name nobody has bound is lost.
  NotifySocket manager;
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  const std::string conf = testing::stack_app_conf(testing::stack().mysql_database);
  testing::ServiceDir dir(conf);
  testing::ChildProcess service({testing::velmora_binary()}, dir.path(),
                                {{"NOTIFY_SOCKET", manager.name()}});
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  EXPECT_EQ(manager.receive(5s), "READY=1");
  testing::Connection c(static_cast<uint16_t>(http_port(conf)));
  EXPECT_EQ(c.roundtrip("GET /Login HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(manager.receive(10s), "STOPPING=1");
  const testing::ProcessResult end = service.wait(30s);
  EXPECT_EQ(end.exit_code, 0) << end.out << end.err;
  // The process has ended, so a surplus notice would already be queued and no waiting is needed.
  EXPECT_EQ(manager.receive(0ms), "");  // one notice each
}

TEST_F(ServiceManager, LogColourOnlyWhenAskedForOffATerminal) {
  struct Case {
    std::string setting;
    bool coloured;
  };
  // Without the setting, output that is not a terminal gets no colour, the same as "off"; "on"
  // forces it.
  const Case cases[] = {{"", false}, {"LogColor = off\n", false}, {"LogColor = on\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string conf = testing::stack_app_conf(testing::stack().mysql_database, c.setting);
    testing::ServiceDir dir(conf);
    testing::ChildProcess service({testing::velmora_binary()}, dir.path());
    ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
    testing::Connection conn(static_cast<uint16_t>(http_port(conf)));
    EXPECT_EQ(conn.roundtrip("GET /Login HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    // Waits for the request's log line before stopping, so the status field checked below is in
    // the output.
    ASSERT_TRUE(service.wait_for_out("/Login", 10s)) << service.out();
    const testing::ProcessResult end = service.stop();
    // Standard output is a pipe here, as under the journal.
    const std::string status = c.coloured ? "|\x1b[97;42m 200 \x1b[0m|" : "| 200 |";
    EXPECT_NE(end.out.find(status), std::string::npos) << end.out;
    // Checks the whole log for an escape byte, so colour anywhere fails the two plain cases.
    EXPECT_EQ(end.out.find('\x1b') != std::string::npos, c.coloured) << end.out;
  }
}

}  // namespace
}  // namespace velmora
