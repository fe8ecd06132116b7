/*
 * Relays TCP connections between a client and a loopback server on one thread and breaks them on
 * request. Each round of run() turns a spent budget into a cut, drops the pairs when cut, polls
 * for up to 20 ms and, when forwarding, pumps what is readable. Other threads steer it through the
 * atomics mode_, budget_ and stop_, which are read afresh each round.
 */
#include "support/fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

#include "support/stack.hpp"

namespace velmora::testing {
namespace {

// Moves what `from` has to `to`, at most `limit` bytes when it is not
// negative; false when either side is done. `moved` counts what passed.
bool pump(int from, int to, int64_t limit, int64_t& moved) {
  char buf[16384];
  size_t want = sizeof buf;
  if (limit >= 0 && static_cast<uint64_t>(limit) < want) want = static_cast<size_t>(limit);
  // A recv of zero bytes returns 0, which would look like the end of the stream, so a spent limit
  // leaves the pair open.
  if (want == 0) return true;
  ssize_t n = ::recv(from, buf, want, 0);
  if (n <= 0) return false;
  moved += n;
  for (ssize_t done = 0; done < n;) {
    ssize_t w = ::send(to, buf + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fault proxy: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  // pairs_ has no lock and belongs to the thread, so it is touched here only after the join.
  thread_.join();
  for (auto [c, s] : pairs_) {
    ::close(c);
    ::close(s);
  }
  ::close(listen_fd_);
}

void FaultProxy::run() {
  while (!stop_) {
    // 0 means that the last allowed byte has passed; the pairs are then closed in this same round.
    if (budget_ == 0) {
      budget_ = -1;
      mode_ = Mode::cut;
    }
    const Mode mode = mode_;
    if (mode == Mode::cut) {
      for (auto [c, s] : pairs_) {
        ::close(c);
        ::close(s);
      }
      pairs_.clear();
    }
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    // When stalled, the pairs are left out of the poll: their bytes wait in the socket buffers and
    // a hang-up goes unnoticed, while new connections are still accepted.
    if (mode == Mode::forward) {
      for (auto [c, s] : pairs_) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({s, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // The mode may have changed while polling.
        int s = mode_ == Mode::cut ? -1 : connect_loopback(target_port_);
        if (s < 0) {
          ::close(c);
        } else {
          pairs_.push_back({c, s});
        }
      }
    }
    if (mode != Mode::forward) continue;
    std::vector<size_t> done;
    // Pair i has its entries at 1 + 2i and 2 + 2i, after the listener. A pair accepted in this
    // round has none yet and waits for the next: with one polled pair fds holds 3 entries, and i =
    // 1 fails at 4 < 3.
    for (size_t i = 0; i < pairs_.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
      const auto [c, s] = pairs_[i];
      bool open = true;
      int64_t moved = 0;
      if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) open = pump(c, s, -1, moved);
      if (open && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
        moved = 0;
        const int64_t budget = budget_;
        open = pump(s, c, budget, moved);
        if (budget > 0) budget_ = budget - moved;
      }
      if (!open) done.push_back(i);
    }
    // Erasing from the highest index down keeps the indexes still to come valid.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      ::close(pairs_[*it].first);
      ::close(pairs_[*it].second);
      pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
}

}  // namespace velmora::testing
