/*
 * Decides whether a company owns a (serial, id) pair and under which spelling it is stored. Small
 * requests go straight to one statement per distinct pair; larger ones first load the company's
 * sensors into an exact and a case-folded set, which settle many pairs in memory. Pairs the sets
 * cannot settle go to ask(), whose answers are remembered in asked_. An outage lands in error_,
 * which the caller must check, because the answer itself then looks like "not owned".
 */
#include "models/Device/sensor_ownership.hpp"

#include <vector>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Device/device_sensor.hpp"
#include "models/Device/device_values.hpp"
#include "store/db.hpp"
#include "text/escape.hpp"

namespace velmora::models::Device {
namespace {

constexpr size_t kDirectLimit = 16;

// The NUL keeps the two parts apart: without it ("a1", 2) and ("a", 12) would both give "a12".
std::string make_key(std::string_view sn, int64_t id) {
  std::string k(sn);
  k += '\0';
  k += std::to_string(id);
  return k;
}

std::string fold(std::string_view s) {
  std::string f(s);
  for (char& c : f)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return f;
}

void print_rejected(std::string_view what, const std::error_code& err) {
  console::out(std::string(what) + " rejected: " + text::escape_controls(err.message()));
}

}  // namespace

SensorOwnership::SensorOwnership(int64_t pid, size_t candidates) : pid_(pid) {
  // 16 candidates are still asked one by one; 17 trigger the prefetch.
  if (candidates > kDirectLimit) prefetch();
}

std::optional<std::string> SensorOwnership::stored_serial(std::string_view sn, int64_t id) {
  if (prefetched_) {
    if (exact_.count(make_key(sn, id)) != 0) return std::string(sn);
    // ASCII folding can rule a pair out only while the stored serials are all regular. One
    // irregular serial might equal the request under the collation in ways folding misses, so the
    // database decides then.
    if (!irregular_ && folded_.count(make_key(fold(sn), id)) == 0) return std::nullopt;
  }
  std::string key = make_key(sn, id);
  if (auto it = asked_.find(key); it != asked_.end()) return it->second;
  std::optional<std::string> stored = ask(sn, id);
  // Empty answers are kept too, so a repeated pair that was not found or was rejected runs no
  // second statement.
  asked_.emplace(std::move(key), stored);
  return stored;
}

std::optional<std::string> SensorOwnership::ask(std::string_view sn, int64_t id) {
  // Several stored spellings may match under the collation: the request's
  // own wins, else the first usable one in byte order.
  std::vector<std::string> found;
  const std::error_code err = store::query(
      "SELECT t_sn FROM device_sensor WHERE t_sn = ? AND t_id = ? AND t_pid = ? LIMIT 16",
      {sn, id, pid_}, {store::Column::text},
      [&](const store::Row& q) { found.emplace_back(q.text(0)); });
  if (err) {
    if (error::is_outage(err)) {
      if (!error_) error_ = err;
    } else {
      print_rejected("ownership of " + text::escape_controls(sn) + " " + std::to_string(id), err);
    }
    return std::nullopt;
  }
  const std::string* best = nullptr;
  for (const std::string& s : found) {
    // An exact match ends the search at once; acceptable_serial is applied only to the other
    // spellings.
    if (s == sn) return s;
    if (acceptable_serial(s) && (best == nullptr || s < *best)) best = &s;
  }
  if (best == nullptr && !found.empty()) {
    console::out("sensor " + text::escape_controls(sn) + " " + std::to_string(id) +
                 " not read: its stored serial cannot name a measurement table");
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

void SensorOwnership::prefetch() {
  static constexpr auto kPairs =
      record::select(kDeviceSensorTable, &DeviceSensor::T_sn, &DeviceSensor::T_id);
  static const std::string kSql =
      "SELECT " + kPairs.columns() + " FROM device_sensor WHERE t_pid = ? AND t_id IS NOT NULL";
  DeviceSensor row;
  const std::error_code err = record::query(kSql, {pid_}, kPairs, [&](const store::Row& q) {
    kPairs.read(q, row);
    if (!acceptable_serial(row.T_sn)) irregular_ = true;
    exact_.insert(make_key(row.T_sn, row.T_id));
    folded_.insert(make_key(fold(row.T_sn), row.T_id));
  });
  // Without the company's list every pair is asked on its own.
  prefetched_ = !err;
  if (!err) return;
  exact_.clear();
  folded_.clear();
  if (error::is_outage(err)) {
    error_ = err;
  } else {
    print_rejected("sensors of company " + std::to_string(pid_), err);
  }
}

}  // namespace velmora::models::Device
