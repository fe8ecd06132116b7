#include "ops/readiness.hpp"

#include <future>
#include <utility>

#include "json/writer.hpp"

namespace velmora::ops {

Readiness::Readiness(std::vector<Check> checks, std::function<std::optional<bool>()> broker_up)
    : checks_(std::move(checks)), broker_up_(std::move(broker_up)) {}

void Readiness::set_saturated(std::function<bool()> probe) {
  std::lock_guard lock(saturated_mutex_);
  saturated_ = std::move(probe);
}

Readiness::Report Readiness::check() const {
  std::vector<std::future<std::error_code>> pending;
  pending.reserve(checks_.size());
  for (const Check& c : checks_) pending.push_back(std::async(std::launch::async, c.ping));
  std::vector<std::pair<std::string, std::string>> down;
  for (size_t i = 0; i < checks_.size(); ++i) {
    if (const std::error_code ec = pending[i].get())
      down.emplace_back(checks_[i].name, ec.message());
  }
  const bool draining = draining_.load();
  const bool serving = serving_.load();
  const std::optional<bool> broker = broker_up_ ? broker_up_() : std::nullopt;
  {
    std::lock_guard lock(saturated_mutex_);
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
  if (broker) w.member("broker", *broker ? "up" : "down");
  w.end_object();
  r.json = w.take();
  return r;
}

}  // namespace velmora::ops
