/*
 * Describes a device row twice, as a struct and as a compile-time table that ties each member to a
 * column by member pointer. The two must change together: a member's type has to fit the column
 * helper it is passed to, and its initial value matches the default text given to `not_null`.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "models/gtime.hpp"
#include "models/record.hpp"
#include "store/cache.hpp"

namespace velmora::models::Device {

/// The device cache; opened at start and not otherwise used by this service.
inline std::shared_ptr<store::Cache> redisCache_Device;

/// One row of `device`; declared and synchronised for the platform, never queried here.
struct Device {
  // The primary key; this table has no numeric id.
  std::string T_sn;
  int64_t T_pid = 0;
  std::string T_MSISDN;
  std::string T_devName;
  // Starts at 1 like the "1" in the table below, so a default-built Device agrees with the
  // column's default.
  int64_t T_protocol = 1;
  Time T_VerifyTime;
  Time T_CalibrationTime;
  int64_t T_ist = 1;
  int64_t T_ish = 1;
  int64_t T_Dattery = 0;
  std::string T_Site;
  int64_t T_type = 0;
  int64_t T_give = 1;
  int64_t T_monitor = 0;
  int64_t T_online = 1;
  int64_t T_online_s = 0;
  std::string T_model;
  std::string T_sver;
  std::string T_hver;
  std::string T_imei;
  std::string T_iccid;
  int64_t T_State = 1;
  Time CreateTime;
  Time UpdateTime;

  /// "device".
  static std::string_view TableName();
};

namespace device_columns {
using namespace record;
using D = Device;
// The helpers nest: `indexed(not_null(integer(...), "1"))` wraps one column step by step. The
// using-directive and the alias stay inside device_columns, so short names such as `text` do not
// spill into the Device namespace.
inline constexpr auto kTable = table<D>(
    "models/Device", "Device", "device", primary(text("T_sn", &D::T_sn, 256)),
    indexed(integer("T_pid", &D::T_pid)), text("T_MSISDN", &D::T_MSISDN, 256),
    text("T_devName", &D::T_devName, 256), not_null(integer("T_protocol", &D::T_protocol), "1"),
    datetime("T_VerifyTime", &D::T_VerifyTime),
    datetime("T_CalibrationTime", &D::T_CalibrationTime),
    not_null(integer("T_ist", &D::T_ist), "1"), not_null(integer("T_ish", &D::T_ish), "1"),
    integer("T_Dattery", &D::T_Dattery), text("T_Site", &D::T_Site, 200),
    indexed(integer("T_type", &D::T_type)), indexed(not_null(integer("T_give", &D::T_give), "1")),
    indexed(integer("T_monitor", &D::T_monitor)),
    indexed(not_null(integer("T_online", &D::T_online), "1")),
    indexed(not_null(integer("T_online_s", &D::T_online_s), "0")),
    text("T_model", &D::T_model, 200), text("T_sver", &D::T_sver, 200),
    text("T_hver", &D::T_hver, 200), text("T_imei", &D::T_imei, 200),
    text("T_iccid", &D::T_iccid, 200), indexed(not_null(integer("T_State", &D::T_State), "1")),
    create_time(&D::CreateTime), update_time(&D::UpdateTime));
}  // namespace device_columns

/// The columns of `device`.
inline constexpr auto kDeviceTable = device_columns::kTable;
// Checked while compiling, so a declaration that `well_formed` rejects stops the build.
static_assert(record::well_formed(kDeviceTable));

}  // namespace velmora::models::Device
