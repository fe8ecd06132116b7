#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/writer.hpp"
#include "models/Device/device_data.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "models/gtime.hpp"
#include "models/record.hpp"
#include "store/cache.hpp"

namespace velmora::models::Device {

/// The sensor cache; opened at start and not otherwise used by this service.
inline std::shared_ptr<store::Cache> redisCache_DeviceSensor;

/// One row of `device_sensor`.
struct DeviceSensor {
  std::string T_sn;
  int64_t T_id = 0;
  std::string T_name;
  int64_t T_pid = 0;
  std::string T_Class;
  std::string T_Notice;
  int64_t T_datashow = 0;
  int64_t T_sort = 0;
  std::string T_3dview;
  int64_t T_Dattery = 0;
  std::string T_Site;
  int64_t T_type = 0;
  int64_t T_give = 0;
  int64_t T_monitor = 0;
  int64_t T_online = 0;
  int64_t T_online_s = 0;
  Time CreateTime;
  Time UpdateTime;
};

namespace device_sensor_columns {
using namespace record;
using S = DeviceSensor;
inline constexpr auto kTable = table<S>(
    "models/Device", "DeviceSensor", "device_sensor", primary(text("T_sn", &S::T_sn, 256)),
    integer("T_id", &S::T_id), text("T_name", &S::T_name, 256),
    indexed(integer("T_pid", &S::T_pid)), text("T_Class", &S::T_Class, 256),
    text("T_Notice", &S::T_Notice, 256),
    indexed(not_null(integer("T_datashow", &S::T_datashow), "0")),
    indexed(not_null(integer("T_sort", &S::T_sort), "0")), text("T_3dview", &S::T_3dview, 256),
    integer("T_Dattery", &S::T_Dattery), text("T_Site", &S::T_Site, 200),
    indexed(integer("T_type", &S::T_type)), indexed(not_null(integer("T_give", &S::T_give), "0")),
    indexed(integer("T_monitor", &S::T_monitor)),
    indexed(not_null(integer("T_online", &S::T_online), "0")),
    indexed(not_null(integer("T_online_s", &S::T_online_s), "0")), create_time(&S::CreateTime),
    update_time(&S::UpdateTime));

// What the directory reads of a row, in select order.
inline constexpr auto kDirectory =
    select(kTable, &S::T_sn, &S::T_id, &S::T_name, &S::T_3dview, &S::T_sort, &S::T_Dattery,
           &S::T_Site, &S::T_monitor, &S::T_datashow);
}  // namespace device_sensor_columns

/// The columns of `device_sensor`.
inline constexpr auto kDeviceSensorTable = device_sensor_columns::kTable;
static_assert(record::well_formed(kDeviceSensorTable));
/// The columns the sensor directory selects.
inline constexpr auto kDeviceSensorDirectory = device_sensor_columns::kDirectory;

/// One item of the sensor directory.
struct DeviceSensor_R {
  std::string T_sn;
  int64_t T_id = 0;
  std::string T_name;
  std::string T_3dview;
  int64_t T_sort = 0;
  int64_t T_Dattery = 0;
  std::string T_Site;
  int64_t T_monitor = 0;
  int64_t T_online = 0;
  int64_t T_datashow = 0;
  DeviceData_R T_DeviceSensorData;
  DeviceSensorParameter_R T_DeviceSensorParameter;
};

void write_json(json::Writer& w, const DeviceSensor_R& r);

struct DeviceSensorList {
  std::vector<DeviceSensor_R> list;
  int64_t cnt = 0;
};

/// One page of company `T_pid`'s listed sensors matching the filters, with
/// the number of all matches, into `out`; a failing statement gives an empty
/// list or a count of 0. Returns the first failure, of any statement
/// (limit-set lookups included).
[[nodiscard]] std::error_code Read_DeviceSensor_class_ALL_1(
    int64_t T_pid, int64_t T_Class_id, int64_t page, int64_t page_z, std::string_view T_sn,
    std::string_view T_name, std::string_view SN_type, DeviceSensorList& out);

/// The LIKE pattern that finds `filter` anywhere: percent signs in it are
/// matched literally, nothing else is escaped.
[[nodiscard]] std::string contains_pattern(std::string_view filter);

}  // namespace velmora::models::Device
