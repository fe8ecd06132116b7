#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The sensor list of a history request, "serial,number|serial,number|...",
// narrowed to the pairs the signed-in company owns.
namespace velmora::models::Device {

enum class SensorListErrc {
  too_many_sensors = 1,  // more pairs than History_MaxSensors
};
const std::error_category& sensor_list_category();
std::error_code make_error_code(SensorListErrc e);

}  // namespace velmora::models::Device

template <>
struct std::is_error_code_enum<velmora::models::Device::SensorListErrc> : std::true_type {};

namespace velmora::models::Device {

/// Calls `f(serial, number text)` for every piece of `T_snid` that has
/// exactly two parts at ",", in order; false from `f` stops the walk.
template <class F>
void for_each_pair(std::string_view T_snid, F&& f) {
  size_t pos = 0;
  while (true) {
    const size_t bar = T_snid.find('|', pos);
    const std::string_view piece =
        T_snid.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    const size_t comma = piece.find(',');
    if (comma != std::string_view::npos && piece.find(',', comma + 1) == std::string_view::npos) {
      if (!f(piece.substr(0, comma), piece.substr(comma + 1))) return;
    }
    if (bar == std::string_view::npos) return;
    pos = bar + 1;
  }
}

/// The accepted pairs of one request and the distinct sensors they name.
struct SensorSelection {
  struct Sensor {
    std::string sn;  // as the database holds it
    int64_t id = 0;
  };
  struct Entry {
    std::string_view sn;      // as requested
    std::string_view number;  // as requested
    size_t sensor = 0;        // index into `sensors`
  };
  std::vector<Entry> entries;   // in request order, repeats included
  std::vector<Sensor> sensors;  // each once, in order of first mention
};

/// The pairs of `T_snid` owned by company `T_pid` into `out`; `T_snid` must
/// outlive it. A request naming more pairs than History_MaxSensors runs no
/// statement, prints its line and returns too_many_sensors; an outage during
/// the checks is returned (`out` empty then).
[[nodiscard]] std::error_code select_sensors(int64_t T_pid, std::string_view T_snid,
                                             SensorSelection& out);

}  // namespace velmora::models::Device
