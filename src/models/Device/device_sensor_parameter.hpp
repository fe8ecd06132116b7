#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "models/Device/device_values.hpp"
#include "models/gtime.hpp"
#include "models/record.hpp"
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

namespace device_sensor_parameter_columns {
using namespace record;
using P = DeviceSensorParameter;
inline constexpr auto kTable = table<P>(
    "models/Device", "DeviceSensorParameter", "device_sensor_parameter", id(&P::Id),
    indexed(text("T_sn", &P::T_sn, 256)), indexed(integer("T_id", &P::T_id)),
    text("T_name", &P::T_name, 256), real("T_Tlower", &P::T_Tlower), real("T_Tupper", &P::T_Tupper),
    real("T_RHlower", &P::T_RHlower), real("T_RHupper", &P::T_RHupper),
    not_null(integer("T_enprel", &P::T_enprel), "0"), real("T_tprel", &P::T_tprel),
    real("T_tpreu", &P::T_tpreu), real("T_hprel", &P::T_hprel), real("T_hpreu", &P::T_hpreu),
    not_null(integer("T_en", &P::T_en), "0"), not_null(integer("T_free", &P::T_free), "0"),
    text("T_uuid", &P::T_uuid, 256), not_null(bigint("T_Msid", &P::T_Msid), "0"),
    not_null(integer("T_SendState", &P::T_SendState), "0"),
    not_null(integer("T_State", &P::T_State), "0"), create_time(&P::CreateTime),
    update_time(&P::UpdateTime));

// What the response form of a limit set needs, in select order.
inline constexpr auto kLimits = select(
    kTable, &P::T_Tlower, &P::T_Tupper, &P::T_RHlower, &P::T_RHupper, &P::T_enprel, &P::T_tprel,
    &P::T_tpreu, &P::T_hprel, &P::T_hpreu, &P::T_en, &P::T_free, &P::CreateTime);
}  // namespace device_sensor_parameter_columns

/// The columns of `device_sensor_parameter`.
inline constexpr auto kDeviceSensorParameterTable = device_sensor_parameter_columns::kTable;
static_assert(record::well_formed(kDeviceSensorParameterTable));
/// The columns a limit-set lookup selects.
inline constexpr auto kDeviceSensorParameterLimits = device_sensor_parameter_columns::kLimits;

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

/// The parameter-cache entry key of a sensor: "<serial>|<number>".
[[nodiscard]] std::string parameter_key(std::string_view T_sn, int64_t T_id);

/// The limit sets in force for `sensors`, one per sensor in `sets` (the empty
/// set where there is none), as Read_V2DeviceSensorParameter finds them: the
/// parameter cache asked once for all (a failing cache reads as all missing),
/// the database once for those it lacks. Returns the database's failure;
/// the sensors it should have answered keep the empty set.
[[nodiscard]] std::error_code read_limit_sets(std::span<const SensorKey> sensors,
                                              std::vector<DeviceSensorParameter_R>& sets);

}  // namespace velmora::models::Device
