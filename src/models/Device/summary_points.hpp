#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "store/datetime.hpp"

// The readings a summary folds, read oldest first from a measurement table.
namespace velmora::models::Device {

/// One measurement row as a summary reads it.
struct DeviceDataPoint {
  int64_t ID = 0;
  int64_t T_sp = 0;
  float T_t = 0;
  float T_rh = 0;
  store::DateTime T_time;  // null for NULL
};

/// Streams the rows of sensor (`SN`, `T_id`) within the history's bounds to
/// `visit`, oldest first and equal times by ID. Returns the statement's
/// failure (no table, for one), or invalid_argument for a serial that cannot
/// name a table; rows already visited stay visited.
[[nodiscard]] std::error_code read_points_oldest_first(
    std::string_view SN, int64_t T_id, std::string_view Time_start_, std::string_view Time_end_,
    const std::function<void(const DeviceDataPoint&)>& visit);

/// The time of the first (or, with `last`, the last) row
/// read_points_oldest_first() would stream into `out` (null for a NULL time);
/// none without rows. An index on (t_id, t_time) finds it at once. Returns
/// the statement's failure.
[[nodiscard]] std::error_code read_points_edge(std::string_view SN, int64_t T_id,
                                               std::string_view Time_start_,
                                               std::string_view Time_end_, bool last,
                                               std::optional<store::DateTime>& out);

/// The row of sensor (`SN`, `T_id`) just before `bound` (or, with `after`,
/// just after it) into `out`; none when there is none or `bound` is no time.
/// Returns the statement's failure.
[[nodiscard]] std::error_code read_point_beside(std::string_view SN, int64_t T_id,
                                                std::string_view bound, bool after,
                                                std::optional<DeviceDataPoint>& out);

/// Streams the newest `n` rows of sensor (`SN`, `T_id`) to `visit`, newest
/// first. Returns the statement's failure.
[[nodiscard]] std::error_code read_newest_points(
    std::string_view SN, int64_t T_id, int64_t n,
    const std::function<void(const DeviceDataPoint&)>& visit);

}  // namespace velmora::models::Device
