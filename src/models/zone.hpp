#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// "+02:00" for an offset of `seconds_east` (seconds added when not whole minutes).
[[nodiscard]] std::string iso_offset_text(long seconds_east);

/// "2026-10-25 02:30:00" (separator ' ') or "2026-10-25T02:30:00" ('T'): civil
/// seconds `wall` as date and time.
[[nodiscard]] std::string civil_text(int64_t wall, char separator);
/// civil_text appended to `out`.
void append_civil_text(std::string& out, int64_t wall, char separator);

/// "2026-10-25T02:30:00+02:00": civil seconds `wall` written with `seconds_east`.
[[nodiscard]] std::string iso_text(int64_t wall, long seconds_east);

/// "2027-01-03T22:13:25.123Z": milliseconds since the epoch in ISO 8601 UTC.
[[nodiscard]] std::string utc_ms_text(int64_t at_ms);

/// How one wall-clock time of the local zone maps to instants.
struct WallPlacement {
  enum class Kind { unique, repeated, skipped };
  Kind kind = Kind::unique;
  int64_t earlier = 0;  // seconds since the epoch under the offset before a change
  int64_t later = 0;    // under the offset after it; equal to `earlier` unless repeated
  long offset_before = 0;
  long offset_after = 0;
};

/// A change of the local zone's offset at instant `at`.
struct ZoneChange {
  int64_t at = 0;
  long from = 0;
  long to = 0;
};

/// The local zone's rules (the C library's, as TZ names them when made), with
/// the offset of the last day asked about kept: one object per reader.
class LocalClock {
 public:
  /// The offset east of UTC at instant `t`.
  [[nodiscard]] long offset_at(int64_t t) const;

  /// Where civil seconds `wall` lie: a time repeated by a fall-back gives
  /// both instants; one skipped by a spring-forward is read under the offset
  /// before the change.
  [[nodiscard]] WallPlacement place(int64_t wall);

  /// The offset changes after `from` up to `to` (within its last century),
  /// oldest first; at most `max_count` of them.
  [[nodiscard]] std::vector<ZoneChange> changes(int64_t from, int64_t to,
                                                size_t max_count = 400) const;

 private:
  int64_t day_ = INT64_MIN;  // the civil day of the offsets below
  bool plain_ = false;       // one offset throughout the day and a day around it
  long before_ = 0;
  long after_ = 0;
};

}  // namespace velmora::models
