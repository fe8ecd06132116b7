/*
 * Builds the table name and WHERE clause of a measurement statement and binds its parameters.
 * where() and query_measurements must agree on the placeholders: id, start twice, end twice, then
 * the extras.
 */
#include "models/Device/measurement_table.hpp"

namespace velmora::models::Device {

TimeBounds::TimeBounds(std::string_view s, std::string_view e) {
  // Only a view is kept, so the caller's text must outlive this object.
  if (s.size() > 1) start = s;
  if (e.size() > 1) end = e;
}

std::string TimeBounds::where() const {
  std::string w = " WHERE t_id = ?";
  if (start) w += " AND t_time >= ? AND CAST(? AS DATETIME) IS NOT NULL";
  if (end) w += " AND t_time <= ? AND CAST(? AS DATETIME) IS NOT NULL";
  return w;
}

std::string measurement_table(std::string_view sn) {
  std::string t = "`z_device_data_";
  // The name is pasted in unescaped, hence the need for an acceptable serial.
  t += sn;
  t += '`';
  return t;
}

std::error_code query_measurements(const std::string& sql, int64_t id, const TimeBounds& b,
                                   std::initializer_list<int64_t> extra,
                                   std::span<const store::Column> columns,
                                   const std::function<void(const store::Row&)>& on_row) {
  // Each bound is bound twice: once compared, once checked as a DATETIME.
  store::Param params[7];
  // With both bounds set, 1 + 2 + 2 slots are used and two remain for `extra`.
  size_t n = 0;
  params[n++] = id;
  for (const auto& bound : {b.start, b.end}) {
    if (!bound) continue;
    params[n++] = *bound;
    params[n++] = *bound;
  }
  for (int64_t v : extra) {
    if (n == std::size(params)) break;
    params[n++] = v;
  }
  return store::query_list(sql, std::span<const store::Param>(params, n), columns, on_row);
}

}  // namespace velmora::models::Device
