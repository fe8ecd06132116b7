#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "json/writer.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "models/Device/device_values.hpp"
#include "models/gtime.hpp"
#include "models/record.hpp"
#include "store/cache.hpp"
#include "store/db.hpp"

namespace velmora::models::Device {

/// The device-data cache; opened at start and not otherwise used by this service.
inline std::shared_ptr<store::Cache> redis_DeviceData;

/// One measurement with the limits in force when it was taken.
struct DeviceData_R {
  int64_t T_id = 0;
  std::string T_name;
  float T_t = 0;
  float T_rh = 0;
  std::string T_Site;
  float T_tl = 0;
  float T_tu = 0;
  float T_rhl = 0;
  float T_rhu = 0;
  std::string T_time;
};

/// One row of a device's measurement table.
struct DeviceData_ {
  int64_t T_id = 0;
  int64_t T_sp = 0;
  float T_t = 0;
  float T_rh = 0;
  std::string T_Site;
  Time T_time;
};

namespace device_data_columns {
using namespace record;
using D = DeviceData_;
// The site column keeps the plain name here, unlike the sensor tables'.
inline constexpr Field<D> kSite = [] {
  Field<D> f = text("T_Site", &D::T_Site, 200);
  f.column = "t_site";
  return f;
}();
// Each sensor's rows live in a table of their own, `z_device_data_<serial>`.
inline constexpr auto kTable =
    table<D>("models/Device", "DeviceData_", "z_device_data_", integer("T_id", &D::T_id),
             integer("T_sp", &D::T_sp), real("T_t", &D::T_t), real("T_rh", &D::T_rh), kSite,
             datetime("T_time", &D::T_time));

// The values of a history record; its time is read as the database's own
// wall-clock text, so no zone conversion runs per row of an export.
inline constexpr auto kHistoryValues =
    select(kTable, &D::T_id, &D::T_sp, &D::T_t, &D::T_rh, &D::T_Site);
// The values of a summary point; its time is read as the stored reading.
inline constexpr auto kPointValues = select(kTable, &D::T_sp, &D::T_t, &D::T_rh);
}  // namespace device_data_columns

/// The columns of a sensor's measurement table.
inline constexpr auto kDeviceDataTable = device_data_columns::kTable;
static_assert(record::well_formed(kDeviceDataTable));
/// The value columns a history record selects, ahead of its time text.
inline constexpr auto kDeviceDataHistoryValues = device_data_columns::kHistoryValues;
/// The value columns a summary point selects, ahead of its time.
inline constexpr auto kDeviceDataPointValues = device_data_columns::kPointValues;
/// The select lists of a history record and of a summary point.
[[nodiscard]] std::string history_record_columns();
[[nodiscard]] std::string summary_point_columns();

/// The part of a limit set that a measurement record carries.
struct DeviceSensorParameter_M {
  std::string T_name;
  float T_Tlower = 0;
  float T_Tupper = 0;
  float T_RHlower = 0;
  float T_RHupper = 0;
};

/// Limit-set id to its limits, for one sensor.
using LimitSetMap = std::unordered_map<int64_t, DeviceSensorParameter_M>;

/// The columns a limit-set map selects: the id and what a record carries.
inline constexpr auto kLimitSetMapColumns = record::select(
    kDeviceSensorParameterTable, &DeviceSensorParameter::Id, &DeviceSensorParameter::T_name,
    &DeviceSensorParameter::T_Tlower, &DeviceSensorParameter::T_Tupper,
    &DeviceSensorParameter::T_RHlower, &DeviceSensorParameter::T_RHupper);

void write_json(json::Writer& w, const DeviceData_R& r);

/// The limit sets in force or once sent of one sensor into `maps`; returns
/// the statement's failure (the map is then empty).
[[nodiscard]] std::error_code Read_DeviceSensorParameter_Map_All(std::string_view T_sn,
                                                                 int64_t T_id, LimitSetMap& maps);

/// The limit sets in force or once sent of one sensor; empty (and a line
/// printed) when there is none or the statement fails.
[[nodiscard]] LimitSetMap Read_DeviceSensorParameter_Map_All(std::string_view T_sn, int64_t T_id);

/// The history record of one measurement, limits taken from `maps` by `T_sp`.
[[nodiscard]] DeviceData_R DeviceData_ToDeviceData_R(const DeviceData_& r, const LimitSetMap& maps);

struct DeviceDataList {
  std::vector<DeviceData_R> list;
  int64_t count = 0;
};

/// The records of one sensor into `out`, newest first: all of them for
/// `page_z` 9999, else one window. An empty list and 0 when the serial is
/// unacceptable or the count statement fails. Returns the failure of the
/// count or rows statement (a rejected one too).
[[nodiscard]] std::error_code Read_DeviceData_ById_List(
    std::string_view SN, int64_t T_id, std::string_view Time_start_, std::string_view Time_end_,
    int64_t page, int64_t page_z, const LimitSetMap& SParamMap, DeviceDataList& out);

/// The inner Read_DeviceData_ById_List with failures read as no records.
[[nodiscard]] DeviceDataList Read_DeviceData_ById_List(std::string_view SN, int64_t T_id,
                                                       std::string_view Time_start_,
                                                       std::string_view Time_end_, int64_t page,
                                                       int64_t page_z,
                                                       const LimitSetMap& SParamMap);

/// The page length that selects the whole joined history.
inline constexpr int64_t kExportPageLength = 9999;

struct DeviceDataPage {
  std::vector<DeviceData_R> list;
  int64_t total = 0;
  // Whether the joined history holds any record at all; a page beyond it is
  // then empty but not absent.
  bool any = false;
};

/// The accepted sensors of one history request with their counts, in request
/// order. Loading prints the count statements and the load lines; reading a
/// page or exporting reads only the rows asked for.
class DeviceDataHistory {
 public:
  struct Sensor {
    std::string_view sn;
    int64_t id = 0;
    int64_t count = 0;
    bool counted = false;  // false when the count statement failed
  };

