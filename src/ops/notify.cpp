// The notification protocol is a few lines (one AF_UNIX datagram of
// "KEY=value" lines to the socket named in NOTIFY_SOCKET, '@' standing for an
// abstract name), so it is written here instead of linking libsystemd for it.
#include "ops/notify.hpp"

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

class NotifyCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "notify"; }
  std::string message(int value) const override {
    switch (static_cast<NotifyErrc>(value)) {
      case NotifyErrc::bad_address:
        return "NOTIFY_SOCKET is not an absolute path or an @ name of usable length";
      case NotifyErrc::send_failed:
        return "the service manager's socket did not take the notification";
    }
    return "unknown notify error";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return error::Kind::internal;
  }
};

// Closes the socket on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const std::error_category& notify_category() {
  static const NotifyCategory category;
  return category;
}

std::error_code make_error_code(NotifyErrc e) { return {static_cast<int>(e), notify_category()}; }

std::error_code notify(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return {};
  const std::string_view path = env;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((path.front() != '/' && path.front() != '@') || path.size() < 2 ||
      path.size() > sizeof address.sun_path) {
    return NotifyErrc::bad_address;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name starts with a NUL byte and has no terminator: its length
  // is exactly the bytes given.
  if (path.front() == '@') address.sun_path[0] = '\0';
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path.front() == '/') {
    if (path.size() == sizeof address.sun_path) return NotifyErrc::bad_address;
    length += 1;  // the terminating NUL of a file system path
  }

  const Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return NotifyErrc::send_failed;
  // MSG_DONTWAIT: a manager that is slow to read must not stall start-up or the drain.
  const ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0 || static_cast<size_t>(sent) != state.size()) return NotifyErrc::send_failed;
  return {};
}

}  // namespace velmora::ops
