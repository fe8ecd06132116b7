/*
 * Loads one sensor's limit sets into hash maps keyed by id, so that a reading's limit set is found
 * without another query. One loader keeps only the sets in force or once sent, the other keeps
 * every set and computes that same condition as a flag. Both empty the map before the query and
 * again on failure, so a caller never sees part of a result.
 */
#include "models/Device/limit_set_map.hpp"

#include "console/console.hpp"
#include "error/kind.hpp"
#include "store/db.hpp"
#include "text/escape.hpp"

namespace velmora::models::Device {

std::error_code Read_DeviceSensorParameter_Map_All(std::string_view T_sn, int64_t T_id,
                                                   LimitSetMap& maps) {
  static const std::string kSql =
      "SELECT " + kLimitSetMapColumns.columns() +
      " FROM device_sensor_parameter WHERE t_sn = ? AND t_id = ? "
      "AND (t__state = 1 OR (t__state = 2 AND t__send_state = 1)) ORDER BY ID DESC";
  maps.clear();
  DeviceSensorParameter row;
  std::error_code err =
      record::query(kSql, {T_sn, T_id}, kLimitSetMapColumns, [&](const store::Row& q) {
        kLimitSetMapColumns.read(q, row);
        DeviceSensorParameter_M& m = maps[row.Id];
        m.T_name = row.T_name;
        m.T_Tlower = row.T_Tlower;
        m.T_Tupper = row.T_Tupper;
        m.T_RHlower = row.T_RHlower;
        m.T_RHupper = row.T_RHupper;
      });
  // The failure may come after some rows were stored, so those are dropped too.
  if (err) maps.clear();
  return err;
}

std::error_code Read_DeviceSensorParameter_Rows_All(std::string_view T_sn, int64_t T_id,
                                                    LimitSetRows& rows) {
  static const std::string kSql = "SELECT " + kLimitSetRowColumns.columns() +
                                  " FROM device_sensor_parameter WHERE t_sn = ? AND t_id = ?";
  rows.clear();
  DeviceSensorParameter row;
  std::error_code err =
      record::query(kSql, {T_sn, T_id}, kLimitSetRowColumns, [&](const store::Row& q) {
        kLimitSetRowColumns.read(q, row);
        LimitSetRow& r = rows[row.Id];
        r.limits.T_name = row.T_name;
        r.limits.T_Tlower = row.T_Tlower;
        r.limits.T_Tupper = row.T_Tupper;
        r.limits.T_RHlower = row.T_RHlower;
        r.limits.T_RHupper = row.T_RHupper;
        // Must match the WHERE condition of the map query above: state 2 with send state 0 gives
        // false here, and there the row is not selected at all.
        r.In_force = row.T_State == 1 || (row.T_State == 2 && row.T_SendState == 1);
      });
  if (err) rows.clear();
  return err;
}

std::error_code limit_sets_or_none(std::string_view T_sn, int64_t T_id, LimitSetMap& maps) {
  std::error_code err = Read_DeviceSensorParameter_Map_All(T_sn, T_id, maps);
  // An outage goes back to the caller; any other failure ends below as success with the map
  // already emptied, so every lookup then yields kNoLimits.
  if (!err || error::is_outage(err)) return err;
  console::out("limit sets of " + text::escape_controls(T_sn) + " " + std::to_string(T_id) +
               " rejected, read as none: " + text::escape_controls(err.message()));
  return {};
}

const DeviceSensorParameter_M& limits_of(const LimitSetMap& maps, int64_t sp) {
  // Static because a reference is returned. A found entry's reference lasts only until the map is
  // cleared or the entry erased.
  static const DeviceSensorParameter_M kNoLimits;
  const auto it = maps.find(sp);
  return it != maps.end() ? it->second : kNoLimits;
}

}  // namespace velmora::models::Device
