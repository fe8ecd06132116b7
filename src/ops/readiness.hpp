#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// Whether this instance should get traffic: its stores answer through the
// connections it serves with, and it is not draining.
namespace velmora::ops {

class Readiness {
 public:
  struct Check {
    std::string name;  // "mysql", "redis": named in the answer when down
    std::function<std::error_code()> ping;
  };

  /// How long check() waits for a check; one still running then is down.
  static constexpr std::chrono::milliseconds kAnswerLimit{2000};

  /// `broker_state` reports the broker link ("up", "reconnecting", "down"),
  /// which is shown but never makes the instance unready: requests other
  /// than the realtime view do not need it. Nothing when unknown.
  explicit Readiness(std::vector<Check> checks,
                     std::function<std::optional<std::string_view>()> broker_state = {});
  /// Waits for checks still running.
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  /// Unready until the service listens on its public port.
  void set_serving() { serving_.store(true); }
  /// From now on every answer is unready. Safe from any thread.
  void start_draining() { draining_.store(true); }
  bool draining() const { return draining_.load(); }
  /// While `probe` returns true the instance is unready with "saturated"
  /// named (its server turns connections away). Empty: no probe. Safe from any thread.
  void set_saturated(std::function<bool()> probe);
  /// Each answer shows `read()` under `name` ("redis_master", "mysql_node") when it is not
  /// empty; it says which server is in use and never makes the instance
  /// unready. Set during start-up.
  void show(std::string name, std::function<std::string()> read);

  struct Report {
    bool ready = false;
    std::string json;  // {"ready":false,"state":"serving","down":["redis"],...}
  };
  /// Runs every check on a thread of its own and waits at most kAnswerLimit;
  /// a check still running from an earlier call is waited for, not started
  /// again, so a store that hangs holds one thread, never more.
  Report check() const;

 private:
  struct Probe;
  std::vector<std::unique_ptr<Probe>> probes_;
  std::function<std::optional<std::string_view>()> broker_state_;
  std::atomic<bool> serving_{false};
  std::atomic<bool> draining_{false};
  // Held while the probe runs, so that it is not replaced meanwhile.
  mutable std::mutex saturated_mutex_;
  std::function<bool()> saturated_;
  std::vector<std::pair<std::string, std::function<std::string()>>> shown_;
};

}  // namespace velmora::ops
