#include "models/Device/sensor_series.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Device/excursion_tracker.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/Device/measurement_table.hpp"
#include "models/Device/sensor_list.hpp"
#include "models/Device/summary_points.hpp"
#include "models/zone.hpp"
#include "text/escape.hpp"

namespace velmora::models::Device {

std::optional<int64_t> parse_series_points(std::string_view text) {
  if (text.empty()) return kSeriesPoints;
  if (text.size() > 5) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > kSeriesMaxPoints) return std::nullopt;
  return n;
}

namespace {

// How often the guessed gap threshold is brought up to the intervals seen.
constexpr int64_t kGuessEvery = 1024;

// The first and last instant the rows from `first` to `last` can take: a
// time the clock repeats at either end at its widest, one it skips under the
// offset before.
void place_ends(const store::DateTime& first, const store::DateTime& last,
                models::LocalClock& clock, Stamp& first_at, Stamp& last_at) {
  const int64_t first_wall = wall_of(first);
  const int64_t last_wall = wall_of(last);
  const int64_t a = clock.place(first_wall).earlier;
  const int64_t b = clock.place(last_wall).later;
  first_at = {a, static_cast<long>(first_wall - a)};
  last_at = {b, static_cast<long>(last_wall - b)};
}

// The span of `points` equal spans over `span` seconds that holds the
// instant `x` seconds after the first: the last whose start is not after it.
size_t span_index(int64_t x, int64_t span, int64_t points) {
  if (span <= 0 || x <= 0) return 0;
  const int64_t i = ((x + 1) * points - 1) / span;
  return static_cast<size_t>(std::min(i, points - 1));
}

void add_to(SeriesRange& q, bool first, float v) {
  if (first) {
    q = {v, v, v, v};
    return;
  }
  q.Min = std::min(q.Min, v);
  q.Max = std::max(q.Max, v);
  q.Last = v;
}

// The series of one sensor from its rows read once. The first `points`
// readings are held: when no more follow, they are the answer and the gaps
// among them are known exactly. Past that, the spans are filled as rows come
// and gaps are told apart with a threshold guessed from the intervals seen
// so far; when the intervals of the whole period would have told any
// interval otherwise, the rows are read once more with the threshold known.
std::error_code read_series(const SensorSelection::Sensor& sensor, std::string_view start,
                            std::string_view end, int64_t points, int64_t now,
                            int64_t min_silence_s, SensorSeries& s) {
  s.T_sn = sensor.sn;
  s.T_id = sensor.id;
  LimitSetRows sets;
  if (std::error_code err = Read_DeviceSensorParameter_Rows_All(sensor.sn, sensor.id, sets)) {
    if (error::is_outage(err)) return err;
    console::out("limit sets of " + text::escape_controls(sensor.sn) + " " +
                 std::to_string(sensor.id) +
                 " rejected, read as none: " + text::escape_controls(err.message()));
  }
  const std::string name = text::escape_controls(sensor.sn) + " " + std::to_string(sensor.id);
  const auto rejected = [&](const std::error_code& err) {
    console::out("series of " + name + " rejected: " + text::escape_controls(err.message()));
    s = SensorSeries{};
    s.T_sn = sensor.sn;
    s.T_id = sensor.id;
  };
  // The spans run from the first row's time to the last one's.
  std::optional<store::DateTime> first_time, last_time;
  std::error_code err = read_points_edge(sensor.sn, sensor.id, start, end, false, first_time);
  if (!err) err = read_points_edge(sensor.sn, sensor.id, start, end, true, last_time);
  if (error::is_outage(err)) return err;
  // A device without a measurement table has no readings, as in the history.
  if (err) {
    rejected(err);
    return {};
  }
  // The period's start and the reading just before it tell a silence that
  // runs into the period, as the summary finds it.
  models::LocalClock period_clock;
  const auto place = [&](int64_t wall) {
    const int64_t at = period_clock.place(wall).earlier;
    return Stamp{at, static_cast<long>(wall - at)};
  };
  const TimeBounds bounds(start, end);
  std::optional<Stamp> period_start;
  std::optional<int64_t> since;
  if (bounds.start) {
    if (const std::optional<int64_t> wall = parse_wall(*bounds.start)) period_start = place(*wall);
  }
  if (!err && period_start) {
    std::optional<DeviceDataPoint> before;
    err = read_point_beside(sensor.sn, sensor.id, *bounds.start, false, before);
    if (before) since = place(wall_of(before->T_time)).at;
  }
  if (error::is_outage(err)) return err;
  if (err) {
    rejected(err);
    return {};
  }
  int64_t period_end = now;
  if (bounds.end) {
    if (const std::optional<int64_t> wall = parse_wall(*bounds.end))
      period_end = std::min(period_end, place(*wall).at);
  }
  if (!first_time || !last_time) {
    if (!period_start) return {};
    const Stamp until{period_end, period_clock.offset_at(period_end)};
    if (std::optional<SummaryGap> g = leading_gap(since, *period_start, until, min_silence_s)) {
      g->Open_end = true;
      s.Gaps.push_back(*g);
    }
    return {};
  }
  {
    models::LocalClock clock;
    place_ends(*first_time, *last_time, clock, s.First, s.Last);
  }
  const int64_t span = std::max<int64_t>(0, s.Last.at - s.First.at);
  std::optional<int64_t> known;
  while (true) {
    s.Readings.clear();
    s.Buckets.clear();
    s.bucketed = false;
    std::map<int64_t, int64_t> intervals;
    int64_t* run = nullptr;  // the count of the interval before: most repeat it
    int64_t run_interval = 0;
    ExcursionTracker tracker(known.value_or(0), std::nullopt);
    int64_t seen = 0;
    Stamp last;
    const auto track = [&](const SeriesReading& r) {
      OutValues values{r.T, r.RH, 0, 0};
      const bool out = out_of_limits(r.T_state) || out_of_limits(r.RH_state);
      tracker.add(r.At, pack_states(r.T_state, r.RH_state), out ? &values : nullptr);
    };
    const auto bucket = [&](const SeriesReading& r) {
      SeriesBucket& b = s.Buckets[span_index(r.At.at - s.First.at, span, points)];
      const bool first = b.Count++ == 0;
      add_to(b.T, first, r.T);
      add_to(b.RH, first, r.RH);
    };
    ReadingPlacer placer([&](const SummaryReading& r) {
      const SeriesReading reading{{r.at, r.offset},
                                  r.T,
                                  r.RH,
                                  classify(r.T, r.T_lower, r.T_upper),
                                  classify(r.RH, r.RH_lower, r.RH_upper)};
      if (seen++ > 0) {
        const int64_t d = r.at - last.at;
        if (run == nullptr || d != run_interval) {
          run = &intervals[d];
          run_interval = d;
        }
        ++*run;
        if (s.bucketed && !known && seen % kGuessEvery == 0)
          tracker.set_twice_gap(twice_gap_threshold(intervals));
      }
      last = reading.At;
      if (s.bucketed) {
        track(reading);
        bucket(reading);
        return;
      }
      s.Readings.push_back(reading);
      if (static_cast<int64_t>(s.Readings.size()) <= points) return;
      // Too many to list: the readings held go into the spans.
      s.bucketed = true;
      s.Buckets.resize(static_cast<size_t>(points));
      if (!known) tracker.set_twice_gap(twice_gap_threshold(intervals));
      for (const SeriesReading& held : s.Readings) {
        track(held);
        bucket(held);
      }
      s.Readings.clear();
      s.Readings.shrink_to_fit();
    });
    ReadingPlacer::Row row;
    bool filled = false;
    err = read_points_oldest_first(sensor.sn, sensor.id, start, end, [&](const DeviceDataPoint& p) {
      row.wall = wall_of(p.T_time);
      row.id = p.ID;
      fill_reading(row.reading, p, sets, filled);
      placer.add(row);
    });
    placer.flush();
    // A series of part of the rows would hide what the rest holds.
    if (error::is_outage(err)) return err;
    if (err) {
      rejected(err);
      return {};
    }
    const int64_t twice_gap = known ? *known : twice_gap_threshold(intervals);
    if (!s.bucketed) {
      tracker.set_twice_gap(twice_gap);
      for (const SeriesReading& held : s.Readings) track(held);
    } else if (!tracker.agrees_with(twice_gap)) {
      console::out("series of " + name + ": gaps guessed otherwise, rows read again");
      known = twice_gap;
      continue;
    }
    s.Count = seen;
    if (seen == 0) return {};
    if (s.bucketed) s.changes = placer.clock().changes(s.First.at, s.Last.at);
    const std::optional<SummaryGap> trailing = trailing_gap(
        last, period_end, placer.clock().offset_at(period_end), min_silence_s, twice_gap);
    tracker.finish(trailing.has_value());
    s.Gaps.clear();
    if (period_start && since) {
      const int64_t allowed = twice_gap > 0 ? twice_gap / 2 : min_silence_s;
      if (std::optional<SummaryGap> g = leading_gap(since, *period_start, s.First, allowed))
        s.Gaps.push_back(*g);
    }
    for (SummaryGap& g : tracker.gaps()) s.Gaps.push_back(g);
    if (trailing) s.Gaps.push_back(*trailing);
    s.Excursions = tracker.excursions();
    return {};
  }
}

void write_range(json::Writer& w, std::string_view key, const SeriesRange& q) {
  w.key(key);
  w.begin_object();
  w.member("Min", q.Min);
  w.member("Max", q.Max);
  w.member("First", q.First);
  w.member("Last", q.Last);
  w.end_object();
}

std::string iso(const Stamp& t) { return models::iso_text(t.wall(), t.offset); }

}  // namespace

