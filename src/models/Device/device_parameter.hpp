#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/gtime.hpp"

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
  std::string T_company;
  std::string T_btname;
  std::string T_btserverID;
  std::string T_btchar;
  std::string T_decTotal;
  std::string T_chDecTotal;
  std::string T_uuid;
  int64_t T_Msid = 0;
  int64_t T_SendState = 0;
  int64_t T_State = 1;
  Time CreateTime;
  Time UpdateTime;

  /// "device_parameter".
  static std::string_view TableName();
};

}  // namespace velmora::models::Device
