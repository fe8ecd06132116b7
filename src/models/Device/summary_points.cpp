#include "models/Device/summary_points.hpp"

#include <string>
#include <vector>

#include "console/console.hpp"
#include "models/Device/device_data.hpp"
#include "models/Device/device_values.hpp"
#include "models/Device/measurement_table.hpp"

namespace velmora::models::Device {

std::error_code read_points_oldest_first(std::string_view SN, int64_t T_id,
                                         std::string_view Time_start_, std::string_view Time_end_,
                                         const std::function<void(const DeviceDataPoint&)>& visit) {
  if (!acceptable_serial(SN)) return std::make_error_code(std::errc::invalid_argument);
  const TimeBounds bounds(Time_start_, Time_end_);
  static const std::string kColumns = summary_point_columns();
  static const std::vector<store::Column> kKinds = [] {
    std::vector<store::Column> k(kDeviceDataPointValues.kinds.begin(),
                                 kDeviceDataPointValues.kinds.end());
    k.push_back(store::Column::datetime);
    return k;
  }();
  const std::string sql = "SELECT " + kColumns + " FROM " + measurement_table(SN) + bounds.where() +
                          " ORDER BY t_time, ID";
  console::out(sql);
  DeviceData_ row;
  DeviceDataPoint p;
  return query_measurements(sql, T_id, bounds, {}, kKinds, [&](const store::Row& q) {
    kDeviceDataPointValues.read(q, row);
    p.T_sp = row.T_sp;
    p.T_t = row.T_t;
    p.T_rh = row.T_rh;
    p.T_time = q.datetime(kDeviceDataPointValues.fields.size());
    visit(p);
  });
}

}  // namespace velmora::models::Device
