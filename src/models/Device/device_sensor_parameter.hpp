#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "json/writer.hpp"
#include "models/gtime.hpp"
#include "store/cache.hpp"

namespace velmora::models::Device {

/// The parameter cache, filled by the platform's other services: one limit
/// set per "<serial>|<sensor number>".
inline std::shared_ptr<store::Cache> redisCache_DeviceSensorParameter;

/// One row of `device_sensor_parameter`.
struct DeviceSensorParameter {
  int64_t Id = 0;
  std::string T_sn;
  int64_t T_id = 0;
  std::string T_name;
  float T_Tlower = 0;
  float T_Tupper = 0;
  float T_RHlower = 0;
  float T_RHupper = 0;
  int64_t T_enprel = 0;
  float T_tprel = 0;
  float T_tpreu = 0;
  float T_hprel = 0;
  float T_hpreu = 0;
  int64_t T_en = 0;
  int64_t T_free = 0;
  std::string T_uuid;
  int64_t T_Msid = 0;
  int64_t T_SendState = 0;
  int64_t T_State = 0;
  Time CreateTime;
  Time UpdateTime;
};

/// One alarm-limit set as clients and the parameter cache see it.
struct DeviceSensorParameter_R {
  float T_Tlower = 0;
  float T_Tupper = 0;
  float T_RHlower = 0;
  float T_RHupper = 0;
  int64_t T_enprel = 0;
  float T_tprel = 0;
  float T_tpreu = 0;
  float T_hprel = 0;
  float T_hpreu = 0;
  int64_t T_en = 0;
  int64_t T_free = 0;
  JsonTime T_time;
};

void write_json(json::Writer& w, const DeviceSensorParameter_R& r);

/// The limit set of a cached document. A document that is not JSON or whose
/// limit members have the wrong types gives the empty set; a `T_time` that is
/// neither null nor a time text leaves the zero time and ends the decoding.
[[nodiscard]] DeviceSensorParameter_R decode_DeviceSensorParameter_R(std::string_view document);

/// The cached limit set under entry `key` and whether the entry was found;
/// the empty set and false on a miss or an unavailable cache.
[[nodiscard]] std::pair<DeviceSensorParameter_R, bool> Redis_DeviceSensorParameter_Get(
    std::string_view key);

/// The response form of one limit-set row.
[[nodiscard]] DeviceSensorParameter_R DeviceSensorParameterTo_DeviceSensorParameter_R(
    const DeviceSensorParameter& r);

/// The limit set in force for one sensor, from the cache (a failing cache
/// reads as a miss) or else the database, into `set` with whether one was
/// `found`. Returns the database's failure (the empty set then).
[[nodiscard]] std::error_code Read_V2DeviceSensorParameter(std::string_view T_sn, int64_t T_id,
                                                           DeviceSensorParameter_R& set,
                                                           bool& found);

/// The limit set in force for one sensor, from the cache or else the
/// database, and whether one was found; the empty set and false otherwise.
[[nodiscard]] std::pair<DeviceSensorParameter_R, bool> Read_V2DeviceSensorParameter(
    std::string_view T_sn, int64_t T_id);

}  // namespace velmora::models::Device
