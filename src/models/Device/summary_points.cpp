/*
 * Builds the SELECT statements that read one sensor's rows from its measurement table and hands
 * the rows to the caller as points. Every reader first checks the serial, then prints its
 * statement and runs it, returning the statement's failure. Three of them share one column list,
 * one list of column kinds and one row conversion, which must agree on the order of columns; the
 * fourth selects the time alone.
 */
#include "models/Device/summary_points.hpp"

#include <string>
#include <vector>

#include "console/console.hpp"
#include "models/Device/device_data.hpp"
#include "models/Device/device_values.hpp"
#include "models/Device/measurement_table.hpp"
#include "store/db.hpp"

namespace velmora::models::Device {

namespace {

// The value columns, the time and the ID.
const std::string& point_columns() {
  static const std::string kColumns = summary_point_columns() + ", ID";
  return kColumns;
}

std::span<const store::Column> point_kinds() {
  static const std::vector<store::Column> kKinds = [] {
    std::vector<store::Column> k(kDeviceDataPointValues.kinds.begin(),
                                 kDeviceDataPointValues.kinds.end());
    // These two kinds follow the value kinds in the order the select list names the time and the
    // ID; a column added to one must be added to the other at the same place.
    k.push_back(store::Column::datetime);
    k.push_back(store::Column::integer);
    return k;
  }();
  return kKinds;
}

// `row` is the caller's, kept across rows: no text is made per row.
void read_point(const store::Row& q, DeviceData_& row, DeviceDataPoint& p) {
  kDeviceDataPointValues.read(q, row);
  const size_t n = kDeviceDataPointValues.fields.size();
  p.T_sp = row.T_sp;
  p.T_t = row.T_t;
  p.T_rh = row.T_rh;
  // The value columns take indexes 0 to n - 1, so with three of them the time would be at 3 and
  // the ID at 4.
  p.T_time = q.datetime(n);
  p.ID = q.is_null(n + 1) ? 0 : q.integer(n + 1);
}

}  // namespace

std::error_code read_points_oldest_first(std::string_view SN, int64_t T_id,
                                         std::string_view Time_start_, std::string_view Time_end_,
                                         const std::function<void(const DeviceDataPoint&)>& visit) {
  // The serial becomes part of the table name, which cannot be a bound parameter, so it is checked
  // before any SQL is built from it.
  if (!acceptable_serial(SN)) return std::make_error_code(std::errc::invalid_argument);
  const TimeBounds bounds(Time_start_, Time_end_);
  const std::string sql = "SELECT " + point_columns() + " FROM " + measurement_table(SN) +
                          bounds.where() + " ORDER BY t_time, ID";
  console::out(sql);
  DeviceData_ row;
  DeviceDataPoint p;
  return query_measurements(sql, T_id, bounds, {}, point_kinds(), [&](const store::Row& q) {
    read_point(q, row, p);
    // `p` is overwritten by the next row, so a visitor must copy what it keeps.
    visit(p);
  });
}

std::error_code read_points_edge(std::string_view SN, int64_t T_id, std::string_view Time_start_,
                                 std::string_view Time_end_, bool last,
                                 std::optional<store::DateTime>& out) {
  // Cleared before the serial check, so a refused serial or an empty result never leaves an
  // earlier value behind.
  out.reset();
  if (!acceptable_serial(SN)) return std::make_error_code(std::errc::invalid_argument);
  const TimeBounds bounds(Time_start_, Time_end_);
  // Descending on both keys reverses the oldest-first order exactly, so its first row is that
  // order's last.
  const std::string sql = "SELECT t_time FROM " + measurement_table(SN) + bounds.where() +
                          (last ? " ORDER BY t_time DESC, ID DESC" : " ORDER BY t_time, ID") +
                          " LIMIT 1";
  console::out(sql);
  static constexpr store::Column kKinds[] = {store::Column::datetime};
  return query_measurements(sql, T_id, bounds, {}, kKinds,
                            [&](const store::Row& q) { out = q.datetime(0); });
}

std::error_code read_point_beside(std::string_view SN, int64_t T_id, std::string_view bound,
                                  bool after, std::optional<DeviceDataPoint>& out) {
  out.reset();
  if (!acceptable_serial(SN)) return std::make_error_code(std::errc::invalid_argument);
  // The comparison is strict: for bound 10:00 and rows at 09:55, 10:00 and 10:05, it finds 09:55,
  // or 10:05 with `after`. The CAST test yields no row for a bound that is no time.
  const std::string sql =
      "SELECT " + point_columns() + " FROM " + measurement_table(SN) +
      " WHERE t_id = ? AND CAST(? AS DATETIME) IS NOT NULL AND t_time " +
      (after ? "> ? ORDER BY t_time, ID" : "< ? ORDER BY t_time DESC, ID DESC") + " LIMIT 1";
  console::out(sql);
  // `bound` is passed twice, once for the CAST test and once for the comparison.
  const store::Param params[] = {T_id, bound, bound};
  DeviceData_ row;
  DeviceDataPoint p;
  return store::query_list(sql, params, point_kinds(), [&](const store::Row& q) {
    read_point(q, row, p);
    out = p;
  });
}

std::error_code read_newest_points(std::string_view SN, int64_t T_id, int64_t n,
                                   const std::function<void(const DeviceDataPoint&)>& visit) {
  if (!acceptable_serial(SN)) return std::make_error_code(std::errc::invalid_argument);
  // Rows without a time are left out, so they don't use up the limit.
  const std::string sql =
      "SELECT " + point_columns() + " FROM " + measurement_table(SN) +
      " WHERE t_id = ? AND t_time IS NOT NULL ORDER BY t_time DESC, ID DESC LIMIT ?";
  console::out(sql);
  const store::Param params[] = {T_id, n};
  DeviceData_ row;
  DeviceDataPoint p;
  return store::query_list(sql, params, point_kinds(), [&](const store::Row& q) {
    read_point(q, row, p);
    visit(p);
  });
}

}  // namespace velmora::models::Device
