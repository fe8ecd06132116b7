/*
 * Builds the select lists of history records and summary points, each with the time as last
 * column.
 */
#include "models/Device/device_data.hpp"

namespace velmora::models::Device {

std::string history_record_columns() {
  return kDeviceDataHistoryValues.columns() + ", DATE_FORMAT(t_time, '%Y-%m-%d %H:%i:%s')";
}

std::string summary_point_columns() { return kDeviceDataPointValues.columns() + ", t_time"; }

}  // namespace velmora::models::Device
