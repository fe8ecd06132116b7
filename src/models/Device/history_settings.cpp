/*
 * Keeps the limits in force in two atomics, so they can be read while another thread replaces
 * them. Values from the settings come back unchecked and get their defaults only on passing
 * through set_history_limits.
 */
#include "models/Device/history_settings.hpp"

#include <atomic>

#include "conf/settings.hpp"

namespace velmora::models::Device {
namespace {

const HistoryLimits kDefaults;
std::atomic<int64_t> spool_above{kDefaults.spool_above};
std::atomic<int64_t> max_sensors{kDefaults.max_sensors};

int64_t or_default(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

HistoryLimits history_limits() {
  // Two separate loads: a read during a replacement may pair a new limit with an old one.
  return {spool_above.load(std::memory_order_relaxed), max_sensors.load(std::memory_order_relaxed)};
}

void set_history_limits(const HistoryLimits& limits) {
  spool_above.store(or_default(limits.spool_above, kDefaults.spool_above),
                    std::memory_order_relaxed);
  max_sensors.store(or_default(limits.max_sensors, kDefaults.max_sensors),
                    std::memory_order_relaxed);
}

HistoryLimits history_limits_from_settings() {
  return {conf::number("History_SpoolAbove"), conf::number("History_MaxSensors")};
}

}  // namespace velmora::models::Device
