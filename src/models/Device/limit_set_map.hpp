#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "models/Device/device_sensor_parameter.hpp"
#include "models/record.hpp"

// The limit sets a sensor's measurements name, keyed by limit-set id.
namespace velmora::models::Device {

/// The part of a limit set that a measurement record carries.
struct DeviceSensorParameter_M {
  std::string T_name;
  float T_Tlower = 0;
  float T_Tupper = 0;
  float T_RHlower = 0;
  float T_RHupper = 0;
};

/// Limit-set id to its limits, for one sensor.
using LimitSetMap = std::unordered_map<int64_t, DeviceSensorParameter_M>;

/// The columns a limit-set map selects: the id and what a record carries.
inline constexpr auto kLimitSetMapColumns = record::select(
    kDeviceSensorParameterTable, &DeviceSensorParameter::Id, &DeviceSensorParameter::T_name,
    &DeviceSensorParameter::T_Tlower, &DeviceSensorParameter::T_Tupper,
    &DeviceSensorParameter::T_RHlower, &DeviceSensorParameter::T_RHupper);

/// The limit sets in force or once sent of one sensor into `maps`; returns
/// the statement's failure (the map is then empty).
[[nodiscard]] std::error_code Read_DeviceSensorParameter_Map_All(std::string_view T_sn,
                                                                 int64_t T_id, LimitSetMap& maps);

/// Read_DeviceSensorParameter_Map_All for a history path: a rejected
/// statement prints its line and leaves the map empty; only an outage is
/// returned.
[[nodiscard]] std::error_code limit_sets_or_none(std::string_view T_sn, int64_t T_id,
                                                 LimitSetMap& maps);

/// A limit set whatever its state now, and whether it is in force.
struct LimitSetRow {
  DeviceSensorParameter_M limits;
  bool In_force = false;  // state 1, or state 2 once sent
};

/// Limit-set id to its row, for one sensor.
using LimitSetRows = std::unordered_map<int64_t, LimitSetRow>;

/// The columns a limit-set row selects: those of the map and the states.
inline constexpr auto kLimitSetRowColumns = record::select(
    kDeviceSensorParameterTable, &DeviceSensorParameter::Id, &DeviceSensorParameter::T_name,
    &DeviceSensorParameter::T_Tlower, &DeviceSensorParameter::T_Tupper,
    &DeviceSensorParameter::T_RHlower, &DeviceSensorParameter::T_RHupper,
    &DeviceSensorParameter::T_SendState, &DeviceSensorParameter::T_State);

/// Every limit set of one sensor, withdrawn ones too, into `rows`: the limits
/// a reading was taken under stay its limits. Returns the statement's
/// failure (the rows are then empty).
[[nodiscard]] std::error_code Read_DeviceSensorParameter_Rows_All(std::string_view T_sn,
                                                                  int64_t T_id, LimitSetRows& rows);

/// The entry of `maps` under `sp`, or limits that are all empty.
[[nodiscard]] const DeviceSensorParameter_M& limits_of(const LimitSetMap& maps, int64_t sp);

}  // namespace velmora::models::Device
