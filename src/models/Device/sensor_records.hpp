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
#include "store/datetime.hpp"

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

/// A row of the rows statement as read: its values and its stored time.
struct StoredRecord {
  DeviceData_ row;
  store::DateTime time;
};

/// Makes the records of stored rows under one limit-set map. One record is
/// reused for every row, so the caller copies what it keeps.
class RecordMaker {
 public:
  explicit RecordMaker(const LimitSetMap& maps) : maps_(maps) {}
  [[nodiscard]] const DeviceData_R& make(const StoredRecord& s);

 private:
  const LimitSetMap& maps_;
  int64_t last_sp_ = 0;
  const DeviceSensorParameter_M* limits_ = nullptr;
  DeviceData_R out_;
};

/// As read_records(), handing each row as stored, before it becomes a
/// record (so that another thread can make it).
[[nodiscard]] std::error_code read_stored_records(
    std::string_view sn, int64_t id, const TimeBounds& b, std::optional<RecordWindow> window,
    const std::function<void(const StoredRecord&)>& visit);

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
