#pragma once

#include <cstdint>
#include <string_view>

// Value rules shared by the device queries.
namespace velmora::models::Device {

/// A sensor by serial and number; `T_sn` views text the caller keeps.
struct SensorKey {
  std::string_view T_sn;
  int64_t T_id = 0;
};

/// `d` as a 32-bit float; beyond the float range, the infinity of its sign.
[[nodiscard]] float narrow_float(double d);

/// True when `sn` may name a measurement table: 1 to 50 of [A-Za-z0-9_].
[[nodiscard]] bool acceptable_serial(std::string_view sn);

}  // namespace velmora::models::Device
