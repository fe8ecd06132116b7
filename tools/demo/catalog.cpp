/*
 * Holds the fixed lists of devices and sensors and computes their limits and readings from them. A
 * reading is a pure function of the sensor, the time and the process's time zone: a hash of serial
 * and number seeds the noise and picks the days with excursions, so nothing has to be stored to
 * get the same value again. Limits start from the climate's values and are varied by the age of
 * the limit set. age_at and created_before_end share the same boundaries, which ties a reading to
 * the set in force at its time.
 */
#include "catalog.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

namespace velmora::demo {
namespace {

constexpr int64_t kDay = 86400;

uint64_t mix(uint64_t x) {
  // splitmix64 finaliser: cheap, well spread, the same on every run.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The number is mixed in after the serial, so sensors of one device get different seeds. Changing
// either of them changes the sensor's noise and the days of its excursions.
uint64_t sensor_seed(const SensorSpec& s) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : s.sn) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return mix(h ^ static_cast<uint64_t>(s.id));
}

// Uniform in [-1, 1).
double noise(uint64_t seed, int64_t slot) {
  // The shift leaves 53 bits, which a double holds exactly. Scaling by 2^-52 gives [0, 2), so a
  // shifted value of 2^52 ends up as 0.
  return static_cast<double>(mix(seed ^ static_cast<uint64_t>(slot)) >> 11) * 0x1.0p-52 - 1.0;
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

// The daily swing plus noise stays inside even the tightened oldest limits. A cold room runs from
// 3.25 to 6.75 degrees against limits of 3 to 7, so only the excursions in reading_at cross them.
struct Climate_ {
  double t_mid, t_amp, rh_mid, rh_amp;
  Limits limits;
};

Climate_ climate_of(Climate c) {
  switch (c) {
    case Climate::freezer:
      return {-20.0, 1.6, 50.0, 8.0, {-25.0, -15.0, 30.0, 85.0}};
    case Climate::ambient:
      return {20.0, 3.0, 55.0, 12.0, {15.0, 25.0, 35.0, 75.0}};
    case Climate::cold_room:
      break;
  }
  return {5.0, 1.5, 62.0, 10.0, {2.0, 8.0, 40.0, 85.0}};
}

// Asks for the offset at that very moment, so summer time is followed through the history.
int64_t local_offset(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference can be
// kept. Serials must be unique, and those in the sensor list must occur here.
const std::vector<DeviceSpec>& devices() {
  static const std::vector<DeviceSpec> list = {
      {"VMCR240001", kDemoCompany, "Cold room A", "Warehouse north"},
      {"VMCR240002", kDemoCompany, "Cold room B", "Warehouse north"},
      {"VMFZ240001", kDemoCompany, "Freezer 1", "Warehouse south"},
      {"VMFZ240002", kDemoCompany, "Freezer 2", "Warehouse south"},
      {"VMAM240001", kDemoCompany, "Dry store", "Warehouse east"},
      {"VMAM240002", kDemoCompany, "Dispatch hall", "Loading dock"},
      {"VMTR240001", kDemoCompany, "Reefer truck 7", "On the road"},
      {"VMPH240001", kDemoCompany, "Pharmacy fridges", "Clinic"},
      {"VMOT990001", kOtherCompany, "Other company's room", "Elsewhere"},
  };
  return list;
}

const std::vector<SensorSpec>& sensors() {
  using C = Climate;
  static const std::vector<SensorSpec> list = [] {
    std::vector<SensorSpec> v = {
        {"VMCR240001", 1, kDemoCompany, "Cold room A door", "Bay 1", "C1|", C::cold_room},
        {"VMCR240001", 2, kDemoCompany, "Cold room A back wall", "Bay 1", "C1|", C::cold_room},
        {"VMCR240001", 3, kDemoCompany, "<script>alert(1)</script> & \"quotes\"", "Bay 1", "C1|C3|",
         C::cold_room},
        {"VMCR240002", 1, kDemoCompany, "Cold room B door", "Bay 2", "C1|", C::cold_room},
        {"VMCR240002", 2, kDemoCompany, "Cold room B centre", "=HYPERLINK(\"x\")", "C1|",
         C::cold_room},
        {"VMCR240002", 3, kDemoCompany, "Cold room B ceiling", "Bay 2", "C1|", C::cold_room},
        {"VMFZ240001", 1, kDemoCompany, "Freezer 1 top", "-B2 rack", "C2|", C::freezer},
        {"VMFZ240001", 2, kDemoCompany, "Freezer 1 bottom", "-B2 rack", "C2|", C::freezer},
        {"VMFZ240002", 1, kDemoCompany, "Freezer 2 top", "B3 rack", "C2|", C::freezer},
        {"VMFZ240002", 2, kDemoCompany, "Freezer 2 bottom", "B3 rack", "C2|C12|", C::freezer},
        {"VMAM240001", 1, kDemoCompany, "Dry store shelf 1", "Aisle 4", "C3|", C::ambient},
        {"VMAM240001", 2, kDemoCompany, "Dry store shelf 2", "Aisle 5", "C3|", C::ambient},
        {"VMAM240001", 3, kDemoCompany, "Dry store office", "Office", "C3|", C::ambient},
        {"VMAM240002", 1, kDemoCompany, "Dispatch gate", "Gate 1", "C3|C4|", C::ambient},
        {"VMAM240002", 2, kDemoCompany, "Dispatch staging", "Gate 2", "C3|C4|", C::ambient},
        {"VMTR240001", 1, kDemoCompany, "Reefer front", "Truck 7", "C4|", C::cold_room},
        {"VMTR240001", 2, kDemoCompany, "Reefer rear", "Truck 7", "C4|", C::cold_room},
        {"VMTR240001", 3, kDemoCompany, "Reefer cab", "Truck 7", "C4|", C::ambient},
        {"VMPH240001", 1, kDemoCompany, "Vaccine fridge", "Room 12", "C1|C12|", C::cold_room},
        {"VMPH240001", 2, kDemoCompany, "Insulin fridge", "Room 12", "C1|C12|", C::cold_room},
        {"VMOT990001", 1, kOtherCompany, "Other company probe", "Elsewhere", "C1|", C::cold_room},
    };
    // The flags follow from the position in the list: entries 0, 2, 4 and so on are cached, and 3,
    // 8, 13 and 18 have an unsent middle set. Inserting a sensor in between shifts the flags and
    // sort numbers of those after it.
    int64_t sort = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      v[i].sort = ++sort;
      v[i].cached = i % 2 == 0;
      v[i].middle_unsent = i % 5 == 3;
      if (v[i].pid != kDemoCompany) v[i].history_days = 1;
    }
    return v;
  }();
  return list;
}

// For a cold room the current temperature limits are 2 to 8, the middle set allows 2 to 8.5 and
// the oldest 3 to 7.
Limits limits_for(const SensorSpec& s, LimitSetAge age) {
  Limits l = climate_of(s.climate).limits;
  switch (age) {
    case LimitSetAge::oldest:
      // Tighter limits that were replaced later.
      l.t_lower += 1.0;
      l.t_upper -= 1.0;
      l.rh_lower += 5.0;
      l.rh_upper -= 5.0;
      break;
    case LimitSetAge::middle:
      l.t_upper += 0.5;
      break;
    case LimitSetAge::current:
      break;
  }
  return l;
}

Reading reading_at(const SensorSpec& s, int64_t unix_seconds) {
  const Climate_ c = climate_of(s.climate);
  const uint64_t seed = sensor_seed(s);
  // The cycle and the excursions follow the local clock, while the noise slot below counts in UTC
  // and so does not repeat when clocks go back.
  const int64_t local = unix_seconds + local_offset(unix_seconds);
  const int64_t day = local / kDay;
  const double hour = static_cast<double>(local % kDay) / 3600.0;
  // Readings within the same five minutes share their noise, so live values taken seconds apart
  // move only with the daily cycle.
  const int64_t slot = unix_seconds / kReadingStepSeconds;
  // Zero at 09:00, so temperature peaks at 15:00 and is lowest at 03:00; humidity runs the other
  // way.
  const double phase = 2.0 * std::numbers::pi * (hour - 9.0) / 24.0;

  double t = c.t_mid + c.t_amp * std::sin(phase) + 0.25 * noise(seed, slot);
  double rh = c.rh_mid - c.rh_amp * std::sin(phase) + 1.5 * noise(seed ^ 0x5bd1e995ULL, slot);

  // Every few days a door stays open, a defrost runs or the heating fails:
  // half an hour to an hour past the limits.
  const auto event_day = static_cast<int64_t>(seed % 5);
  // Slots 72 to 215 start between 06:00 and 17:55, so the eight slots, forty minutes, end before
  // midnight and the day check holds for all of them.
  const int64_t event_start = 6 * 12 + static_cast<int64_t>((seed >> 8) % (12 * 12));
  const int64_t slot_of_day = (local % kDay) / kReadingStepSeconds;
  if (day % 5 == event_day && slot_of_day >= event_start && slot_of_day < event_start + 8) {
    // Dividing by 9 keeps the first and last of the eight steps above zero: the factor rises from
    // 0.34 to 0.98 and falls back. A cold room gains about 6.4 degrees at the peak.
    const double ramp =
        std::sin(std::numbers::pi * static_cast<double>(slot_of_day - event_start + 1) / 9.0);
    switch (s.climate) {
      case Climate::cold_room:
        t += 6.5 * ramp;
        break;
      case Climate::freezer:
        t += 9.0 * ramp;
        break;
      case Climate::ambient:
        t -= 9.0 * ramp;
        break;
    }
  }
  // Other bits of the seed choose this day, in a cycle of seven. The rise lasts ten slots, from
  // 14:00 to 14:50.
  const auto humid_day = static_cast<int64_t>((seed >> 16) % 7);
  if (day % 7 == humid_day && slot_of_day >= 14 * 12 && slot_of_day < 14 * 12 + 10) rh += 26.0;

  return {round1(t), round1(std::clamp(rh, 5.0, 99.0))};
}

// The oldest boundary must be tested first, as a time that far back passes both tests. Exactly 20
// days back is still oldest, exactly 10 days back is middle, and a time after the end counts as
// current.
LimitSetAge age_at(int64_t unix_seconds, int64_t end_unix) {
  const int64_t back = end_unix - unix_seconds;
  if (back >= created_before_end(LimitSetAge::middle)) return LimitSetAge::oldest;
  if (back >= created_before_end(LimitSetAge::current)) return LimitSetAge::middle;
  return LimitSetAge::current;
}

int64_t created_before_end(LimitSetAge age) {
  switch (age) {
    case LimitSetAge::oldest:
      // One day more than the history, so the oldest set exists before the first reading that
      // refers to it.
      return (kHistoryDays + 1) * kDay;
    case LimitSetAge::middle:
      return 20 * kDay;
    case LimitSetAge::current:
      break;
  }
  return 10 * kDay;
}

}  // namespace velmora::demo
