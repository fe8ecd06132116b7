#pragma once

#include <string_view>

// Value rules shared by the device queries.
namespace velmora::models::Device {

/// `d` as a 32-bit float; beyond the float range, the infinity of its sign.
[[nodiscard]] float narrow_float(double d);

/// True when `sn` may name a measurement table: 1 to 50 of [A-Za-z0-9_].
[[nodiscard]] bool acceptable_serial(std::string_view sn);

}  // namespace velmora::models::Device
