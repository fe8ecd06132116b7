#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "store/redis_connection.hpp"
#include "text/host_port.hpp"

// The Redis master as the Sentinels name it: asked for in order, followed
// through their +switch-master announcements, and checked with ROLE on every
// connection made to it.
namespace velmora::store::redis {

struct SentinelSettings {
  std::vector<text::HostPort> sentinels;  // asked in this order
  std::string master_name;
  std::string password;                     // AUTH to the Sentinels; empty: none
  std::chrono::milliseconds timeout{1000};  // connect and reply, per Sentinel
  bool log = true;  // a console line for each new master and failed question
};

/// Where the master is. One per process serves every cache; the caller-facing
/// calls never wait for another caller's question to the Sentinels.
class Master {
 public:
  struct Address {
    std::string host;
    int port = 0;
    uint64_t generation = 0;  // changes whenever the master's address does
  };

  /// With `watch`, a thread of its own keeps a subscription to one Sentinel
  /// (the next one when it is lost) and adopts each announced switch.
  explicit Master(SentinelSettings settings, bool watch = true);
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  /// The master's address: the known one, or the Sentinels' answer when it
  /// was forgotten. A failed question keeps the last known address;
  /// CacheConnectionErrc::no_master when none is known.
  [[nodiscard]] std::error_code address(Address& out);

  /// The master of `generation` lost a connection, answered READONLY or is a
  /// replica: the next address() asks the Sentinels again.
  void forget(uint64_t generation);

  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  /// "host:port" of the master in use, empty while none is known.
  std::string in_use() const;

  /// True while the subscription to a Sentinel stands.
  bool watching() const { return watching_.load(std::memory_order_acquire); }

  const SentinelSettings& settings() const { return settings_; }

 private:
  std::error_code ask(std::string& host, int& port, std::string& by);
  void adopt(const std::string& host, int port, const std::string& why);
  void ask_and_adopt();
  void watch();

  const SentinelSettings settings_;
  mutable std::mutex mutex_;  // guards the fields down to next_ask_
  std::string host_;
  int port_ = 0;
  bool stale_ = true;
  bool failing_ = false;  // the last question failed; printed once until one answers
  std::error_code last_error_;
  std::chrono::steady_clock::time_point next_ask_{};
  std::atomic<uint64_t> generation_{0};
  std::mutex ask_mutex_;  // held by the one thread asking
  std::atomic<bool> stop_{false};
  std::atomic<bool> watching_{false};
  std::thread watcher_;
};

/// A connection to the master named by `target.master` (target.host and
/// target.port are not used), after ROLE said master; `generation` is the
/// address's. A replica is refused (CacheConnectionErrc::not_master), the
/// Sentinels asked again and the new answer tried once.
Connection connect_master(const Target& target, uint64_t& generation, std::error_code& error,
                          std::string* detail = nullptr);

/// connect_master() when `target` has a master, else connect().
Connection open_connection(const Target& target, uint64_t& generation, std::error_code& error,
                           std::string* detail = nullptr);

}  // namespace velmora::store::redis
