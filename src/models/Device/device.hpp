#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "models/gtime.hpp"
#include "store/cache.hpp"

namespace velmora::models::Device {

/// The device cache; opened at start and not otherwise used by this service.
inline std::shared_ptr<store::Cache> redisCache_Device;

/// One row of `device`; declared and synchronised for the platform, never queried here.
struct Device {
  std::string T_sn;
  int64_t T_pid = 0;
  std::string T_MSISDN;
  std::string T_devName;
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

}  // namespace velmora::models::Device
