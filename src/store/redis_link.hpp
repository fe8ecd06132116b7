#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "store/redis_connection.hpp"
#include "store/redis_protocol.hpp"

namespace velmora::store::redis {

/// A few long-lived connections of one cache that concurrent callers share:
/// commands that arrive while a connection is busy queue up and go out
/// together in one write, their replies read back in order. A connection is
/// made when a lane has none, and replaced when it broke, the server closed
/// it or it sat unused longer than kIdleLimit.
class Link {
 public:
  static constexpr size_t kConnections = 2;
  static constexpr std::chrono::seconds kIdleLimit{180};

  /// `first`, when given, is the first lane's connection (the one a cache
  /// tested at opening), to the master of `first_generation` behind Sentinels.
  explicit Link(Target target, Connection first = nullptr, uint64_t first_generation = 0);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// Sends `commands` back to back and reads one reply for each into
  /// `replies`. Returns the connection failure, counted as a store error;
  /// then no reply is kept, even of the commands answered before it. An
  /// error reply is a reply.
  [[nodiscard]] std::error_code run(std::span<const Command> commands, std::vector<Reply>& replies);

  /// Connections made since the link was created (tests, benchmarks).
  size_t connects() const;

 private:
  struct Job;
  struct Lane;
  void lead(Lane& lane, Job& own);
  void serve(Lane& lane, std::vector<Job*>& batch);

  const Target target_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> connects_{0};
};

}  // namespace velmora::store::redis
