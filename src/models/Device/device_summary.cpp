/*
 * Condenses one sensor's readings over a period into extremes, means, time in and out of limits,
 * gaps and excursions, and writes the result as JSON. Read_DeviceSensor_Summary() reads the rows
 * oldest first; each gets its limits from fill_reading() and its instant from a ReadingPlacer, and
 * goes into a SummaryAccumulator. The accumulator stores counts per interval length and a compact
 * trace, because which intervals are gaps is known after the last reading. finish() then derives
 * that threshold, weighs the buckets and replays the trace through an ExcursionTracker.
 * status_of() judges separately, from the newest readings, whether the sensor is silent.
 */
#include "models/Device/device_summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Device/excursion_tracker.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/Device/measurement_table.hpp"
#include "models/Device/sensor_list.hpp"
#include "models/Device/summary_points.hpp"
#include "text/escape.hpp"

namespace velmora::models::Device {
namespace {

// The gas constant as the activation energy's default is written against:
// 83.144 kJ/mol over it is 10000 K.
constexpr double kGasConstant = 8.3144;
constexpr double kKelvin = 273.15;
// Marks an interval that does not fit in 32 bits, or is negative; its real length is in long_.
constexpr uint32_t kLongInterval = std::numeric_limits<uint32_t>::max();

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// Empty for NaN and infinity, so such a result is written as null.
std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Days since 1970-01-01 in the Gregorian calendar. Years start in March here, so the leap day
// comes last and month lengths follow one formula. For 1970-01-01: y 1969, era 4, yoe 369, doy
// 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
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

// Both limits at 0 mean that no limits are set; a single 0 is a real limit, so 0 to 8 is guarded.
// A value equal to a limit is still in.
LimitState classify(float value, float lower, float upper) {
  if (lower == 0 && upper == 0) return LimitState::unguarded;
  if (value > upper) return LimitState::above;
  if (value < lower) return LimitState::below;
  return LimitState::in;
}

// Seconds since 1970-01-01 00:00 as a wall clock shows them, with no offset applied: 1970-01-02
// 00:01:00 gives 86460. ReadingPlacer turns them into instants.
int64_t wall_seconds(int year, int month, int day, int hour, int minute, int second) {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

std::string wall_text(int64_t seconds) { return models::civil_text(seconds, ' '); }

SummaryAccumulator::SummaryAccumulator(double activation_kj_per_mol)
    : activation_over_r_(activation_kj_per_mol * 1000.0 / kGasConstant) {}

double SummaryAccumulator::arrhenius(float t) const {
  return std::exp(-activation_over_r_ / (static_cast<double>(t) + kKelvin));
}

// Expects the readings oldest first, one call each. An interval belongs to the reading that starts
// it, so the call for the next reading books it under the previous state and values; the last
// reading covers no time.
void SummaryAccumulator::add(const SummaryReading& r) {
  const LimitState ts = classify(r.T, r.T_lower, r.T_upper);
  const LimitState hs = classify(r.RH, r.RH_lower, r.RH_upper);
  const double weight = arrhenius(r.T);
  const Stamp at{r.at, r.offset};
  if (count_ == 0) {
    first_ = at;
    T_ = {r.T, r.T, 0};
    RH_ = {r.RH, r.RH, 0};
    offsets_.emplace_back(0, r.offset);
  } else {
    // The previous reading covers the interval up to this one.
    const int64_t d = r.at - last_.at;
    // Most intervals repeat the one before.
    if (last_bucket_ == nullptr || d != last_interval_) {
      // The pointer is kept across calls, so buckets_ must be a container that leaves its elements
      // in place when others are inserted.
      last_bucket_ = &buckets_[d];
      last_interval_ = d;
    }
    Bucket& b = *last_bucket_;
    ++b.T_count[index(last_T_state_)];
    ++b.RH_count[index(last_RH_state_)];
    b.T_weight_sum += last_T_weight_;
    b.T_sum += last_.T;
    b.RH_sum += last_.RH;
    // The largest 32-bit value is the mark itself, so an interval of that length goes to long_ as
    // well.
    if (d >= 0 && d < kLongInterval) {
      intervals_.push_back(static_cast<uint32_t>(d));
    } else {
      intervals_.push_back(kLongInterval);
      long_.push_back(d);
    }
    // Stores changes alone, with the index of the reading where the new offset begins; count_ is
    // still that index here.
    if (r.offset != last_.offset) offsets_.emplace_back(static_cast<uint32_t>(count_), r.offset);
  }
  states_.push_back(pack_states(ts, hs));
  // finish() fetches these by the same test on the packed states, so the two conditions have to
  // agree.
  if (out_of_limits(ts) || out_of_limits(hs)) out_.push_back(out_values(r, ts, hs));
  if (r.sp_exists) {
    // Readings name few sets, mostly the one of the reading before.
    auto use = std::find_if(limit_uses_.rbegin(), limit_uses_.rend(),
                            [&](const LimitUse& u) { return u.sp == r.sp; });
    if (use == limit_uses_.rend()) {
      limit_uses_.push_back({r.sp, at, at});
    } else {
      use->last = at;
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
  last_ = r;
  last_T_state_ = ts;
  last_RH_state_ = hs;
  last_T_weight_ = weight;
}

DeviceSummary SummaryAccumulator::finish(std::string T_sn, int64_t T_id,
                                         const SummaryContext& context) const {
  DeviceSummary s;
  s.T_sn = std::move(T_sn);
  s.T_id = T_id;
  s.Count = count_;
  std::optional<int64_t> since;
  if (context.before) since = context.before->at;
  if (count_ == 0) {
    // A period without readings is silent throughout; no interval is known.
    if (!context.start || !context.end) return s;
    const Stamp end{*context.end, context.end_offset};
    if (std::optional<SummaryGap> g =
            leading_gap(since, *context.start, end, context.min_silence_s)) {
      g->Open_end = true;
      // Counts the silence inside the period, from its start, even where the last earlier reading
      // lies before it.
      s.Gap_s = end.at - context.start->at;
      s.Gaps.push_back(*g);
    }
    return s;
  }
  s.First = first_;
  s.Last = {last_.at, last_.offset};

  std::map<int64_t, int64_t> interval_counts;
  for (const auto& [d, b] : buckets_) {
    int64_t n = 0;
    // Each interval adds 1 to one temperature state, so these counts sum to the number of
    // intervals of this length.
    for (int64_t c : b.T_count) n += c;
    interval_counts.emplace(d, n);
  }
  // Kept doubled so that a half second survives in integers. With both middle intervals at 300 s
  // it is 3 * 600 = 1800: the threshold is 900 s and Interval_s is 1800 / 6 = 300.
  const int64_t twice_g = twice_gap_threshold(interval_counts);
  // The threshold is three times the sum of the two middle intervals.
  if (twice_g > 0) s.Interval_s = static_cast<double>(twice_g) / 6.0;
  // A length equal to the threshold is still covered: 900 s passes, 901 s is a gap.
  const auto covered = [twice_g](int64_t d) { return 2 * d <= twice_g; };

  double weighted = 0, weights = 0, T_timed = 0, RH_timed = 0;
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
    const double dd = static_cast<double>(d);
    // Each value weighs as long as it held: 10 degrees for 300 s and 20 for 100 s give 5000 / 400
    // = 12.5, where the plain mean is 15.
    weighted += dd * b.T_weight_sum;
    T_timed += dd * b.T_sum;
    RH_timed += dd * b.RH_sum;
    weights += dd * static_cast<double>(n);
  }
  const double n = static_cast<double>(count_);
  // No reading covers any time: every reading weighs the same.
  if (weights == 0) {
    weighted = T_weight_all_;
    T_timed = T_.sum;
    RH_timed = RH_.sum;
    weights = n;
  }

  // Share of guarded time in limits, to one decimal; unguarded time is left out. 2 s of 3 s give
  // round(666.67) / 10 = 66.7. Empty when no guarded time was covered, which is not the same as 0
  // percent.
  const auto pct = [](const QuantitySummary& q) -> std::optional<double> {
    const int64_t guarded = q.InRange_s + q.Above_s + q.Below_s;
    if (guarded <= 0) return std::nullopt;
    return std::round(static_cast<double>(q.InRange_s) * 1000.0 / static_cast<double>(guarded)) /
           10.0;
  };
  s.T.Min = T_.min;
  s.T.Max = T_.max;
  s.T.Mean = finite(round3(T_timed / weights));
  s.T.Mean_readings = finite(round3(T_.sum / n));
  // Mean kinetic temperature: the averaged Arrhenius factor turned back into a temperature, so
  // constant readings give their own value back. An activation energy of 0 gives 0 / 0 and thus
  // null.
  s.T.MKT = finite(round3(activation_over_r_ / -std::log(weighted / weights) - kKelvin));
  s.T.InRange_pct = pct(s.T);
  s.RH.Min = RH_.min;
  s.RH.Max = RH_.max;
  s.RH.Mean = finite(round3(RH_timed / weights));
  s.RH.Mean_readings = finite(round3(RH_.sum / n));
  s.RH.InRange_pct = pct(s.RH);

  const std::optional<SummaryGap> trailing =
      trailing_gap(s.Last, context.end, context.end_offset, context.min_silence_s, twice_g);

  // The readings once more, now that gaps are known: gaps and excursions.
  ExcursionTracker tracker(twice_g, context.before);
  Stamp prev{}, at = first_;
  // Entry 0 of offsets_ belongs to the first reading, whose offset is already in first_, so the
  // search starts at 1.
  size_t next_long = 0, next_out = 0, next_offset = 1;
  for (int64_t i = 0; i < count_; ++i) {
    if (i > 0) {
      const uint32_t stored = intervals_[static_cast<size_t>(i - 1)];
      const int64_t d = stored == kLongInterval ? long_[next_long++] : stored;
      at.at = prev.at + d;
      if (next_offset < offsets_.size() && offsets_[next_offset].first == i) {
        at.offset = offsets_[next_offset++].second;
      }
    }
    const uint8_t packed = states_[static_cast<size_t>(i)];
    const OutValues* values = nullptr;
    if (out_of_limits(unpack_state(packed, 0)) || out_of_limits(unpack_state(packed, 1))) {
      values = &out_[next_out++];
    }
    tracker.add(at, packed, values);
    prev = at;
  }
  // Runs still open end with the period's last reading; where they truly end
  // lies past it, unless the recording stops.
  bool ends_in_gap = trailing.has_value();
  // A reading after the period takes precedence over the trailing gap: with a 900 s threshold, one
  // 600 s after the last reading means the run was cut by the period's end, not by silence.
  if (context.after) ends_in_gap = !covered(context.after->at - last_.at);
  tracker.finish(ends_in_gap);
  if (context.start && since) {
    const int64_t allowed = twice_g > 0 ? twice_g / 2 : context.min_silence_s;
    if (std::optional<SummaryGap> g = leading_gap(since, *context.start, first_, allowed)) {
      s.Gaps.push_back(*g);
      s.Gap_s += first_.at - g->Start.at;
    }
  }
  // These gaps are in Gap_s already from the buckets, unlike the leading and trailing ones.
  // Leading, inner and trailing gaps are appended in order of time.
  for (SummaryGap& g : tracker.gaps()) s.Gaps.push_back(g);
  if (trailing) {
    s.Gaps.push_back(*trailing);
    s.Gap_s += trailing->End.at - trailing->Start.at;
  }
  s.Excursions = tracker.excursions();

  for (const LimitUse& u : limit_uses_) {
    SummaryLimitSet l;
    l.ID = u.sp;
    l.First = u.first;
    l.Last = u.last;
    s.Limit_sets.push_back(std::move(l));
  }
  s.Latest = SummaryLatest{s.Last, last_.T, last_.RH, last_T_state_, last_RH_state_};
  return s;
}

// Expects the stamps newest first and compares the silence since the newest with three times the
// median interval, but at least min_silence_s.
SensorStatus status_of(const std::vector<Stamp>& newest_first, int64_t now, int64_t min_silence_s) {
  SensorStatus st;
  if (newest_first.empty()) {
    st.Offline_after_s = min_silence_s;
    return st;
  }
  st.any = true;
  st.Newest = newest_first.front();
  std::vector<int64_t> intervals;
  for (size_t i = 1; i < newest_first.size(); ++i) {
    const int64_t d = newest_first[i - 1].at - newest_first[i].at;
    // Readings at the same instant say nothing about the rhythm and would pull the median down.
    if (d > 0) intervals.push_back(d);
  }
  int64_t three_medians = 0;
  if (!intervals.empty()) {
    std::sort(intervals.begin(), intervals.end());
    const size_t k = intervals.size();
    // The two indexes are equal for an odd number of intervals. For 60, 60, 120, 600 they pick 60
    // and 120: 3 * 180 / 2 = 270.
    three_medians = 3 * (intervals[(k - 1) / 2] + intervals[k / 2]) / 2;
  }
  st.Offline_after_s = std::max(min_silence_s, three_medians);
  st.Silent_s = std::max<int64_t>(0, now - st.Newest.at);
  st.Offline = st.Silent_s > st.Offline_after_s;
  return st;
}

namespace {

void write_stamp(json::Writer& w, std::string_view key, const Stamp& t) {
  w.member(key, wall_text(t.wall()));
  w.member(std::string(key) + "_at", models::iso_text(t.wall(), t.offset));
}

void write_stamp_or_empty(json::Writer& w, std::string_view key, bool has, const Stamp& t) {
  if (has) {
    write_stamp(w, key, t);
    return;
  }
  w.member(key, "");
  w.member(std::string(key) + "_at", "");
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
  write_optional(w, "Mean_readings", q.Mean_readings);
  if (with_mkt) write_optional(w, "MKT", q.MKT);
  w.member("InRange_s", q.InRange_s);
  w.member("Above_s", q.Above_s);
  w.member("Below_s", q.Below_s);
  w.member("Unguarded_s", q.Unguarded_s);
  write_optional(w, "InRange_pct", q.InRange_pct);
  w.end_object();
}

void write_review(json::Writer& w, const std::optional<ExcursionReviewMark>& r) {
  w.key("Review");
  if (!r) {
    w.null();
    return;
  }
  w.begin_object();
  w.member("Id", r->Id);
  w.member("By", r->By);
  w.member("At", models::utc_ms_text(r->At_ms));
  w.member("Reason", r->Reason);
  w.member("Impact", r->Impact);
  w.member("Comment", r->Comment);
  w.key("Supersedes");
  if (r->Supersedes != 0) {
    w.integer(r->Supersedes);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

void write_json(json::Writer& w, const SummaryGap& g) {
  w.begin_object();
  write_stamp(w, "Start", g.Start);
  write_stamp(w, "End", g.End);
  w.member("Duration_s", g.End.at - g.Start.at);
  w.member("Open_start", g.Open_start);
  w.member("Open_end", g.Open_end);
  w.end_object();
}

void write_json(json::Writer& w, const DeviceSummary& s) {
  const bool any = s.Count > 0;
  w.begin_object();
  w.member("T_sn", s.T_sn);
  w.member("T_id", s.T_id);
  w.member("Count", s.Count);
  write_stamp_or_empty(w, "First", any, s.First);
  write_stamp_or_empty(w, "Last", any, s.Last);
  write_optional(w, "Interval_s", s.Interval_s);
  w.key("Zone_changes");
  w.begin_array();
  for (const models::ZoneChange& c : s.Zone_changes) {
    w.begin_object();
    // The change as the new clock shows it: the instant plus the offset that holds from then on.
    w.member("At", models::iso_text(c.at + c.to, c.to));
    w.member("From", models::iso_offset_text(c.from));
    w.member("To", models::iso_offset_text(c.to));
    w.end_object();
  }
  w.end_array();
  w.key("T");
  write_quantity(w, s.T, true);
  w.key("RH");
  write_quantity(w, s.RH, false);
  w.member("Gap_s", s.Gap_s);
  w.key("Gaps");
  w.begin_array();
  for (const SummaryGap& g : s.Gaps) write_json(w, g);
  w.end_array();
  w.key("Excursions");
  w.begin_array();
  for (const SummaryExcursion& e : s.Excursions) {
    w.begin_object();
    w.member("Quantity", e.humidity ? "RH" : "T");
    w.member("Kind", state_name(e.Kind));
    write_stamp(w, "Start", e.Start);
    write_stamp(w, "End", e.End);
    w.member("Duration_s", e.End.at - e.Start.at);
    w.member("Peak", e.Peak);
    w.member("Limit", e.Limit);
    w.member("Open_start", e.Open_start);
    w.member("Open_end", e.Open_end);
    w.member("After_gap", e.After_gap);
    w.member("Before_gap", e.Before_gap);
    write_review(w, e.Review);
    w.end_object();
  }
  w.end_array();
  w.member("Unreviewed", std::count_if(s.Excursions.begin(), s.Excursions.end(),
                                       [](const SummaryExcursion& e) { return !e.Review; }));
  w.key("Limit_sets");
  w.begin_array();
  for (const SummaryLimitSet& l : s.Limit_sets) {
    w.begin_object();
    w.member("ID", l.ID);
    w.member("T_name", l.T_name);
    w.member("T_Tlower", l.T_Tlower);
    w.member("T_Tupper", l.T_Tupper);
    w.member("T_RHlower", l.T_RHlower);
    w.member("T_RHupper", l.T_RHupper);
    w.member("In_force", l.In_force);
    write_stamp(w, "First", l.First);
    write_stamp(w, "Last", l.Last);
    w.end_object();
  }
  w.end_array();
  w.key("Latest");
  if (s.Latest) {
    w.begin_object();
    write_stamp(w, "Time", s.Latest->Time);
    w.member("T", s.Latest->T);
    w.member("RH", s.Latest->RH);
    w.member("T_state", state_name(s.Latest->T_state));
    w.member("RH_state", state_name(s.Latest->RH_state));
    w.end_object();
  } else {
    w.null();
  }
  // Left out altogether when unset, unlike Latest, which is written as null; a sensor whose rows
  // were rejected has none.
  if (s.Status) {
    const SensorStatus& st = *s.Status;
    w.key("Status");
    w.begin_object();
    w.member("State", !st.any ? "none" : st.Offline ? "offline" : "online");
    write_stamp_or_empty(w, "Newest", st.any, st.Newest);
    if (st.any) {
      w.member("T", st.T);
      w.member("RH", st.RH);
    }
    w.member("Silent_s", st.Silent_s);
    w.member("Offline_after_s", st.Offline_after_s);
    w.end_object();
  }
  w.end_object();
}

// Accepts year-month-day, alone or with hour:minute or hour:minute:second, and leading zeros may
// be missing: 2024-5-1 8:30 passes. Other forms give nullopt. Missing time fields count as 0.
std::optional<int64_t> parse_wall(std::string_view text) {
  int v[6] = {0, 1, 1, 0, 0, 0};
  size_t pos = 0, field = 0;
  static constexpr char kAfter[] = {'-', '-', ' ', ':', ':', '\0'};
  while (field < 6) {
    size_t digits = 0;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      n = n * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    v[field++] = n;
    if (pos == text.size()) break;
    if (field == 6 || text[pos] != kAfter[field - 1]) return std::nullopt;
    ++pos;
  }
  // Fewer than three fields is no full date, and four would be an hour without minutes. A trailing
  // separator has already failed above, for want of digits.
  if (pos != text.size() || field < 3 || field == 4) return std::nullopt;
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59)
    return std::nullopt;
  return wall_seconds(v[0], v[1], v[2], v[3], v[4], v[5]);
}

int64_t wall_of(const store::DateTime& dt) {
  // A null time reads as the start of year 1.
  if (dt.null) return wall_seconds(1, 1, 1, 0, 0, 0);
  return wall_seconds(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second);
}

// Fills values and limits of one reading. The row loop passes the same r and filled for all points
// of a sensor, so a run with one set ID looks it up once; for another r or another sensor's sets,
// filled must start false.
void fill_reading(SummaryReading& r, const DeviceDataPoint& p, const LimitSetRows& sets,
                  bool& filled) {
  r.T = p.T_t;
  r.RH = p.T_rh;
  if (filled && r.sp == p.T_sp) return;
  filled = true;
  r.sp = p.T_sp;
  const auto it = sets.find(p.T_sp);
  r.sp_exists = it != sets.end();
  const DeviceSensorParameter_M& l = r.sp_exists ? it->second.limits : limits_of({}, 0);
  r.T_lower = l.T_Tlower;
  r.T_upper = l.T_Tupper;
  r.RH_lower = l.T_RHlower;
  r.RH_upper = l.T_RHupper;
}

// An outage ends the whole call with out still empty; a rejected statement costs its own sensor's
// data alone, and the loop goes on.
std::error_code Read_DeviceSensor_Summary(int64_t T_pid, std::string_view T_snid,
                                          std::string_view Time_start_, std::string_view Time_end_,
                                          std::vector<DeviceSummary>& out, int64_t now,
                                          const SummarySettings& settings) {
  out.clear();
  SensorSelection selection;
  if (std::error_code err = select_sensors(T_pid, T_snid, selection)) return err;
  if (selection.entries.empty()) {
    console::out("summary: the sensor list names no sensor of company " + std::to_string(T_pid));
    return {};
  }
  const TimeBounds bounds(Time_start_, Time_end_);
  const std::optional<int64_t> start_wall =
      bounds.start ? parse_wall(*bounds.start) : std::optional<int64_t>();
  const std::optional<int64_t> end_wall =
      bounds.end ? parse_wall(*bounds.end) : std::optional<int64_t>();
  // Each distinct sensor is read once; a repeated pair repeats its summary.
  std::vector<DeviceSummary> summaries;
  summaries.reserve(selection.sensors.size());
  for (const SensorSelection::Sensor& sensor : selection.sensors) {
    LimitSetRows sets;
    if (std::error_code err = Read_DeviceSensorParameter_Rows_All(sensor.sn, sensor.id, sets)) {
      if (error::is_outage(err)) return err;
      console::out("limit sets of " + text::escape_controls(sensor.sn) + " " +
                   std::to_string(sensor.id) +
                   " rejected, read as none: " + text::escape_controls(err.message()));
    }
    SummaryAccumulator acc(settings.activation_kJmol);
    ReadingPlacer placer([&acc](const SummaryReading& r) { acc.add(r); });
    ReadingPlacer::Row row;
    bool filled = false;
    const auto visit = [&](const DeviceDataPoint& p) {
      row.wall = wall_of(p.T_time);
      row.id = p.ID;
      fill_reading(row.reading, p, sets, filled);
      placer.add(row);
    };
    std::error_code err =
        read_points_oldest_first(sensor.sn, sensor.id, Time_start_, Time_end_, visit);
    // Has to come before finish(): readings the placer still holds would be missing from the
    // summary.
    placer.flush();
    // A summary of part of the rows would be a wrong figure, not a smaller one.
    if (error::is_outage(err)) return err;
    // A device without a measurement table has no readings, as in the history.
    if (err) {
      console::out("summary of " + sensor.sn + " " + std::to_string(sensor.id) +
                   " rejected: " + text::escape_controls(err.message()));
      // Pushed here too, because entries find their summary by the sensor's index.
      summaries.push_back(acc.finish(sensor.sn, sensor.id));
      continue;
    }

    SummaryContext context;
    context.min_silence_s = settings.offline_after_s;
    if (start_wall) context.start = placer.place_one(*start_wall);
    const auto beside = [&](std::optional<std::string_view> bound, bool after,
                            std::optional<SummaryReading>& into) -> std::error_code {
      if (!bound) return {};
      std::optional<DeviceDataPoint> p;
      if (std::error_code e = read_point_beside(sensor.sn, sensor.id, *bound, after, p)) return e;
      if (!p) return {};
      SummaryReading r;
      bool once = false;
      fill_reading(r, *p, sets, once);
      const Stamp at = placer.place_one(wall_of(p->T_time));
      r.at = at.at;
      r.offset = at.offset;
      into = r;
      return {};
    };
    std::vector<Stamp> newest;
    std::optional<DeviceDataPoint> newest_point;
    // Read in turn, and the first failure skips the rest; unless it is an outage, the summary is
    // made with what was found.
    err = beside(bounds.start, false, context.before);
    if (!err) err = beside(bounds.end, true, context.after);
    if (!err) {
      err = read_newest_points(sensor.sn, sensor.id, 16, [&](const DeviceDataPoint& p) {
        if (!newest_point) newest_point = p;
        newest.push_back(placer.place_one(wall_of(p.T_time)));
      });
    }
    if (error::is_outage(err)) return err;
    if (err)
      console::out("summary context of " + sensor.sn + " " + std::to_string(sensor.id) +
                   " not read: " + text::escape_controls(err.message()));
    int64_t end = now;
    // A period that reaches past now ends at now, so time still to come is not taken for silence.
    if (end_wall) end = std::min(end, placer.place_one(*end_wall).at);
    context.end = end;
    context.end_offset = placer.clock().offset_at(end);

    DeviceSummary s = acc.finish(sensor.sn, sensor.id, context);
    for (SummaryLimitSet& l : s.Limit_sets) {
      // at() finds each ID, since add() records a set just when fill_reading() found it in these
      // same sets.
      const LimitSetRow& set = sets.at(l.ID);
      l.T_name = set.limits.T_name;
      l.T_Tlower = set.limits.T_Tlower;
      l.T_Tupper = set.limits.T_Tupper;
      l.T_RHlower = set.limits.T_RHlower;
      l.T_RHupper = set.limits.T_RHupper;
      l.In_force = set.In_force;
    }
    std::optional<int64_t> from;
    if (start_wall) from = placer.place_one(*start_wall).at;
    // Without a usable start the zone changes are searched from the first reading, and without
    // readings not at all.
    if (!from && s.Count > 0) from = s.First.at;
    if (from) s.Zone_changes = placer.clock().changes(*from, end);
    // Judged from the newest readings of all, not those of the period, so an old period still
    // shows the present state.
    SensorStatus st = status_of(newest, now, settings.offline_after_s);
    if (newest_point) {
      st.T = newest_point->T_t;
      st.RH = newest_point->T_rh;
    }
    s.Status = st;
    summaries.push_back(std::move(s));
  }
  out.reserve(selection.entries.size());
  for (const SensorSelection::Entry& e : selection.entries) {
    out.push_back(summaries[e.sensor]);
    // A shared summary has the sensor's T_sn; each copy takes the serial of its own entry.
    out.back().T_sn = std::string(e.sn);
  }
  return {};
}

}  // namespace velmora::models::Device
