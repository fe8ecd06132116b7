#include "models/Device/company_serials.hpp"

#include "console/console.hpp"
#include "store/db.hpp"

namespace velmora::models::Device {

std::unordered_set<std::string> Read_DeviceSensor_Serials_ByPid(int64_t T_pid) {
  std::unordered_set<std::string> serials;
  const store::Error err =
      store::query("SELECT DISTINCT t_sn FROM device_sensor WHERE t_pid = ?", {T_pid},
                   {store::Column::text}, [&](const store::Row& q) { serials.emplace(q.text(0)); });
  if (err) {
    console::out("Read_DeviceSensor_Serials_ByPid " + err.message);
    serials.clear();
  }
  return serials;
}

}  // namespace velmora::models::Device
