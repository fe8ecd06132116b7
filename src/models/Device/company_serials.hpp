#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_set>

#include "models/Device/device_sensor.hpp"

namespace velmora::models::Device {

/// The column the company's serials select.
inline constexpr auto kCompanySerialColumns =
    record::select(kDeviceSensorTable, &DeviceSensor::T_sn);

/// The serials of the devices that have a sensor of company `T_pid`, as
/// stored, into `out`. Returns the statement's failure (`out` empty).
[[nodiscard]] std::error_code Read_DeviceSensor_Serials_ByPid(int64_t T_pid,
                                                              std::unordered_set<std::string>& out);

}  // namespace velmora::models::Device
