#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/writer.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/Device/summary_points.hpp"
#include "models/Device/reading_placer.hpp"
#include "models/zone.hpp"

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

/// One reading with the limits of its own limit set, placed at its instant.
struct SummaryReading {
  int64_t at = 0;   // seconds since the epoch
  long offset = 0;  // wall clock minus `at`
  float T = 0;
  float RH = 0;
  float T_lower = 0;
  float T_upper = 0;
  float RH_lower = 0;
  float RH_upper = 0;
  int64_t sp = 0;          // the limit set the reading names
  bool sp_exists = false;  // whether any limit set has that ID
};

/// The values an excursion needs of a reading out of its limits.
struct OutValues {
  float T, RH, T_limit, RH_limit;
};

struct QuantitySummary {
  std::optional<float> Min;
  std::optional<float> Max;
  std::optional<double> Mean;           // weighted by the time each reading covers
  std::optional<double> Mean_readings;  // every reading alike
  std::optional<double> MKT;            // temperature only, with the weights of Mean
  int64_t InRange_s = 0;
  int64_t Above_s = 0;
  int64_t Below_s = 0;
  int64_t Unguarded_s = 0;
  std::optional<double> InRange_pct;  // of the guarded time; none without any
};

struct SummaryGap {
  Stamp Start;
  Stamp End;
  bool Open_start = false;  // the silence began before the period: Start is its start
  bool Open_end = false;    // the silence after the last reading, up to the period's end
};

/// The latest signed review of an excursion, as its summary shows it.
struct ExcursionReviewMark {
  int64_t Id = 0;
  std::string By;  // the signer's name
  int64_t At_ms = 0;
  std::string Reason;
  std::string Impact;
  std::string Comment;
  int64_t Supersedes = 0;  // the review it replaced; 0: none
};

struct SummaryExcursion {
  bool humidity = false;  // "RH" when set, else "T"
  LimitState Kind = LimitState::above;
  Stamp Start;
  Stamp End;
  float Peak = 0;
  float Limit = 0;
  Stamp Peak_at;  // the reading furthest out, and its values
  float Peak_T = 0;
  float Peak_RH = 0;
  bool Open_start = false;  // it was already under way before the period
  bool Open_end = false;    // it goes on past the period
  bool After_gap = false;   // a gap in the recording comes right before it
  bool Before_gap = false;  // a gap comes right after it
  std::optional<ExcursionReviewMark> Review;
};

struct SummaryLatest {
  Stamp Time;
  float T = 0;
  float RH = 0;
  LimitState T_state = LimitState::unguarded;
  LimitState RH_state = LimitState::unguarded;
};

/// A limit set the readings of the period named.
struct SummaryLimitSet {
  int64_t ID = 0;
  std::string T_name;
  float T_Tlower = 0;
  float T_Tupper = 0;
  float T_RHlower = 0;
  float T_RHupper = 0;
  bool In_force = false;
  Stamp First;
  Stamp Last;
};

/// Whether a sensor still reports: its newest reading against the silence
/// allowed.
struct SensorStatus {
  bool any = false;  // whether the sensor has any reading
  Stamp Newest;
  float T = 0;
  float RH = 0;
  int64_t Silent_s = 0;         // from the newest reading to now
  int64_t Offline_after_s = 0;  // the silence allowed
  bool Offline = false;
};

/// The status of a sensor whose newest readings, newest first, are at
/// `newest_first`: offline when silent longer than `min_silence_s` or three
/// median intervals, whichever is longer.
[[nodiscard]] SensorStatus status_of(const std::vector<Stamp>& newest_first, int64_t now,
                                     int64_t min_silence_s);

struct DeviceSummary {
  std::string T_sn;
  int64_t T_id = 0;
  int64_t Count = 0;
  Stamp First;  // meaningful only when Count > 0
  Stamp Last;
  std::optional<double> Interval_s;  // the median logging interval; none below two readings
  std::vector<models::ZoneChange> Zone_changes;
  QuantitySummary T;
  QuantitySummary RH;
  int64_t Gap_s = 0;
  std::vector<SummaryGap> Gaps;
  std::vector<SummaryExcursion> Excursions;
  std::vector<SummaryLimitSet> Limit_sets;
  std::optional<SummaryLatest> Latest;
  std::optional<SensorStatus> Status;
};

/// What lies around the period: the readings just before and after it and
/// where it ends.
struct SummaryContext {
  std::optional<SummaryReading> before;
  std::optional<SummaryReading> after;
  std::optional<Stamp> start;    // the period's start, when given
  std::optional<int64_t> end;    // the period's end instant (no later than now)
  long end_offset = 0;           // the offset of its wall-clock text
  int64_t min_silence_s = 3600;  // a trailing silence longer than this and 3 intervals is a gap
};

