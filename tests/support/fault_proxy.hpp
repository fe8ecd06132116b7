#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// A TCP forwarder on loopback between a client under test and a real server,
// which can break the network between them on demand: the server itself is
// never stopped, so tests sharing it run on.
namespace velmora::testing {

class FaultProxy {
 public:
  enum class Mode {
    forward,  // bytes pass both ways
    cut,      // open connections are closed; new ones are closed on accept
    stall,    // connections stay open but no byte passes (a silent server)
  };

  /// Listens on 127.0.0.1 on a free port and forwards to 127.0.0.1:`target_port`.
  explicit FaultProxy(int target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  void set_mode(Mode mode) {
    budget_ = -1;
    mode_ = mode;
  }
  /// Forwards `bytes` more from the server towards the client, then cuts:
  /// a break that lands inside a long answer.
  void cut_after(int64_t bytes) {
    mode_ = Mode::forward;
    budget_ = bytes;
  }

 private:
  void run();

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::forward};
  std::atomic<int64_t> budget_{-1};  // server bytes left before a cut; -1 without one
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // client, server; only the thread touches them
  std::thread thread_;
};

}  // namespace velmora::testing
