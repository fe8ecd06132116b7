// The sensor summary beside its floor: the export's rows statement for the
// same rows, run directly on the pool with nothing done per row.
//
//   device_summary_bench DB SERIAL     summary of sensor SERIAL,1 of company 1
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "driver.hpp"
#include "models/Device/device_summary.hpp"
#include "store/db.hpp"

using namespace velmora;
using bench::median_ms;
using bench::reset_peak;
using bench::status_mib;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: device_summary_bench DB SERIAL\n";
    return 2;
  }
  const std::string serial = argv[2];
  if (!bench::open_env_pool(argv[1], 4)) return 1;
  // The statement lines go where production sends them, not to the terminal.
  const int saved = dup(1);
  const int devnull = ::open("/dev/null", O_WRONLY);
  dup2(devnull, 1);

  const std::string snid = serial + ",1";
  int64_t count = 0;
  const auto summary = [&] {
    std::vector<models::Device::DeviceSummary> out;
    if (models::Device::Read_DeviceSensor_Summary(1, snid, "", "", out, std::time(nullptr)))
      out.clear();
    count = out.empty() ? -1 : out.front().Count;
  };
  const std::string rows_sql =
      "SELECT t_id, t_sp, t_t, t_rh, t_site, DATE_FORMAT(t_time, '%Y-%m-%d %H:%i:%s') FROM "
      "`z_device_data_" +
      serial + "` WHERE t_id = ? ORDER BY t_time DESC, ID DESC";
  int64_t floor_rows = 0;
  const auto floor = [&] {
    using store::Column;
    floor_rows = 0;
    const std::error_code e = store::query(
        rows_sql, {int64_t{1}},
        {Column::integer, Column::integer, Column::real, Column::real, Column::text, Column::text},
        [&](const store::Row&) { ++floor_rows; });
    if (e) std::cerr << "rows statement: " << e.message() << "\n";
  };

  // The summary's own rows statement with nothing done per row: what is left
  // of the summary's time is its own work.
  const std::string points_sql = "SELECT t_sp, t_t, t_rh, t_time, ID FROM `z_device_data_" +
                                 serial + "` WHERE t_id = ? ORDER BY t_time, ID";
  const auto points = [&] {
    using store::Column;
    const std::error_code e = store::query(
        points_sql, {int64_t{1}},
        {Column::integer, Column::real, Column::real, Column::datetime, Column::integer},
        [&](const store::Row&) {});
    if (e) std::cerr << "points statement: " << e.message() << "\n";
  };

  summary();  // warm the buffer pool and the connection
  floor();
  const double floor_ms = median_ms(7, floor);
  const double points_ms = median_ms(7, points);
  const double summary_ms = median_ms(7, summary);

  const double rss_before = status_mib("VmRSS");
  reset_peak();
  summary();
  const double growth = status_mib("VmHWM") - rss_before;

  dup2(saved, 1);
  std::printf("rows: summary %lld, export rows statement %lld\n", static_cast<long long>(count),
              static_cast<long long>(floor_rows));
  const double ratio = summary_ms / floor_ms;
  std::printf(
      "summary %.1f ms   floor (export rows statement) %.1f ms   ratio %.2f (floor: <= 0.80)\n",
      summary_ms, floor_ms, ratio);
  std::printf("of which its own rows statement %.1f ms (no floor)\n", points_ms);
  std::printf("memory growth of one summary %.1f MiB (floor: <= 32 MiB)\n", growth);
  bool ok = true;
  if (ratio > 0.80) {
    std::printf("MISSED: the summary takes more than 0.80 of the export's rows statement\n");
    ok = false;
  }
  if (growth > 32) {
    std::printf("MISSED: one summary grows memory by more than 32 MiB\n");
    ok = false;
  }
  if (count != floor_rows) {
    std::printf("MISSED: the summary counted %lld rows of %lld\n", static_cast<long long>(count),
                static_cast<long long>(floor_rows));
    ok = false;
  }
  return ok ? 0 : 1;
}