/// Folds the readings of one sensor, oldest first by instant, into its
/// summary. Memory grows with the distinct intervals between readings and
/// about five bytes per reading (to place gaps and excursions once the
/// typical interval is known) plus 16 per reading out of its limits, never
/// with the readings themselves.
class SummaryAccumulator {
 public:
  explicit SummaryAccumulator(double activation_kj_per_mol = 83.144);
  // It points into its own buckets.
  SummaryAccumulator(const SummaryAccumulator&) = delete;
  SummaryAccumulator& operator=(const SummaryAccumulator&) = delete;
  void add(const SummaryReading& r);
  [[nodiscard]] DeviceSummary finish(std::string T_sn, int64_t T_id,
                                     const SummaryContext& context = {}) const;

 private:
  // Readings that start an interval of one length, by their states.
  struct Bucket {
    int64_t T_count[4] = {};
    int64_t RH_count[4] = {};
    double T_weight_sum = 0;  // sum of exp(-dH/RT) of those readings
    double T_sum = 0;
    double RH_sum = 0;
  };
  struct Quantity {
    float min = 0;
    float max = 0;
    double sum = 0;
  };
  struct LimitUse {
    int64_t sp;
    Stamp first, last;
  };

  [[nodiscard]] double arrhenius(float t) const;

  double activation_over_r_;
  int64_t count_ = 0;
  Stamp first_;
  SummaryReading last_;
  LimitState last_T_state_ = LimitState::unguarded;
  LimitState last_RH_state_ = LimitState::unguarded;
  double last_T_weight_ = 0;
  Quantity T_, RH_;
  double T_weight_all_ = 0;
  std::map<int64_t, Bucket> buckets_;
  // The bucket of the interval before (map entries stay where they are).
  Bucket* last_bucket_ = nullptr;
  int64_t last_interval_ = 0;
  // Every interval in order; UINT32_MAX stands for the next entry of `long_`.
  std::vector<uint32_t> intervals_;
  std::vector<int64_t> long_;
  // Per reading: T state | RH state << 2; values of those out of limits.
  std::vector<uint8_t> states_;
  std::vector<OutValues> out_;
  // Reading index and offset wherever the offset changes (first at 0).
  std::vector<std::pair<uint32_t, long>> offsets_;
  std::vector<LimitUse> limit_uses_;
};

/// The placer of the summary's readings.
using ReadingPlacer = BasicReadingPlacer<SummaryReading>;

/// The civil seconds of a wall-clock date and time.
[[nodiscard]] int64_t wall_seconds(int year, int month, int day, int hour, int minute, int second);

/// "YYYY-MM-DD hh:mm:ss" of civil seconds.
[[nodiscard]] std::string wall_text(int64_t seconds);

void write_json(json::Writer& w, const DeviceSummary& s);
void write_json(json::Writer& w, const SummaryGap& g);

/// The civil seconds of a stored time; NULL reads as the zero time, as the
/// history shows it.
[[nodiscard]] int64_t wall_of(const store::DateTime& dt);

/// The values of point `p` into `r`, with the limits of the limit set it
/// names whatever that set's state (none when no row has its ID). `r` keeps
/// the limits of the set it last named: a set is looked up only when the
/// next point names another (`filled` false at first).
void fill_reading(SummaryReading& r, const DeviceDataPoint& p, const LimitSetRows& sets,
                  bool& filled);

/// Civil seconds of "YYYY-MM-DD[ hh[:mm[:ss]]]" as a bound is written; none
/// for any other text.
[[nodiscard]] std::optional<int64_t> parse_wall(std::string_view text);

/// What the summaries are computed with.
struct SummarySettings {
  double activation_kJmol = 83.144;  // of the mean kinetic temperature
  int64_t offline_after_s = 3600;    // the shortest silence that makes a sensor offline
};

/// The summaries of the sensors named in `T_snid` that the history would read
/// for company `T_pid`, within the same bounds, in request order (a repeated
/// pair repeats its summary, read once); sensors it would skip are left out,
/// into `out`; `now` is the time the period's end and the status are held
/// against. A statement the server rejects (no measurement table) prints
/// its line and reads as no readings. Returns too_many_sensors (nothing run)
/// or an outage (`out` empty).
[[nodiscard]] std::error_code Read_DeviceSensor_Summary(int64_t T_pid, std::string_view T_snid,
                                                        std::string_view Time_start_,
                                                        std::string_view Time_end_,
                                                        std::vector<DeviceSummary>& out,
                                                        int64_t now,
                                                        const SummarySettings& settings = {});

}  // namespace velmora::models::Device
