#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_set>

namespace velmora::models::Device {

/// The serials of the devices that have a sensor of company `T_pid`, as
/// stored, into `out`. Returns the statement's failure (`out` empty).
[[nodiscard]] std::error_code Read_DeviceSensor_Serials_ByPid(int64_t T_pid,
                                                              std::unordered_set<std::string>& out);

}  // namespace velmora::models::Device
