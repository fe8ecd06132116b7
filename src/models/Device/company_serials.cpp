#include "models/Device/company_serials.hpp"

#include "store/db.hpp"

namespace velmora::models::Device {

std::error_code Read_DeviceSensor_Serials_ByPid(int64_t T_pid,
                                                std::unordered_set<std::string>& out) {
  out.clear();
  const std::error_code err =
      store::query("SELECT DISTINCT t_sn FROM device_sensor WHERE t_pid = ?", {T_pid},
                   {store::Column::text}, [&](const store::Row& q) { out.emplace(q.text(0)); });
  if (err) out.clear();
  return err;
}

}  // namespace velmora::models::Device
