#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// Whether this instance should get traffic: its servers answer and it is not
// draining.
namespace velmora::ops {

class Readiness {
 public:
  struct Check {
    std::string name;  // "mysql", "redis": named in the answer when down
    std::function<std::error_code()> ping;
  };

  /// `broker_up` reports the broker link, which is shown but never makes the
  /// instance unready (the link does not reconnect); nothing when unknown.
  explicit Readiness(std::vector<Check> checks,
                     std::function<std::optional<bool>()> broker_up = {});

  /// Unready until the service listens on its public port.
  void set_serving() { serving_.store(true); }
  /// From now on every answer is unready. Safe from any thread.
  void start_draining() { draining_.store(true); }
  bool draining() const { return draining_.load(); }
  /// While `probe` returns true the instance is unready with "saturated"
  /// named (its server turns connections away). Empty: no probe. Safe from any thread.
  void set_saturated(std::function<bool()> probe);

  struct Report {
    bool ready = false;
    std::string json;  // {"ready":false,"state":"serving","down":["redis"],...}
  };
  /// Runs every check (concurrently, each bounded by its own limit).
  Report check() const;

 private:
  std::vector<Check> checks_;
  std::function<std::optional<bool>()> broker_up_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> draining_{false};
  // Held while the probe runs, so that it is not replaced meanwhile.
  mutable std::mutex saturated_mutex_;
  std::function<bool()> saturated_;
};

}  // namespace velmora::ops
