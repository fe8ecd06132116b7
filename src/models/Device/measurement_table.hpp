#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "store/db.hpp"

// The pieces every statement on one device's measurement table shares: the
// quoted table name and the conditions on sensor number and time.
namespace velmora::models::Device {

/// The time conditions of one sensor's statements. A bound of one byte or
/// less is no bound. The database compares the column with the bound text; a
/// text it cannot read as a DATETIME would compare as the zero date, so its
/// CAST (NULL then) must also succeed and such a bound matches nothing.
struct TimeBounds {
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;

  TimeBounds(std::string_view s, std::string_view e);

  /// " WHERE t_id = ?" and the conditions of the bounds that are set.
  [[nodiscard]] std::string where() const;
};

/// "`z_device_data_<sn>`"; `sn` must be an acceptable serial.
[[nodiscard]] std::string measurement_table(std::string_view sn);

/// Runs `sql` (built with TimeBounds::where) with the sensor number, the
/// bounds that are set and then `extra`, in that order; returns its failure.
[[nodiscard]] std::error_code query_measurements(
    const std::string& sql, int64_t id, const TimeBounds& b, std::initializer_list<int64_t> extra,
    std::span<const store::Column> columns, const std::function<void(const store::Row&)>& on_row);

}  // namespace velmora::models::Device
