#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.hpp"

// Fixtures for the broker-link tests: a scripted fake broker on a loopback
// socket, a private mosquitto process, and a capture of the console's fds.
namespace velmora::testing {

using namespace std::chrono_literals;

/// One MQTT packet as read off the wire: the fixed-header byte and the body.
struct Packet {
  unsigned char header = 0;
  std::string body;
  int type() const { return header >> 4; }
};

/// Accepts one connection on 127.0.0.1 and runs `script` on it in a thread.
class FakeBroker {
 public:
  class Session {
   public:
    /// The next whole packet, or nothing on time-out, end of stream or a
    /// length the fake cannot parse.
    std::optional<Packet> read_packet(std::chrono::milliseconds timeout = 3s);
    /// True when the peer closes (or resets) within `timeout`, with nothing
    /// but `allowed_type` packets arriving meanwhile (0: none allowed).
    bool wait_eof(std::chrono::milliseconds timeout, int allowed_type = 0);
    void write(std::string_view bytes);
    void close();

   private:
    friend class FakeBroker;
    bool fill(size_t n, std::chrono::milliseconds timeout);
    FakeBroker* owner_ = nullptr;
    int fd_ = -1;
    std::string buffer_;
  };

  using Script = std::function<void(Session&)>;

  explicit FakeBroker(Script script);
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// Whether a connection was accepted and every byte it carried so far.
  bool accepted();
  std::string received();
  /// Waits for the script to finish; false on time-out.
  bool wait_done(std::chrono::milliseconds timeout);
  /// Stops waiting for a client (one already waiting is still served) and
  /// waits for the script to finish.
  void stop();

 private:
  void run();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  bool accepted_ = false;
  bool done_ = false;
  std::atomic<bool> stopping_{false};
  std::string received_;
  std::thread thread_;
};

/// A loopback port that nothing listens on now.
int free_loopback_port();

/// Packet builders.
std::string connack(int return_code = 0);
std::string suback(int packet_id, std::string_view codes);
/// A QoS 0 PUBLISH.
std::string publish(std::string_view topic, std::string_view payload);

/// A mosquitto process of its own on a free loopback port, logging all.
class PrivateBroker {
 public:
  PrivateBroker();
  ~PrivateBroker();
  /// Starts (again) on the same port; false when it does not come up.
  bool start();
  void kill();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

/// The console's two descriptors captured together while alive or until
/// stop(); the lines are there after stop().
class CapturedOutput {
 public:
  CapturedOutput() : out_capture_(1), err_capture_(2) {}
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    out_ = out_capture_.lines();
    err_ = err_capture_.lines();
  }
  std::vector<std::string> out_lines() const { return out_; }
  std::vector<std::string> err_lines() const { return err_; }

 private:
  ConsoleCapture out_capture_;
  ConsoleCapture err_capture_;
  bool stopped_ = false;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

/// Lines of `lines` that start with `prefix`.
std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       std::string_view prefix);

/// Polls `done` until true or `timeout`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s);

}  // namespace velmora::testing