std::error_code Read_DeviceSensor_Series(int64_t T_pid, std::string_view T_snid,
                                         std::string_view Time_start_, std::string_view Time_end_,
                                         int64_t points, std::vector<SensorSeries>& out,
                                         int64_t now, int64_t min_silence_s) {
  out.clear();
  SensorSelection selection;
  if (std::error_code err = select_sensors(T_pid, T_snid, selection)) return err;
  if (selection.entries.empty()) {
    console::out("series: the sensor list names no sensor of company " + std::to_string(T_pid));
    return {};
  }
  std::vector<SensorSeries> series(selection.sensors.size());
  for (size_t i = 0; i < series.size(); ++i) {
    if (std::error_code err = read_series(selection.sensors[i], Time_start_, Time_end_, points, now,
                                          min_silence_s, series[i]))
      return err;
  }
  out.reserve(selection.entries.size());
  for (const SensorSelection::Entry& e : selection.entries) {
    out.push_back(series[e.sensor]);
    out.back().T_sn = std::string(e.sn);
  }
  return {};
}

void write_json(json::Writer& w, const SensorSeries& s) {
  w.begin_object();
  w.member("T_sn", s.T_sn);
  w.member("T_id", s.T_id);
  w.member("Count", s.Count);
  w.key("Readings");
  if (s.bucketed) {
    w.null();
  } else {
    w.begin_array();
    for (const SeriesReading& r : s.Readings) {
      w.begin_object();
      w.member("At", iso(r.At));
      w.member("T", r.T);
      w.member("RH", r.RH);
      w.member("T_state", state_name(r.T_state));
      w.member("RH_state", state_name(r.RH_state));
      w.end_object();
    }
    w.end_array();
  }
  w.key("Buckets");
  w.begin_array();
  const int64_t n = static_cast<int64_t>(s.Buckets.size());
  const int64_t span = s.Last.at - s.First.at;
  // Span edges are instants: each is written under the offset in force then.
  size_t next_change = 0;
  long offset = s.Buckets.empty() ? 0 : LocalClock().offset_at(s.First.at);
  const auto edge = [&](int64_t i) -> Stamp {
    if (i == n) return s.Last;
    const int64_t at = s.First.at + i * span / n;
    while (next_change < s.changes.size() && s.changes[next_change].at <= at)
      offset = s.changes[next_change++].to;
    return {at, offset};
  };
  for (int64_t i = 0; i < n; ++i) {
    const SeriesBucket& b = s.Buckets[static_cast<size_t>(i)];
    if (b.Count == 0) continue;
    w.begin_object();
    w.member("Start_at", iso(i == 0 ? s.First : edge(i)));
    w.member("End_at", iso(edge(i + 1)));
    w.member("Count", b.Count);
    write_range(w, "T", b.T);
    write_range(w, "RH", b.RH);
    w.end_object();
  }
  w.end_array();
  w.key("Peaks");
  w.begin_array();
  for (const SummaryExcursion& e : s.Excursions) {
    w.begin_object();
    w.member("At", iso(e.Peak_at));
    w.member("T", e.Peak_T);
    w.member("RH", e.Peak_RH);
    w.member("Quantity", e.humidity ? "RH" : "T");
    w.member("Kind", state_name(e.Kind));
    w.end_object();
  }
  w.end_array();
  w.key("Gaps");
  w.begin_array();
  for (const SummaryGap& g : s.Gaps) write_json(w, g);
  w.end_array();
  w.end_object();
}

}  // namespace velmora::models::Device
