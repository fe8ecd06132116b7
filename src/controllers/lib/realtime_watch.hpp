#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Operators' watches on devices: a watched device stays in the realtime
// registry, so the realtime loop asks it for readings, until its last watch
// ends. A watch lives in the device's Uuid_list under the account's uuid, its
// value the end of the watch as RFC 3339 text.
namespace velmora::controllers::lib {

/// How long a watch lasts after its last renewal.
inline constexpr std::chrono::seconds kWatchLifetime{300};

/// Most devices the registry holds: the setting Realtime_MaxDevices, 10,000
/// when it is absent or not positive.
[[nodiscard]] size_t realtime_max_devices();

/// Ends the watches due by `now` first, then watches each of `serials` for
/// `uuid` until `now` + kWatchLifetime. When the devices not yet registered
/// would take the registry past `max_devices`, changes nothing and returns
/// false.
[[nodiscard]] bool watch_devices(const std::vector<std::string>& serials, std::string_view uuid,
                                 std::chrono::system_clock::time_point now, size_t max_devices);

/// Ends the watches due by `now`; a device whose last watch ended leaves the
/// registry. Entries that hold no watch of ours are left alone.
void expire_watches(std::chrono::system_clock::time_point now);

}  // namespace velmora::controllers::lib
