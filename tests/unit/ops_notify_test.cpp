/*
 * Sends service state datagrams through notify() and checks what arrives, or which error comes
 * back. Manager binds a Unix socket and publishes its name in NOTIFY_SOCKET, so it must exist
 * before notify() is called; its destructor removes the variable and the socket. The failure cases
 * set the variable by hand, with no socket behind it.
 */
#include "ops/notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error/kind.hpp"

namespace velmora::ops {
namespace {

// A datagram socket standing in for the service manager's.
class Manager {
 public:
  // `name` starting with '@' is an abstract name, else a path.
  explicit Manager(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // An abstract name is delimited by this length, not by a NUL, so a counted terminator would
    // become part of the name.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name.front() == '@') {
      address.sun_path[0] = '\0';
    } else {
      ::unlink(name.c_str());
      path_ = name;
      // A path does count its terminator, which the zeroed address already holds.
      length += 1;
    }
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~Manager() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    // Closing a bound path socket leaves its file behind; an abstract name vanishes with the
    // descriptor.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  /// The next datagram, or empty text when none is waiting.
  std::string receive() {
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string path_;
};

TEST(Notify, DatagramReachesPathAndAbstractSockets) {
  // The process id keeps test runs going on at the same time from sharing a socket.
  const std::string names[] = {
      "/tmp/velmora-notify-" + std::to_string(::getpid()),
      "@velmora-notify-" + std::to_string(::getpid()),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Manager manager(name);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    EXPECT_FALSE(notify("READY=1"));
    EXPECT_FALSE(notify("STOPPING=1"));
    EXPECT_EQ(manager.receive(), "READY=1");
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    EXPECT_EQ(manager.receive(), "");
  }
}

TEST(Notify, UnsetDoesNothingAndBadAddressesFail) {
  ::unsetenv("NOTIFY_SOCKET");
  // A false error_code means success: with no address, or an empty one, there is nobody to tell.
  EXPECT_FALSE(notify("READY=1"));
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_FALSE(notify("READY=1"));

  struct Case {
    std::string address;
    NotifyErrc errc;
  };
  // The first three are refused for their form: not absolute, an abstract name with nothing after
  // the @, and 201 characters, more than sun_path holds. The last is well formed but has no
  // listener.
  const Case cases[] = {
      {"relative/socket", NotifyErrc::bad_address},
      {"@", NotifyErrc::bad_address},
      {"/" + std::string(200, 'x'), NotifyErrc::bad_address},
      {"/tmp/velmora-notify-nobody-listens", NotifyErrc::send_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ::setenv("NOTIFY_SOCKET", c.address.c_str(), 1);
    const std::error_code ec = notify("READY=1");
    EXPECT_EQ(ec, c.errc);
    // The same code must also match the broader error kind, not just its own enum value.
    EXPECT_EQ(ec, error::Kind::internal);
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace velmora::ops
