#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "models/gtime.hpp"
#include "models/record.hpp"
#include "store/cache.hpp"
#include "store/datetime.hpp"

// The records of the measurement history: one row of a device's measurement
// table and the history record returned to clients.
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
/// A history record's time text into `out` from the stored time: the wall
/// clock as YYYY-MM-DD hh:mm:ss (what DATE_FORMAT would give, written here
/// because formatting a million of them costs the database a third of an
/// export), the zero time for NULL and for texts that are no wall-clock time.
void assign_record_time(std::string& out, const store::DateTime& t);
[[nodiscard]] std::string summary_point_columns();

}  // namespace velmora::models::Device
