#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The demo company: its devices, sensors, limit sets and the readings they
// would have recorded. Everything here is made up and deterministic.
namespace velmora::demo {

inline constexpr int64_t kDemoCompany = 1;
inline constexpr int64_t kOtherCompany = 2;
inline constexpr int64_t kReadingStepSeconds = 300;
inline constexpr int64_t kHistoryDays = 30;

enum class Climate { cold_room, freezer, ambient };

struct Limits {
  double t_lower = 0, t_upper = 0, rh_lower = 0, rh_upper = 0;
};

struct DeviceSpec {
  std::string sn;
  int64_t pid = kDemoCompany;
  std::string name;
  std::string site;
};

struct SensorSpec {
  std::string sn;
  int64_t id = 0;
  int64_t pid = kDemoCompany;
  std::string name;
  std::string site;
  std::string classes;  // t__class, e.g. "C1|C3|"
  Climate climate = Climate::cold_room;
  int64_t sort = 0;
  bool cached = false;         // gets a parameter-cache entry
  bool middle_unsent = false;  // middle limit set state 2 but never sent
  int64_t history_days = kHistoryDays;
};

/// One limit set of a sensor: which period it covers and how it is stored.
enum class LimitSetAge { oldest, middle, current };

struct Reading {
  double t = 0;
  double rh = 0;
};

/// The devices, every company included.
const std::vector<DeviceSpec>& devices();

/// The sensors, every company included, in directory order within a company.
const std::vector<SensorSpec>& sensors();

/// The limits of a sensor's limit set of the given age.
Limits limits_for(const SensorSpec& s, LimitSetAge age);

/// The reading a sensor takes at `unix_seconds`: a daily cycle around its
/// climate, a little noise and now and then an excursion past its limits.
Reading reading_at(const SensorSpec& s, int64_t unix_seconds);

/// The age of the limit set in force at `unix_seconds` when the readings end
/// at `end_unix` (the oldest covers what lies 20 or more days back).
LimitSetAge age_at(int64_t unix_seconds, int64_t end_unix);

/// Seconds before the end at which a limit set of the given age was created.
int64_t created_before_end(LimitSetAge age);

}  // namespace velmora::demo
