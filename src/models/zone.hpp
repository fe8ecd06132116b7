#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The service's local time zone as the pages name it: the zone its DATETIME
// texts are read in.
namespace velmora::models {

/// Where the zone's name may be found; each empty when the source is absent.
struct ZoneSources {
  std::optional<std::string> tz;              // the TZ variable
  std::optional<std::string> timezone_file;   // the text of /etc/timezone
  std::optional<std::string> localtime_link;  // the target of /etc/localtime
  // Whether a name is a zone of the zone database.
  std::function<bool(std::string_view)> is_zone;
};

/// The IANA name from `sources`: TZ when it names a zone, else
/// /etc/timezone, else the link target below "zoneinfo/", else "UTC".
[[nodiscard]] std::string zone_name(const ZoneSources& sources);

/// The IANA name of this host's local zone.
[[nodiscard]] std::string local_zone_name();

/// "UTC+08:00" for an offset of `seconds_east`.
[[nodiscard]] std::string utc_offset_text(long seconds_east);

/// The local zone's offset at `now` as "UTC+08:00".
[[nodiscard]] std::string local_utc_offset(std::time_t now);

}  // namespace velmora::models
