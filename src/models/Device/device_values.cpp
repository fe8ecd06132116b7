/*
 * Narrows doubles without an out-of-range cast and admits serials byte by byte, by ASCII range
 * rather than locale.
 */
#include "models/Device/device_values.hpp"

#include <cfloat>
#include <limits>

namespace velmora::models::Device {

float narrow_float(double d) {
  // A cast from beyond the float range is undefined, so both ends are tested first; NaN passes
  // both tests.
  if (d > static_cast<double>(FLT_MAX)) return std::numeric_limits<float>::infinity();
  if (d < -static_cast<double>(FLT_MAX)) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool acceptable_serial(std::string_view sn) {
  if (sn.empty() || sn.size() > 50) return false;
  for (char c : sn) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velmora::models::Device
