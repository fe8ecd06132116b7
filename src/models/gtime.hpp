#pragma once

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/datetime.hpp"

namespace velmora::models {

/// A point in time with nanoseconds. The zero value is 0001-01-01 00:00:00 UTC.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;
  /// zone_offset of a time shown in the host's local zone.
  static constexpr int32_t kLocalZone = INT32_MIN;
  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;
  // Seconds east of UTC of the zone the time is shown in; a parsed RFC 3339
  // text keeps its own offset so its wall-clock reading is the one written.
  int32_t zone_offset = kLocalZone;

  bool is_zero() const { return unix_seconds == kZeroUnix && nanos == 0; }

  /// The instant whose local wall-clock reading is the given one (NULL: zero).
  static Time from_local(const store::DateTime& dt);
  /// "YYYY-MM-DD hh:mm:ss" in the local zone; "0001-01-01 00:00:00" for zero.
  std::string local_text() const;
  /// RFC 3339 in the local zone (fraction only when non-zero, Z or ±hh:mm);
  /// "0001-01-01T00:00:00Z" for zero. Empty when the year is outside 0..9999.
  std::string rfc3339() const;
  /// Parses an RFC 3339 text; nothing when it is not one.
  static std::optional<Time> parse_rfc3339(std::string_view s);
  /// Parses "YYYY-MM-DD hh:mm:ss" as local wall-clock time.
  static std::optional<Time> parse_local_text(std::string_view s);

  /// Same instant, whatever zone each is shown in.
  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
  }
};

/// Whether `s` is a wall-clock text "YYYY-MM-DD hh:mm:ss" with every field in
/// range (a calendar date, hours to 23, minutes and seconds to 59).
bool is_wall_clock_text(std::string_view s);

/// A time written in JSON as the quoted local text YYYY-MM-DD hh:mm:ss.
using JsonTime = Time;

}  // namespace velmora::models
