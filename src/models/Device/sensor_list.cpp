/*
 * Turns the text of a sensor list into a selection in two walks over the same text. The first
 * counts pairs and usable serials without the database; the second asks a SensorOwnership about
 * each usable pair and fills the entries and sensors. The limit check sits between them, so an
 * oversized list costs no ownership statement. Entries hold views into the caller's text, while
 * stored serials are owned copies.
 */
#include "models/Device/sensor_list.hpp"

#include <map>
#include <optional>
#include <utility>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Device/device_values.hpp"
#include "models/Device/history_settings.hpp"
#include "models/Device/sensor_ownership.hpp"
#include "text/integer.hpp"

namespace velmora::models::Device {
namespace {

class SensorListCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sensor list"; }
  std::string message(int) const override {
    return "the sensor list names more pairs than History_MaxSensors";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return error::Kind::bad_input;
  }
};

}  // namespace

const std::error_category& sensor_list_category() {
  static const SensorListCategory category;
  return category;
}

std::error_code make_error_code(SensorListErrc e) {
  return {static_cast<int>(e), sensor_list_category()};
}

std::error_code select_sensors(int64_t T_pid, std::string_view T_snid, SensorSelection& out) {
  out = SensorSelection{};
  const int64_t max_sensors = history_limits().max_sensors;
  int64_t pairs = 0;
  size_t candidates = 0;
  // Pairs with an unacceptable serial count towards the limit but not as candidates. With a limit
  // of 2, "a,1|b,2|c,3|d,4" stops at the third pair with pairs = 3.
  for_each_pair(T_snid, [&](std::string_view sn, std::string_view) {
    if (acceptable_serial(sn)) ++candidates;
    return ++pairs <= max_sensors;
  });
  if (pairs > max_sensors) {
    console::out("sensor list refused: more than " + std::to_string(max_sensors) +
                 " pairs (History_MaxSensors)");
    return SensorListErrc::too_many_sensors;
  }
  if (candidates == 0) return {};

  SensorOwnership ownership(T_pid, candidates);
  std::map<std::pair<std::string, int64_t>, size_t> index;  // stored sensor to its place
  for_each_pair(T_snid, [&](std::string_view sn, std::string_view number) {
    if (ownership.error()) return false;
    if (!acceptable_serial(sn)) return true;
    const int64_t id = text::to_int64(number);
    std::optional<std::string> stored = ownership.stored_serial(sn, id);
    if (!stored) return true;
    // Keying by the stored serial lets two requested spellings of one sensor share a place in
    // sensors.
    auto [it, fresh] = index.try_emplace({*stored, id}, out.sensors.size());
    if (fresh) out.sensors.push_back({std::move(*stored), id});
    out.entries.push_back({sn, number, it->second});
    return true;
  });
  // An outage may have stopped the walk midway, so the partial selection is dropped.
  if (ownership.error()) {
    out = SensorSelection{};
    return ownership.error();
  }
  return {};
}

}  // namespace velmora::models::Device
