/*
 * Joins the stored records of several sensors, in request order, into one list and reads a page of
 * it or the whole. load() must run first: it fills the selection, the count of each distinct
 * sensor and the total that the later calls use. page(), stream_page() and export_rows() turn
 * their request into a Window, and read_window() cuts that into record ranges per sensor, reads
 * them and hands the records to a visitor in joined order. An export of one pair skips the count
 * in load() and goes through export_counting(), which sets the count and total afterwards.
 */
#include "models/Device/device_history.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/Device/record_spill.hpp"
#include "models/Device/sensor_records.hpp"
#include "store/db.hpp"
#include "text/escape.hpp"

namespace velmora::models::Device {
namespace {

__extension__ using Int128 = __int128;

// End of a need that runs to the oldest record, and the starting value of a minimum: a group whose
// keep_from still holds it keeps nothing.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// std::to_string takes no 128-bit integer. The digits come out lowest first and are reversed at
// the end. The remainder has the sign of v, so the digit is negated rather than v itself, whose
// smallest value has no positive counterpart: -12 yields '2', '1', '-' and then "-12".
std::string to_text(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string s;
  while (v != 0) {
    const int digit = static_cast<int>(v % 10);
    s += static_cast<char>('0' + (digit < 0 ? -digit : digit));
    v /= 10;
  }
  if (negative) s += '-';
  std::reverse(s.begin(), s.end());
  return s;
}

// Addition overflows when both operands have the same sign, so the sign of b tells which end to
// clamp to.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

void print_rejected(std::string_view what, std::string_view sn, int64_t id,
                    const std::error_code& err) {
  console::out(std::string(what) + " of " + text::escape_controls(sn) + " " + std::to_string(id) +
               " rejected: " + text::escape_controls(err.message()));
}

}  // namespace

// The part of the joined history to read: every record, or positions
// [start, end) of the joined list.
struct DeviceDataHistory::Window {
  bool all = false;
  Int128 start = 0;
  Int128 end = 0;
};

std::error_code DeviceDataHistory::load(int64_t T_pid, std::string_view T_snid,
                                        std::string_view Time_start_, std::string_view Time_end_,
                                        DeviceDataHistory& out, bool exporting) {
  out = DeviceDataHistory{};
  out.time_start_ = Time_start_;
  out.time_end_ = Time_end_;
  if (std::error_code err = select_sensors(T_pid, T_snid, out.selection_)) return err;
  const size_t n = out.selection_.sensors.size();
  out.counts_.assign(n, 0);
  out.counted_.assign(n, false);
  // One entry means nothing else to join, so total_ stays 0 and counted_ false until
  // export_counting() has run.
  if (exporting && out.selection_.entries.size() == 1) {
    out.count_left_ = true;
    return {};
  }
  // Kept apart from counted_, which is also false after a rejected count: a repeated sensor is not
  // counted again in that case.
  std::vector<bool> asked(n, false);
  const TimeBounds bounds(Time_start_, Time_end_);
  for (const SensorSelection::Entry& e : out.selection_.entries) {
    const SensorSelection::Sensor& s = out.selection_.sensors[e.sensor];
    if (!asked[e.sensor]) {
      asked[e.sensor] = true;
      std::optional<int64_t> count;
      if (std::error_code err = count_records(s.sn, s.id, bounds, count)) {
        if (error::is_outage(err)) return err;
        // A sensor whose count failed has no table to read rows from.
        print_rejected("count", s.sn, s.id, err);
      }
      out.counts_[e.sensor] = count.value_or(0);
      out.counted_[e.sensor] = count.has_value();
    }
    const int64_t count = out.counts_[e.sensor];
    console::out("加载数据： " + text::escape_controls(e.sn) + " " +
                 text::escape_controls(e.number) + " " + std::to_string(count));
    // Added per mention, not per sensor: a sensor with 10 records named twice adds 20.
    out.total_ = saturating_add(out.total_, count);
  }
  return {};
}

// Turns a page number into joined positions cut to the total. With 25 records and pages of 10,
// page 3 wants [20, 30) and gets [20, 25); page 4 wants [30, 40) and gets the empty [25, 25).
// Pages below 1 read as page 1.
DeviceDataHistory::Window DeviceDataHistory::page_window(int64_t page, int64_t page_z) const {
  const Int128 offset =
      page > 1 ? static_cast<Int128>(page_z) * (static_cast<Int128>(page) - 1) : 0;
  const Int128 end_wanted = offset + page_z;
  console::out("总数据： " + std::to_string(total_) + "  截取 " + to_text(offset) + " " +
               to_text(end_wanted));
  Window w;
  w.end = std::min<Int128>(total_, end_wanted);
  // A negative page_z puts the end below 0; the start is held at 0, so start < end fails and
  // nothing is read.
  w.start = std::max<Int128>(0, std::min(offset, w.end));
  return w;
}

std::error_code DeviceDataHistory::page(int64_t page, int64_t page_z,
                                        std::vector<DeviceData_R>& out) const {
  const Window w = page_window(page, page_z);
  return read_window(w, [&](const DeviceData_R& r) { out.push_back(r); });
}

std::error_code DeviceDataHistory::stream_page(int64_t page, int64_t page_z,
                                               const RecordVisitor& visit) const {
  const Window w = page_window(page, page_z);
  return stream_records([&](const RecordVisitor& push) { return read_window(w, push); }, visit);
}

std::error_code DeviceDataHistory::export_rows(const RecordVisitor& visit) {
  if (count_left_) return export_counting(visit);
  console::out("总数据： " + std::to_string(total_) + "  导出");
  Window w;
  w.all = true;
  return stream_records([&](const RecordVisitor& push) { return read_window(w, push); }, visit);
}

std::error_code DeviceDataHistory::export_counting(const RecordVisitor& visit) {
  // Cleared first, so a second export takes the window path with whatever counts are set by then.
  count_left_ = false;
  const SensorSelection::Entry& e = selection_.entries.front();
  const SensorSelection::Sensor& s = selection_.sensors[e.sensor];
  const TimeBounds bounds(time_start_, time_end_);
  LimitSetMap maps;
  if (std::error_code err = limit_sets_or_none(s.sn, s.id, maps)) return err;
  // Both statements are printed before either runs; the count takes a
  // connection of its own, so the rows no longer wait for it.
  const std::string count_sql = count_statement(s.sn, bounds);
  console::out(count_sql);
  std::optional<int64_t> count;
  std::error_code count_err;
  std::error_code rows_err;
  // Each side writes its own result variables, so they need no lock; they are read after both
  // sides have ended.
  store::concurrently([&] { count_err = run_count(count_sql, s.id, bounds, count); },
                      [&] {
                        // The reading thread only reads: the records are
                        // made on this side, which has time to spare.
                        RecordMaker maker(maps);
                        rows_err = stream_through<StoredRecord>(
                            [&](const std::function<void(const StoredRecord&)>& push) {
                              return read_stored_records(s.sn, s.id, bounds, std::nullopt, push);
                            },
                            [&](const StoredRecord& r) { visit(maker.make(r)); });
                      });
  if (count_err && error::is_outage(count_err)) return count_err;
  if (rows_err && error::is_outage(rows_err)) return rows_err;
  if (count_err) {
    // No table to count in: the rows read as none, whatever the rows
    // statement did.
    print_rejected("count", s.sn, s.id, count_err);
  } else if (rows_err) {
    print_rejected("rows", s.sn, s.id, rows_err);
  }
  // The visitor already has the rows when a count fails, so the flag tells the caller to discard
  // them.
  rows_void_ = !count.has_value();
  counts_[e.sensor] = count.value_or(0);
  counted_[e.sensor] = count.has_value();
  total_ = counts_[e.sensor];
  console::out("加载数据： " + text::escape_controls(e.sn) + " " + text::escape_controls(e.number) +
               " " + std::to_string(total_));
  console::out("总数据： " + std::to_string(total_) + "  导出");
  return {};
}

// Works in three steps: cut the window into one need per mention, merge the needs of a sensor into
// groups, then go through the needs in request order. The first need of a group runs its statement
// and is visited live; later ones are replayed from the spill, so a repeated sensor is not queried
// again for the same rows.
std::error_code DeviceDataHistory::read_window(const Window& w, const RecordVisitor& visit) const {
  // What each mention of a sensor needs of that sensor's records: positions
  // [from, to) counted from its newest record.
  struct Need {
    size_t sensor = 0;
    int64_t from = 0;
    int64_t to = 0;
    size_t group = 0;
  };
  // The needs of one sensor that overlap or touch, read by one statement;
  // what later needs want of it is kept in the spill for them.
  struct Group {
    size_t sensor = 0;
    int64_t from = 0;
    int64_t to = 0;
    size_t first_need = SIZE_MAX;
    size_t last_need = 0;
    int64_t keep_from = kUnbounded;
    int64_t keep_to = 0;
    bool read = false;
    RecordSpill::Segment kept;
  };

  std::vector<Need> needs;
  if (w.all) {
    for (const SensorSelection::Entry& e : selection_.entries) {
      // Sensors whose count failed are skipped; an unbounded need would otherwise run their rows
      // statement.
      if (counted_[e.sensor]) needs.push_back({e.sensor, 0, kUnbounded, 0});
    }
  } else if (w.start < w.end) {
    Int128 first = 0;  // joined position of the current mention's newest record
    for (const SensorSelection::Entry& e : selection_.entries) {
      // With counts 10 and 5, the window [8, 12) becomes [8, 10) of the first mention and [0, 2)
      // of the second.
      const Int128 last = first + counts_[e.sensor];
      const Int128 from = std::max(w.start, first);
      const Int128 to = std::min(w.end, last);
      if (from < to) {
        needs.push_back(
            {e.sensor, static_cast<int64_t>(from - first), static_cast<int64_t>(to - first), 0});
      }
      first = last;
      if (first >= w.end) break;
    }
  }
  if (needs.empty()) return {};

  // Groups: per sensor, its needs by position, merged where they meet.
  std::vector<std::vector<size_t>> by_sensor(selection_.sensors.size());
  for (size_t i = 0; i < needs.size(); ++i) by_sensor[needs[i].sensor].push_back(i);
  std::vector<Group> groups;
  for (size_t sensor = 0; sensor < by_sensor.size(); ++sensor) {
    std::vector<size_t>& mine = by_sensor[sensor];
    std::sort(mine.begin(), mine.end(),
              [&](size_t a, size_t b) { return needs[a].from < needs[b].from; });
    for (size_t i : mine) {
      // Strictly greater, so touching needs merge as well: [0, 5) and [5, 8) become [0, 8), while
      // [6, 8) would start a group of its own.
      if (groups.empty() || groups.back().sensor != sensor || needs[i].from > groups.back().to) {
        Group g;
        g.sensor = sensor;
        g.from = needs[i].from;
        g.to = needs[i].to;
        groups.push_back(g);
      }
      Group& g = groups.back();
      g.to = std::max(g.to, needs[i].to);
      // First and last go by request order, not by position: they say which need triggers the read
      // and after which the kept rows are done with.
      g.first_need = std::min(g.first_need, i);
      g.last_need = std::max(g.last_need, i);
      needs[i].group = groups.size() - 1;
    }
  }
  for (size_t i = 0; i < needs.size(); ++i) {
    Group& g = groups[needs[i].group];
    if (i == g.first_need) continue;
    g.keep_from = std::min(g.keep_from, needs[i].from);
    g.keep_to = std::max(g.keep_to, needs[i].to);
  }

  const TimeBounds bounds(time_start_, time_end_);
  std::vector<std::optional<LimitSetMap>> maps(selection_.sensors.size());
  RecordSpill spill;
  size_t groups_kept = 0;  // groups read whose records later needs still want
  for (size_t i = 0; i < needs.size(); ++i) {
    const Need& need = needs[i];
    Group& g = groups[need.group];
    const SensorSelection::Sensor& s = selection_.sensors[need.sensor];
    if (!g.read) {
      g.read = true;
      std::optional<LimitSetMap>& m = maps[need.sensor];
      if (!m) {
        m.emplace();
        if (std::error_code err = limit_sets_or_none(s.sn, s.id, *m)) return err;
      }
      const bool keep = g.keep_from < g.keep_to;
      if (keep) spill.begin_segment();
      std::error_code spill_err;
      int64_t at = g.from;
      const std::optional<RecordWindow> window =
          w.all ? std::nullopt : std::optional<RecordWindow>(RecordWindow{g.to - g.from, g.from});
      std::error_code err =
          read_records(s.sn, s.id, bounds, window, *m, [&](const DeviceData_R& r) {
            const int64_t index = at++;
            // The visitor returns nothing to stop the reader with, so the remaining rows are
            // ignored and the error is returned after the read.
            if (spill_err) return;
            if (index >= need.from && index < need.to) visit(r);
            if (keep && index >= g.keep_from && index < g.keep_to)
              spill_err = spill.append(index, r);
          });
      if (err) {
        if (error::is_outage(err)) return err;
        // The table went away or cannot be read: no rows, as if it were empty.
        print_rejected("rows", s.sn, s.id, err);
      }
      if (spill_err) return spill_err;
      if (keep) {
        g.kept = spill.end_segment();
        ++groups_kept;
      }
    } else if (std::error_code err = spill.replay(g.kept, need.from, need.to, visit)) {
      return err;
    }
    // Runs after the group's last need. For mentions A B A B both groups are kept, the count falls
    // from 2 to 1 at the second A and to 0 at the second B, and the spill is emptied there.
    if (i == g.last_need && g.keep_from < g.keep_to && --groups_kept == 0) spill.clear();
  }
  return {};
}

std::error_code Read_DeviceData_By_T_snid_List(int64_t T_pid, std::string_view T_snid,
                                               std::string_view Time_start_,
                                               std::string_view Time_end_, int64_t page,
                                               int64_t page_z, DeviceDataPage& out) {
  out = DeviceDataPage{};
  DeviceDataHistory h;
  const bool exporting = page_z == kExportPageLength;
  if (std::error_code err =
          DeviceDataHistory::load(T_pid, T_snid, Time_start_, Time_end_, h, exporting)) {
    return err;
  }
  std::error_code err;
  if (exporting) {
    err = h.export_rows([&](const DeviceData_R& r) { out.list.push_back(r); });
    if (h.rows_void()) out.list.clear();
    // Read after the export, since an export of one pair sets its total there.
    out.total = h.total();
    out.any = !out.list.empty();
  } else {
    out.total = h.total();
    err = h.page(page, page_z, out.list);
    out.any = out.total > 0 || !out.list.empty();
  }
  if (err) out = DeviceDataPage{};
  return err;
}

}  // namespace velmora::models::Device
