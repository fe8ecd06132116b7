/*
 * Maintains the timed watches that keep devices in the realtime registry. watch_devices adds or
 * renews them and expire_watches removes the ones that are due; both take CountrySnMap_mutex and
 * share expire_locked. End times are stored as text in whole seconds and parsed again at each
 * expiry pass.
 */
#include "controllers/lib/realtime_watch.hpp"

#include <optional>
#include <set>

#include "conf/config.hpp"
#include "conf/settings.hpp"
#include "controllers/lib/realtime_registry.hpp"
#include "models/gtime.hpp"

namespace velmora::controllers::lib {
namespace {


std::string end_text(std::chrono::system_clock::time_point end) {
  models::Time t;
  t.unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count();
  return t.rfc3339();
}

// Caller holds CountrySnMap_mutex.
void expire_locked(std::chrono::system_clock::time_point now) {
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // erase returns the next iterator, so the loops advance by hand only when nothing was erased.
  for (auto device = CountrySnMap.begin(); device != CountrySnMap.end();) {
    auto& watches = device->second.Uuid_list;
    bool ended_one = false;
    for (auto w = watches.begin(); w != watches.end();) {
      const std::optional<models::Time> end = models::Time::parse_rfc3339(w->second);
      // Text that does not parse never falls due, so such an entry stays.
      if (end && end->unix_seconds <= now_s) {
        w = watches.erase(w);
        ended_one = true;
      } else {
        ++w;
      }
    }
    // ended_one spares a device that had no watches to begin with, such as one added with an empty
    // entry.
    if (ended_one && watches.empty()) {
      device = CountrySnMap.erase(device);
    } else {
      ++device;
    }
  }
}

}  // namespace

size_t realtime_max_devices() {
  return static_cast<size_t>(conf::number("Realtime_MaxDevices"));
}

bool watch_devices(const std::vector<std::string>& serials, std::string_view uuid,
                   std::chrono::system_clock::time_point now, size_t max_devices) {
  const std::string until = end_text(now + kWatchLifetime);
  std::lock_guard lock(CountrySnMap_mutex);
  expire_locked(now);
  // A set, so a serial listed twice counts once. With 9,999 registered devices and a limit of
  // 10,000, two distinct new serials are refused.
  std::set<std::string_view> fresh;
  for (const std::string& sn : serials)
    if (CountrySnMap.count(sn) == 0) fresh.insert(sn);
  const size_t added = fresh.size();
  if (CountrySnMap.size() + added > max_devices) return false;
  // The check and this insertion share one lock, so no other thread can fill the registry in
  // between. An existing watch of the same uuid gets the new end time.
  for (const std::string& sn : serials) CountrySnMap[sn].Uuid_list[std::string(uuid)] = until;
  return true;
}

void expire_watches(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(CountrySnMap_mutex);
  expire_locked(now);
}

}  // namespace velmora::controllers::lib