  /// Splits `T_snid`, keeps the pairs of company `T_pid` and counts their
  /// records within the bounds. `T_snid` must outlive the object. A count
  /// the server rejects (no table) counts 0, as the load line shows; an
  /// outage stops the loading and is kept in error().
  static DeviceDataHistory load(int64_t T_pid, std::string_view T_snid,
                                std::string_view Time_start_, std::string_view Time_end_);

  int64_t total() const { return total_; }
  const std::vector<Sensor>& sensors() const { return sensors_; }
  /// The outage met while loading; the counts are then incomplete.
  const std::error_code& error() const { return error_; }

  /// Prints the window line and reads the records of one page of the joined
  /// history into `out`; rows added since the counts never reach the page.
  /// Returns the first outage (a rejected statement reads as no rows).
  [[nodiscard]] std::error_code page(int64_t page, int64_t page_z,
                                     std::vector<DeviceData_R>& out) const;

  /// Prints the export line and hands every record of the joined history to
  /// `visit`, in order, without holding them. Returns the first outage, after
  /// which nothing more is visited.
  [[nodiscard]] std::error_code export_rows(
      const std::function<void(const DeviceData_R&)>& visit) const;

 private:
  std::string_view time_start_;
  std::string_view time_end_;
  std::vector<Sensor> sensors_;
  int64_t total_ = 0;
  std::error_code error_;
};

/// One page of the joined history of the sensors named in `T_snid` that
/// belong to company `T_pid` (all of it for `page_z` 9999) and the total
/// number of their records, into `out`. Returns the first outage; rejected
/// statements read as no records.
[[nodiscard]] std::error_code Read_DeviceData_By_T_snid_List(int64_t T_pid, std::string_view T_snid,
                                                             std::string_view Time_start_,
                                                             std::string_view Time_end_,
                                                             int64_t page, int64_t page_z,
                                                             DeviceDataPage& out);

/// The inner Read_DeviceData_By_T_snid_List with an outage read as no records
/// (and printed).
[[nodiscard]] DeviceDataPage Read_DeviceData_By_T_snid_List(int64_t T_pid, std::string_view T_snid,
                                                            std::string_view Time_start_,
                                                            std::string_view Time_end_,
                                                            int64_t page, int64_t page_z);

/// The pairs of `T_snid` that the history reads for company `T_pid`, in
/// request order, into `out`; no statement runs for pairs it skips without
/// asking. Returns the outage that stopped the ownership check (`out` empty).
[[nodiscard]] std::error_code accepted_sensors(int64_t T_pid, std::string_view T_snid,
                                               std::vector<SensorKey>& out);

/// One measurement row as a summary reads it.
struct DeviceDataPoint {
  int64_t T_sp = 0;
  float T_t = 0;
  float T_rh = 0;
  store::DateTime T_time;  // null for NULL
};

/// Streams the rows of sensor (`SN`, `T_id`) within the history's bounds to
/// `visit`, oldest first and equal times by ID. Returns the statement's
/// failure (no table, for one); rows already visited stay visited.
[[nodiscard]] std::error_code read_points_oldest_first(
    std::string_view SN, int64_t T_id, std::string_view Time_start_, std::string_view Time_end_,
    const std::function<void(const DeviceDataPoint&)>& visit);

}  // namespace velmora::models::Device
