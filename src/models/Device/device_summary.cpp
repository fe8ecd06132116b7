#include "models/Device/device_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/Device/sensor_list.hpp"
#include "models/Device/summary_points.hpp"
#include "text/escape.hpp"

namespace velmora::models::Device {
namespace {

// Activation energy over the gas constant: 83.144 kJ/mol / 8.3144 J/(mol K).
constexpr double kActivationOverR = 10000.0;
constexpr double kKelvin = 273.15;
constexpr uint32_t kLongInterval = std::numeric_limits<uint32_t>::max();

double arrhenius(float t) {
  return std::exp(-kActivationOverR / (static_cast<double>(t) + kKelvin));
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The quantity's limits are what an excursion reports as broken.
float broken_limit(LimitState s, float lower, float upper) {
  return s == LimitState::above ? upper : lower;
}

size_t index(LimitState s) { return static_cast<size_t>(s); }

}  // namespace

std::string_view state_name(LimitState s) {
  switch (s) {
    case LimitState::in:
      return "in";
    case LimitState::above:
      return "above";
    case LimitState::below:
      return "below";
    case LimitState::unguarded:
      break;
  }
  return "unguarded";
}

LimitState classify(float value, float lower, float upper) {
  if (lower == 0 && upper == 0) return LimitState::unguarded;
  if (value > upper) return LimitState::above;
  if (value < lower) return LimitState::below;
  return LimitState::in;
}

int64_t wall_seconds(int year, int month, int day, int hour, int minute, int second) {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

std::string wall_text(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

void SummaryAccumulator::extend(Run& run, std::vector<SummaryExcursion>& done, bool humidity,
                                LimitState s, float value, float lower, float upper, int64_t time) {
  if (run.state != LimitState::in && run.state != s) {
    done.push_back({humidity, run.state, run.start, time, run.peak, run.limit});
    run.state = LimitState::in;
  }
  if (s != LimitState::above && s != LimitState::below) return;
  if (run.state == LimitState::in) {
    run = {s, time, value, broken_limit(s, lower, upper)};
    return;
  }
  run.peak = s == LimitState::above ? std::max(run.peak, value) : std::min(run.peak, value);
}

void SummaryAccumulator::add(const SummaryReading& r) {
  const LimitState ts = classify(r.T, r.T_lower, r.T_upper);
  const LimitState hs = classify(r.RH, r.RH_lower, r.RH_upper);
  const double weight = arrhenius(r.T);
  if (count_ == 0) {
    first_ = r.time;
    T_ = {r.T, r.T, 0};
    RH_ = {r.RH, r.RH, 0};
  } else {
    // The previous reading covers the interval up to this one.
    const int64_t d = r.time - last_.time;
    Bucket& b = buckets_[d];
    ++b.T_count[index(last_T_state_)];
    ++b.RH_count[index(last_RH_state_)];
    b.T_weight_sum += last_T_weight_;
    if (d >= 0 && d < kLongInterval) {
      intervals_.push_back(static_cast<uint32_t>(d));
    } else {
      intervals_.push_back(kLongInterval);
      long_.push_back(d);
    }
  }
  ++count_;
  T_.min = std::min(T_.min, r.T);
  T_.max = std::max(T_.max, r.T);
  T_.sum += r.T;
  RH_.min = std::min(RH_.min, r.RH);
  RH_.max = std::max(RH_.max, r.RH);
  RH_.sum += r.RH;
  T_weight_all_ += weight;
  extend(T_run_, T_excursions_, false, ts, r.T, r.T_lower, r.T_upper, r.time);
  extend(RH_run_, RH_excursions_, true, hs, r.RH, r.RH_lower, r.RH_upper, r.time);
  last_ = r;
  last_T_state_ = ts;
  last_RH_state_ = hs;
  last_T_weight_ = weight;
}

DeviceSummary SummaryAccumulator::finish(std::string T_sn, int64_t T_id) const {
  DeviceSummary s;
  s.T_sn = std::move(T_sn);
  s.T_id = T_id;
  s.Count = count_;
  if (count_ == 0) return s;
  s.First = first_;
  s.Last = last_.time;

  // Twice the gap threshold, so that the median of an even number of
  // intervals stays an integer: an interval d is covered when 2d <= twice_g.
  int64_t positive = 0;
  for (auto it = buckets_.upper_bound(0); it != buckets_.end(); ++it) {
    const Bucket& b = it->second;
    for (int64_t c : b.T_count) positive += c;
  }
  int64_t twice_g = 0;
  if (positive > 0) {
    const int64_t lo_rank = (positive - 1) / 2;  // 0-based ranks of the middle
    const int64_t hi_rank = positive / 2;
    int64_t seen = 0, lo = 0, hi = 0;
    for (auto it = buckets_.upper_bound(0); it != buckets_.end(); ++it) {
      int64_t n = 0;
      for (int64_t c : it->second.T_count) n += c;
      if (seen <= lo_rank && lo_rank < seen + n) lo = it->first;
      if (seen <= hi_rank && hi_rank < seen + n) {
        hi = it->first;
        break;
      }
      seen += n;
    }
    twice_g = 3 * (lo + hi);
  }
  const auto covered = [twice_g](int64_t d) { return 2 * d <= twice_g; };

  double weighted = 0, weights = 0;
  for (const auto& [d, b] : buckets_) {
    int64_t n = 0;
    for (int64_t c : b.T_count) n += c;
    if (!covered(d)) {
      s.Gap_s += d * n;
      continue;
    }
    s.T.InRange_s += d * b.T_count[index(LimitState::in)];
    s.T.Above_s += d * b.T_count[index(LimitState::above)];
    s.T.Below_s += d * b.T_count[index(LimitState::below)];
    s.T.Unguarded_s += d * b.T_count[index(LimitState::unguarded)];
    s.RH.InRange_s += d * b.RH_count[index(LimitState::in)];
    s.RH.Above_s += d * b.RH_count[index(LimitState::above)];
    s.RH.Below_s += d * b.RH_count[index(LimitState::below)];
    s.RH.Unguarded_s += d * b.RH_count[index(LimitState::unguarded)];
    weighted += static_cast<double>(d) * b.T_weight_sum;
    weights += static_cast<double>(d) * static_cast<double>(n);
  }
  // No reading covers any time: every reading weighs the same.
  if (weights == 0) {
    weighted = T_weight_all_;
    weights = static_cast<double>(count_);
  }

  int64_t t = first_;
  size_t next_long = 0;
  for (uint32_t stored : intervals_) {
    const int64_t d = stored == kLongInterval ? long_[next_long++] : stored;
    if (!covered(d)) s.Gaps.push_back({t, t + d});
    t += d;
  }

  const double n = static_cast<double>(count_);
  s.T.Min = T_.min;
  s.T.Max = T_.max;
  s.T.Mean = finite(round3(T_.sum / n));
  s.T.MKT = finite(round3(kActivationOverR / -std::log(weighted / weights) - kKelvin));
  s.RH.Min = RH_.min;
  s.RH.Max = RH_.max;
  s.RH.Mean = finite(round3(RH_.sum / n));

  // Runs still open end with their last reading.
  std::vector<SummaryExcursion> T_ex = T_excursions_, RH_ex = RH_excursions_;
  if (T_run_.state != LimitState::in)
    T_ex.push_back({false, T_run_.state, T_run_.start, last_.time, T_run_.peak, T_run_.limit});
  if (RH_run_.state != LimitState::in)
    RH_ex.push_back({true, RH_run_.state, RH_run_.start, last_.time, RH_run_.peak, RH_run_.limit});
  s.Excursions.reserve(T_ex.size() + RH_ex.size());
  // Both lists are in time order; at equal starts temperature comes first.
  std::merge(
      T_ex.begin(), T_ex.end(), RH_ex.begin(), RH_ex.end(), std::back_inserter(s.Excursions),
      [](const SummaryExcursion& a, const SummaryExcursion& b) { return a.Start < b.Start; });

  s.Latest = SummaryLatest{last_.time, last_.T, last_.RH, last_T_state_, last_RH_state_};
  return s;
}

namespace {

void write_time_or_empty(json::Writer& w, std::string_view key, bool has, int64_t t) {
  w.member(key, has ? wall_text(t) : std::string());
}

template <class T>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.key(key);
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

void write_quantity(json::Writer& w, const QuantitySummary& q, bool with_mkt) {
  w.begin_object();
  write_optional(w, "Min", q.Min);
  write_optional(w, "Max", q.Max);
  write_optional(w, "Mean", q.Mean);
  if (with_mkt) write_optional(w, "MKT", q.MKT);
  w.member("InRange_s", q.InRange_s);
  w.member("Above_s", q.Above_s);
  w.member("Below_s", q.Below_s);
  w.member("Unguarded_s", q.Unguarded_s);
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const DeviceSummary& s) {
  const bool any = s.Count > 0;
  w.begin_object();
  w.member("T_sn", s.T_sn);
  w.member("T_id", s.T_id);
  w.member("Count", s.Count);
  write_time_or_empty(w, "First", any, s.First);
  write_time_or_empty(w, "Last", any, s.Last);
  w.key("T");
  write_quantity(w, s.T, true);
  w.key("RH");
  write_quantity(w, s.RH, false);
  w.member("Gap_s", s.Gap_s);
  w.key("Gaps");
  w.begin_array();
  for (const SummaryGap& g : s.Gaps) {
    w.begin_object();
    w.member("Start", wall_text(g.Start));
    w.member("End", wall_text(g.End));
    w.end_object();
  }
  w.end_array();
  w.key("Excursions");
  w.begin_array();
  for (const SummaryExcursion& e : s.Excursions) {
    w.begin_object();
    w.member("Quantity", e.humidity ? "RH" : "T");
    w.member("Kind", state_name(e.Kind));
    w.member("Start", wall_text(e.Start));
    w.member("End", wall_text(e.End));
    w.member("Duration_s", e.End - e.Start);
    w.member("Peak", e.Peak);
    w.member("Limit", e.Limit);
    w.end_object();
  }
  w.end_array();
  w.key("Latest");
  if (s.Latest) {
    w.begin_object();
    w.member("Time", wall_text(s.Latest->Time));
    w.member("T", s.Latest->T);
    w.member("RH", s.Latest->RH);
    w.member("T_state", state_name(s.Latest->T_state));
    w.member("RH_state", state_name(s.Latest->RH_state));
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

std::error_code Read_DeviceSensor_Summary(int64_t T_pid, std::string_view T_snid,
                                          std::string_view Time_start_, std::string_view Time_end_,
                                          std::vector<DeviceSummary>& out) {
  out.clear();
  SensorSelection selection;
  if (std::error_code err = select_sensors(T_pid, T_snid, selection)) return err;
  if (selection.entries.empty()) {
    console::out("summary: the sensor list names no sensor of company " + std::to_string(T_pid));
    return {};
  }
  // NULL times read as the zero time, as the history shows them.
  const int64_t zero_time = wall_seconds(1, 1, 1, 0, 0, 0);
  // Each distinct sensor is read once; a repeated pair repeats its summary.
  std::vector<DeviceSummary> summaries;
  summaries.reserve(selection.sensors.size());
  for (const SensorSelection::Sensor& sensor : selection.sensors) {
    LimitSetMap maps;
    if (std::error_code err = limit_sets_or_none(sensor.sn, sensor.id, maps)) return err;
    int64_t last_sp = 0;
    const DeviceSensorParameter_M* limits = nullptr;
    SummaryAccumulator acc;
    SummaryReading r;
    const std::error_code err = read_points_oldest_first(
        sensor.sn, sensor.id, Time_start_, Time_end_, [&](const DeviceDataPoint& p) {
          if (limits == nullptr || p.T_sp != last_sp) {
            limits = &limits_of(maps, p.T_sp);
            last_sp = p.T_sp;
          }
          const store::DateTime& dt = p.T_time;
          r.time = dt.null ? zero_time
                           : wall_seconds(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
          r.T = p.T_t;
          r.RH = p.T_rh;
          r.T_lower = limits->T_Tlower;
          r.T_upper = limits->T_Tupper;
          r.RH_lower = limits->T_RHlower;
          r.RH_upper = limits->T_RHupper;
          acc.add(r);
        });
    // A summary of part of the rows would be a wrong figure, not a smaller one.
    if (error::is_outage(err)) return err;
    // A device without a measurement table has no readings, as in the history.
    if (err) {
      console::out("summary of " + sensor.sn + " " + std::to_string(sensor.id) +
                   " rejected: " + text::escape_controls(err.message()));
    }
    summaries.push_back(acc.finish(sensor.sn, sensor.id));
  }
  out.reserve(selection.entries.size());
  for (const SensorSelection::Entry& e : selection.entries) {
    out.push_back(summaries[e.sensor]);
    out.back().T_sn = std::string(e.sn);
  }
  return {};
}

}  // namespace velmora::models::Device
