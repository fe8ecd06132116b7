/*
 * Collects the distinct serials of one company's sensor rows into a set, using one query.
 */
#include "models/Device/company_serials.hpp"

#include "models/Device/device_sensor.hpp"
#include "models/record.hpp"

namespace velmora::models::Device {

std::error_code Read_DeviceSensor_Serials_ByPid(int64_t T_pid,
                                                std::unordered_set<std::string>& out) {
  static const std::string kSql =
      "SELECT DISTINCT " + kCompanySerialColumns.columns() + " FROM device_sensor WHERE t_pid = ?";
  out.clear();
  DeviceSensor row;
  const std::error_code err =
      record::query(kSql, {T_pid}, kCompanySerialColumns, [&](const store::Row& q) {
        kCompanySerialColumns.read(q, row);
        out.insert(row.T_sn);
      });
  // Rows read before a failure are already in the set, so it is emptied rather than left partial.
  if (err) out.clear();
  return err;
}

}  // namespace velmora::models::Device
