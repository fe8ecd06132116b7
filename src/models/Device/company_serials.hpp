#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace velmora::models::Device {

/// The serials of the devices that have a sensor of company `T_pid`, as
/// stored; empty (the failure printed) when the statement fails.
[[nodiscard]] std::unordered_set<std::string> Read_DeviceSensor_Serials_ByPid(int64_t T_pid);

}  // namespace velmora::models::Device
