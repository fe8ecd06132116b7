#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "controllers/CommonsController.hpp"
#include "models/Account/admin.hpp"

namespace velmora::models::Device {
class DeviceDataHistory;
}

namespace velmora::controllers {

/// The data page and its JSON endpoints.
class DataController : public CommonsController {
 public:
  void DataList_html();
  void Device_Sensor_List();
  void Device_Sensor_Data_More();
  void Device_Sensor_Summary();
  void Device_Sensor_Series();
  void Device_Sensor_Export();
  void Device_Sensor_Report();
  void Device_Watch();

 private:
  /// Answers a history that cannot be served: too many sensors (202), an
  /// outage (503) or any other failure (the 500 page, thrown).
  void refuse_history(const std::error_code& err);
  /// Appends `event` of the signed-in `admin` with `detail` (a JSON object's
  /// text) to the audit trail. When it cannot be written, answers 503 (the
  /// action is not to be performed) and returns false.
  bool audit(const models::Account::Admin& admin, std::string_view event, std::string detail);
  /// audit() of the history's export mode: the answer is the history's own,
  /// so its digest is not taken.
  bool audit_history_export(const models::Account::Admin& admin,
                            const models::Device::DeviceDataHistory& history,
                            std::string_view Time_start, std::string_view Time_end, int64_t rows);
};

}  // namespace velmora::controllers
