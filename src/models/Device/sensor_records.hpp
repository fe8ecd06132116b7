#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "models/Device/device_data.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/Device/measurement_table.hpp"

// The history records of one sensor, read from its device's measurement table.
namespace velmora::models::Device {

/// The count statement of the records of serial `sn` within `b`.
[[nodiscard]] std::string count_statement(std::string_view sn, const TimeBounds& b);

/// Runs `sql`, a count_statement(), for sensor `id` without printing it;
/// `count` is empty when it fails or yields no row. Returns its failure.
[[nodiscard]] std::error_code run_count(const std::string& sql, int64_t id, const TimeBounds& b,
                                        std::optional<int64_t>& count);

/// Prints the count statement of sensor (`sn`, `id`) and runs it; `count` is
/// empty when it fails or yields no row. Returns its failure.
[[nodiscard]] std::error_code count_records(std::string_view sn, int64_t id, const TimeBounds& b,
                                            std::optional<int64_t>& count);

/// A window of a sensor's records, newest first.
struct RecordWindow {
  int64_t limit = 0;
  int64_t offset = 0;
};

/// Prints the rows statement and hands each record, newest first (equal
/// times by ID), to `visit`; all of them, or `window` only. One record is
/// reused for every row, so `visit` copies what it keeps. Returns the
/// statement's failure; rows already visited stay visited.
[[nodiscard]] std::error_code read_records(std::string_view sn, int64_t id, const TimeBounds& b,
                                           std::optional<RecordWindow> window,
                                           const LimitSetMap& maps,
                                           const std::function<void(const DeviceData_R&)>& visit);

struct DeviceDataList {
  std::vector<DeviceData_R> list;
  int64_t count = 0;
};

/// The records of one sensor into `out`, newest first: all of them for
/// `page_z` 9999, else one window. An empty list and 0 when the serial is
/// unacceptable (a line printed) or the count statement fails. Returns the
/// failure of the count or rows statement (a rejected one too).
[[nodiscard]] std::error_code Read_DeviceData_ById_List(
    std::string_view SN, int64_t T_id, std::string_view Time_start_, std::string_view Time_end_,
    int64_t page, int64_t page_z, const LimitSetMap& SParamMap, DeviceDataList& out);

}  // namespace velmora::models::Device
