#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/writer.hpp"

// What a period of one sensor's history amounts to: time in and out of its
// limits, gaps in the recording, the mean kinetic temperature and the runs of
// readings outside the limits.
namespace velmora::models::Device {

/// The state of one quantity of a reading against its limits (inclusive).
enum class LimitState : uint8_t { in, above, below, unguarded };

/// "in", "above", "below" or "unguarded".
[[nodiscard]] std::string_view state_name(LimitState s);

/// `value` against `lower`..`upper`; both 0 means no limit is set.
[[nodiscard]] LimitState classify(float value, float lower, float upper);

/// One reading with the limits of its own limit set. `time` is the table's
/// wall clock in seconds (civil seconds since 1970-01-01 00:00:00): durations
/// are wall-clock differences, so they add up to what the shown times say.
struct SummaryReading {
  int64_t time = 0;
  float T = 0;
  float RH = 0;
  float T_lower = 0;
  float T_upper = 0;
  float RH_lower = 0;
  float RH_upper = 0;
};

struct QuantitySummary {
  std::optional<float> Min;
  std::optional<float> Max;
  std::optional<double> Mean;
  std::optional<double> MKT;  // temperature only
  int64_t InRange_s = 0;
  int64_t Above_s = 0;
  int64_t Below_s = 0;
  int64_t Unguarded_s = 0;
};

struct SummaryGap {
  int64_t Start = 0;
  int64_t End = 0;
};

struct SummaryExcursion {
  bool humidity = false;  // "RH" when set, else "T"
  LimitState Kind = LimitState::above;
  int64_t Start = 0;
  int64_t End = 0;
  float Peak = 0;
  float Limit = 0;
};

struct SummaryLatest {
  int64_t Time = 0;
  float T = 0;
  float RH = 0;
  LimitState T_state = LimitState::unguarded;
  LimitState RH_state = LimitState::unguarded;
};

struct DeviceSummary {
  std::string T_sn;
  int64_t T_id = 0;
  int64_t Count = 0;
  int64_t First = 0;  // meaningful only when Count > 0
  int64_t Last = 0;
  QuantitySummary T;
  QuantitySummary RH;
  int64_t Gap_s = 0;
  std::vector<SummaryGap> Gaps;
  std::vector<SummaryExcursion> Excursions;
  std::optional<SummaryLatest> Latest;
};

/// Folds the readings of one sensor, oldest first, into its summary. Memory
/// grows with the distinct intervals between readings and four bytes per
/// reading (to place the gaps once the typical interval is known), never with
/// the readings themselves.
class SummaryAccumulator {
 public:
  void add(const SummaryReading& r);
  [[nodiscard]] DeviceSummary finish(std::string T_sn, int64_t T_id) const;

 private:
  // Readings that start an interval of one length, by their states.
  struct Bucket {
    int64_t T_count[4] = {};
    int64_t RH_count[4] = {};
    double T_weight_sum = 0;  // sum of exp(-dH/RT) of those readings
  };
  struct Quantity {
    float min = 0;
    float max = 0;
    double sum = 0;
  };
  struct Run {
    LimitState state = LimitState::in;  // in: no run open
    int64_t start = 0;
    float peak = 0;
    float limit = 0;
  };

  void extend(Run& run, std::vector<SummaryExcursion>& done, bool humidity, LimitState s,
              float value, float lower, float upper, int64_t time);

  int64_t count_ = 0;
  int64_t first_ = 0;
  SummaryReading last_;
  LimitState last_T_state_ = LimitState::unguarded;
  LimitState last_RH_state_ = LimitState::unguarded;
  double last_T_weight_ = 0;
  Quantity T_, RH_;
  double T_weight_all_ = 0;
  std::map<int64_t, Bucket> buckets_;
  // Every interval in order; UINT32_MAX stands for the next entry of `long_`.
  std::vector<uint32_t> intervals_;
  std::vector<int64_t> long_;
  Run T_run_, RH_run_;
  std::vector<SummaryExcursion> T_excursions_, RH_excursions_;
};

/// The civil seconds of a wall-clock date and time.
[[nodiscard]] int64_t wall_seconds(int year, int month, int day, int hour, int minute, int second);

/// "YYYY-MM-DD hh:mm:ss" of civil seconds.
[[nodiscard]] std::string wall_text(int64_t seconds);

void write_json(json::Writer& w, const DeviceSummary& s);

/// The summaries of the sensors named in `T_snid` that the history would read
/// for company `T_pid`, within the same bounds, in request order (a repeated
/// pair repeats its summary, read once); sensors it would skip are left out,
/// into `out`. A statement the server rejects (no measurement table) prints
/// its line and reads as no readings. Returns too_many_sensors (nothing run)
/// or an outage (`out` empty).
[[nodiscard]] std::error_code Read_DeviceSensor_Summary(int64_t T_pid, std::string_view T_snid,
                                                        std::string_view Time_start_,
                                                        std::string_view Time_end_,
                                                        std::vector<DeviceSummary>& out);

}  // namespace velmora::models::Device
