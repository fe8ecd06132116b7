// The floor of the series bench: the export's rows statement over the rows
// of every sensor, one after the other, run directly on the pool with
// nothing done per row.
//
//   device_series_bench DB RUNS SERIAL...
//
// prints the median of RUNS of it in ms, the rows it read, and the medians
// of the series' own statements over the same rows (first and last time, then
// the values).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "driver.hpp"
#include "models/Device/device_data.hpp"
#include "store/db.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: device_series_bench DB RUNS SERIAL...\n";
    return 2;
  }
  if (!bench::open_env_pool(argv[1], 4)) return 1;
  const int runs = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> serials(argv + 3, argv + argc);
  using store::Column;
  // The history's own columns and order (its export reads every row so).
  int64_t rows = 0;
  // Every sensor's rows through `sql_of(serial)`, one after the other.
  const auto all = [&](auto sql_of, std::initializer_list<Column> kinds) {
    rows = 0;
    for (const std::string& sn : serials) {
      const std::error_code e = store::query(sql_of("`z_device_data_" + sn + "`"), {int64_t{1}},
                                             kinds, [&](const store::Row&) { ++rows; });
      if (e) std::cerr << "rows statement: " << e.message() << "\n";
    }
  };
  const auto median_ms = [&](auto sql_of, std::initializer_list<Column> kinds) {
    all(sql_of, kinds);  // warm the buffer pool and the connection
    return bench::median_ms(runs, [&] { all(sql_of, kinds); });
  };
  // The history's own columns and order (its export reads every row so).
  const double export_ms = median_ms(
      [](const std::string& table) {
        return "SELECT " + models::Device::history_record_columns() + " FROM " + table +
               " WHERE t_id = ? ORDER BY t_time DESC, ID DESC";
      },
      {Column::integer, Column::integer, Column::real, Column::real, Column::text, Column::text});
  const int64_t export_rows = rows;
  // The series' own statements: its first and last time, then the values.
  const double extent_ms =
      median_ms(
          [](const std::string& table) {
            return "SELECT t_time FROM " + table + " WHERE t_id = ? ORDER BY t_time, ID LIMIT 1";
          },
          {Column::datetime}) +
      median_ms(
          [](const std::string& table) {
            return "SELECT t_time FROM " + table +
                   " WHERE t_id = ? ORDER BY t_time DESC, ID DESC LIMIT 1";
          },
          {Column::datetime});
  const double points_ms = median_ms(
      [](const std::string& table) {
        return "SELECT t_sp, t_t, t_rh, t_time, ID FROM " + table +
               " WHERE t_id = ? ORDER BY t_time, ID";
      },
      {Column::integer, Column::real, Column::real, Column::datetime, Column::integer});
  std::printf("%.1f %lld %.1f %.1f\n", export_ms, static_cast<long long>(export_rows), extent_ms,
              points_ms);
  return 0;
}
