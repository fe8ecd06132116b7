/*
 * Describes a row of device settings twice: as a plain struct with default values, and as a
 * compile-time column table that ties each column name to its member by pointer. A new column has
 * to be added to both, and the static_assert at the end checks the table while compiling.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/gtime.hpp"
#include "models/record.hpp"

namespace velmora::models::Device {

/// One row of `device_parameter`; declared and synchronised for the platform,
/// never queried here.
struct DeviceParameter {
  int64_t Id = 0;
  std::string T_sn;
  std::string T_devName;
  int64_t T_uploadTime = 0;
  int64_t T_saveTime = 0;
  int64_t T_overrunSave = 0;
  int64_t T_overrunAlarm = 0;
  int64_t T_outageAlarm = 0;
  int64_t T_lostAlarm = 0;
  int64_t T_warningTime = 0;
  int64_t T_warningDelay = 0;
  int64_t T_batteryLimit = 0;
  int64_t T_enwarning = 0;
  // This member and the next five, up to T_chDecTotal, are NOT NULL columns with an empty default,
  // which an untouched std::string matches.
  std::string T_company;
  std::string T_btname;
  std::string T_btserverID;
  std::string T_btchar;
  std::string T_decTotal;
  std::string T_chDecTotal;
  std::string T_uuid;
  int64_t T_Msid = 0;
  int64_t T_SendState = 0;
  // Starts at 1, the same value as the column default in the table below, so a fresh object and a
  // row inserted without this column agree.
  int64_t T_State = 1;
  Time CreateTime;
  Time UpdateTime;

  /// "device_parameter".
  static std::string_view TableName();
};

namespace device_parameter_columns {
using namespace record;
using P = DeviceParameter;
// Each entry names the column and the member that holds it; a text entry adds its size, and
// not_null adds the default as text, even for integers.
inline constexpr auto kTable = table<P>(
    "models/Device", "DeviceParameter", "device_parameter", id(&P::Id),
    indexed(text("T_sn", &P::T_sn, 256)), text("T_devName", &P::T_devName, 256),
    integer("T_uploadTime", &P::T_uploadTime), integer("T_saveTime", &P::T_saveTime),
    integer("T_overrunSave", &P::T_overrunSave), integer("T_overrunAlarm", &P::T_overrunAlarm),
    integer("T_outageAlarm", &P::T_outageAlarm), integer("T_lostAlarm", &P::T_lostAlarm),
    integer("T_warningTime", &P::T_warningTime), integer("T_warningDelay", &P::T_warningDelay),
    integer("T_batteryLimit", &P::T_batteryLimit), integer("T_enwarning", &P::T_enwarning),
    not_null(text("T_company", &P::T_company, 256), ""),
    not_null(text("T_btname", &P::T_btname, 256), ""),
    not_null(text("T_btserverID", &P::T_btserverID, 256), ""),
    not_null(text("T_btchar", &P::T_btchar, 256), ""),
    not_null(text("T_decTotal", &P::T_decTotal, 256), ""),
    not_null(text("T_chDecTotal", &P::T_chDecTotal, 256), ""), text("T_uuid", &P::T_uuid, 256),
    // A plain integer field, unlike the limit set's 64-bit one.
    not_null(integer("T_Msid", &P::T_Msid), "0"),
    not_null(integer("T_SendState", &P::T_SendState), "0"),
    not_null(integer("T_State", &P::T_State), "1"), create_time(&P::CreateTime),
    update_time(&P::UpdateTime));
}  // namespace device_parameter_columns

/// The columns of `device_parameter`.
inline constexpr auto kDeviceParameterTable = device_parameter_columns::kTable;
// A declaration that breaks the rules of well_formed stops the build instead of failing at run
// time.
static_assert(record::well_formed(kDeviceParameterTable));

}  // namespace velmora::models::Device
