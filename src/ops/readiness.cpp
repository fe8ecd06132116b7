/*
 * Runs each dependency check on a thread of its own and folds the results, the serving and
 * draining flags and the saturation probe into a ready flag with a JSON report. check() starts all
 * probes before awaiting any, and they share one deadline, so slow checks do not add up their
 * waits. The broker state and the values added by show() are reported without affecting readiness.
 */
#include "ops/readiness.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "json/writer.hpp"

namespace velmora::ops {

// One check and the thread that runs it, at most one at a time.
struct Readiness::Probe {
  Check check;
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;
  std::error_code result;
  std::thread thread;

  void start() {
    std::lock_guard lock(mutex);
    // A ping that outlived an earlier deadline is not started twice, so a hung check holds one
    // thread however often check() is called. The new caller waits for that run and takes its
    // result.
    if (running) return;
    // Ended: it set `running` false and let go of the lock as its last step.
    if (thread.joinable()) thread.join();
    running = true;
    thread = std::thread([this] {
      // The ping runs without the lock; otherwise await() could not get the mutex back at its
      // deadline.
      const std::error_code ec = check.ping();
      std::lock_guard done(mutex);
      result = ec;
      running = false;
      finished.notify_all();
    });
  }

  /// The result, or nothing when the check is still running at `deadline`.
  std::optional<std::error_code> await(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex);
    if (!finished.wait_until(lock, deadline, [this] { return !running; })) return std::nullopt;
    return result;
  }
};

Readiness::Readiness(std::vector<Check> checks,
                     std::function<std::optional<std::string_view>()> broker_state)
    : broker_state_(std::move(broker_state)) {
  for (Check& c : checks) {
    // The thread captures the probe's address and a mutex cannot move, so probes live on the heap
    // while the vector grows.
    probes_.push_back(std::make_unique<Probe>());
    probes_.back()->check = std::move(c);
  }
}

Readiness::~Readiness() {
  for (auto& p : probes_) {
    // Destroying a joinable thread would terminate the process, so destruction waits for a running
    // ping, however long it takes.
    if (p->thread.joinable()) p->thread.join();
  }
}

void Readiness::set_saturated(std::function<bool()> probe) {
  std::lock_guard lock(saturated_mutex_);
  saturated_ = std::move(probe);
}

void Readiness::show(std::string name, std::function<std::string()> read) {
  std::lock_guard lock(saturated_mutex_);
  shown_.emplace_back(std::move(name), std::move(read));
}

Readiness::Report Readiness::check() const {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
  for (const auto& p : probes_) p->start();
  std::vector<std::pair<std::string, std::string>> down;
  for (const auto& p : probes_) {
    const std::optional<std::error_code> ec = p->await(deadline);
    if (!ec) {
      down.emplace_back(p->check.name,
                        "no answer within " + std::to_string(kAnswerLimit.count()) + " ms");
    } else if (*ec) {
      down.emplace_back(p->check.name, ec->message());
    }
  }
  // Both flags are read once, after the waits, so "ready" and "state" agree and a drain begun
  // meanwhile shows.
  const bool draining = draining_.load();
  const bool serving = serving_.load();
  const std::optional<std::string_view> broker = broker_state_ ? broker_state_() : std::nullopt;
  {
    std::lock_guard lock(saturated_mutex_);
    // The callback runs under saturated_mutex_, as the readers below do; one that called
    // set_saturated() or show() would deadlock.
    if (saturated_ && saturated_()) {
      down.emplace_back("saturated", "connections are turned away at the limit");
    }
  }

  Report r;
  r.ready = down.empty() && serving && !draining;
  json::Writer w(false);
  w.begin_object();
  w.member("ready", r.ready);
  w.member("state", draining ? "draining" : serving ? "serving" : "starting");
  w.key("down");
  w.begin_array();
  for (const auto& d : down) w.string(d.first);
  w.end_array();
  w.key("errors");
  w.begin_object();
  for (const auto& d : down) w.member(d.first, d.second);
  w.end_object();
  if (broker) w.member("broker", *broker);
  {
    std::lock_guard lock(saturated_mutex_);
    for (const auto& [name, read] : shown_) {
      // An empty value leaves the member out of the report.
      if (const std::string value = read(); !value.empty()) w.member(name, value);
    }
  }
  w.end_object();
  r.json = w.take();
  return r;
}

}  // namespace velmora::ops
