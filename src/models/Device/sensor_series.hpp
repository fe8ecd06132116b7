#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/writer.hpp"
#include "models/Device/device_summary.hpp"

// A sensor's readings over a period cut down to what a chart can draw: the
// readings themselves while they are few, else equal spans of elapsed time
// with their extremes, and always every excursion's peak and every gap.
namespace velmora::models::Device {

/// The default and the largest number of spans a series is cut into.
inline constexpr int64_t kSeriesPoints = 2000;
inline constexpr int64_t kSeriesMaxPoints = 10000;

/// `text` as a number of spans: the default when empty, none unless a whole
/// number from 1 to kSeriesMaxPoints.
[[nodiscard]] std::optional<int64_t> parse_series_points(std::string_view text);

struct SeriesReading {
  Stamp At;
  float T = 0;
  float RH = 0;
  LimitState T_state = LimitState::unguarded;
  LimitState RH_state = LimitState::unguarded;
};

/// One quantity within a span.
struct SeriesRange {
  float Min = 0, Max = 0, First = 0, Last = 0;
};

/// The readings within one span of elapsed time.
struct SeriesBucket {
  int64_t Count = 0;
  SeriesRange T, RH;
};

struct SensorSeries {
  std::string T_sn;
  int64_t T_id = 0;
  int64_t Count = 0;
  bool bucketed = false;  // Buckets in place of Readings
  std::vector<SeriesReading> Readings;
  // Span i runs from First + floor(i * (Last - First) / n) for n spans, up
  // to where the next begins (the last one up to Last itself).
  std::vector<SeriesBucket> Buckets;
  Stamp First, Last;
  std::vector<ZoneChange> changes;  // within First..Last, to write span edges
  std::vector<SummaryExcursion> Excursions;
  std::vector<SummaryGap> Gaps;
};

/// The series of the sensors named in `T_snid` that the history would read
/// for company `T_pid`, within the same bounds, in request order (a repeated
/// pair repeats its series, read once), into `out`, cut into `points` spans
/// where a sensor has more readings; `now` is what the period's end is held
/// against, `min_silence_s` the shortest trailing silence that is a gap. A
/// statement the server rejects (no measurement table) prints its line and
/// reads as no readings. Returns too_many_sensors (nothing run) or an outage
/// (`out` empty).
[[nodiscard]] std::error_code Read_DeviceSensor_Series(int64_t T_pid, std::string_view T_snid,
                                                       std::string_view Time_start_,
                                                       std::string_view Time_end_, int64_t points,
                                                       std::vector<SensorSeries>& out, int64_t now,
                                                       int64_t min_silence_s);

void write_json(json::Writer& w, const SensorSeries& s);

}  // namespace velmora::models::Device
