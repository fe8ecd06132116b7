#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>
#include <vector>

#include "models/Device/device_data.hpp"
#include "models/Device/measurement_table.hpp"
#include "models/Device/record_pipe.hpp"
#include "models/Device/sensor_list.hpp"

// The measurement history of several sensors of a company, joined in request
// order: counted first, then one page of it or all of it read.
namespace velmora::models::Device {

/// The page length that selects the whole joined history.
inline constexpr int64_t kExportPageLength = 9999;

struct DeviceDataPage {
  std::vector<DeviceData_R> list;
  int64_t total = 0;
  // Whether the joined history holds any record at all; a page beyond it is
  // then empty but not absent.
  bool any = false;
};

/// The accepted sensors of one history request with their counts. Loading
/// prints the count statements and the load lines; reading a page or
/// exporting reads only the rows asked for, each distinct sensor's once.
class DeviceDataHistory {
 public:
  /// Splits `T_snid`, keeps the pairs of company `T_pid` and counts the
  /// records of each distinct sensor once within the bounds, into `out`.
  /// `T_snid` and the bounds must outlive `out`. A count the server rejects
  /// (no table) prints its line and counts 0. Returns too_many_sensors
  /// (nothing run) or the outage that stopped the loading. For an export
  /// (`exporting`) of one pair the count is left to export_rows(), which
  /// runs it beside the rows statement.
  [[nodiscard]] static std::error_code load(int64_t T_pid, std::string_view T_snid,
                                            std::string_view Time_start_,
                                            std::string_view Time_end_, DeviceDataHistory& out,
                                            bool exporting = false);

  /// The accepted pairs and the distinct sensors they name.
  [[nodiscard]] const SensorSelection& selection() const { return selection_; }

  /// The sum of the counts of every accepted pair, repeats included; known
  /// after export_rows() when the count was left to it.
  [[nodiscard]] int64_t total() const { return total_; }

  /// Prints the window line and appends the records of one page of the
  /// joined history to `out`; rows added since the counts never reach the
  /// page. A rejected rows statement prints its line and gives no rows.
  /// Returns the first outage, or the failure of the file that keeps a
  /// repeated sensor's rows.
  [[nodiscard]] std::error_code page(int64_t page, int64_t page_z,
                                     std::vector<DeviceData_R>& out) const;

  /// As page(), handing the records to `visit` in order without holding
  /// them: they are read on a thread of their own.
  [[nodiscard]] std::error_code stream_page(int64_t page, int64_t page_z,
                                            const RecordVisitor& visit) const;

  /// Prints the export line and hands every record of the joined history to
  /// `visit`, in order, without holding them. Returns as page() does; after
  /// a failure nothing more is visited. A count left to it by load() is
  /// printed and run first, beside the rows statement printed next; the
  /// load and export lines follow the rows. When that count fails the rows
  /// visited are not part of the history (rows_void()).
  [[nodiscard]] std::error_code export_rows(const RecordVisitor& visit);

  /// Whether the records export_rows() visited are to be dropped: the count
  /// beside them failed, so the history is empty with a total of 0.
  [[nodiscard]] bool rows_void() const { return rows_void_; }

 private:
  struct Window;
  [[nodiscard]] Window page_window(int64_t page, int64_t page_z) const;
  [[nodiscard]] std::error_code read_window(const Window& w, const RecordVisitor& visit) const;
  [[nodiscard]] std::error_code export_counting(const RecordVisitor& visit);

  std::string_view time_start_;
  std::string_view time_end_;
  SensorSelection selection_;
  std::vector<int64_t> counts_;  // per distinct sensor
  std::vector<bool> counted_;    // false where the count statement failed
  int64_t total_ = 0;
  bool count_left_ = false;  // the one pair's count runs in export_rows()
  bool rows_void_ = false;
};

/// One page of the joined history of the sensors named in `T_snid` that
/// belong to company `T_pid` (all of it for `page_z` 9999) and the total
/// number of their records, into `out`. Returns too_many_sensors, the first
/// outage or a spill failure (`out` empty then); rejected statements print
/// their lines and read as no records.
[[nodiscard]] std::error_code Read_DeviceData_By_T_snid_List(int64_t T_pid, std::string_view T_snid,
                                                             std::string_view Time_start_,
                                                             std::string_view Time_end_,
                                                             int64_t page, int64_t page_z,
                                                             DeviceDataPage& out);

}  // namespace velmora::models::Device
