#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "controllers/CommonsController.hpp"
#include "models/Account/admin.hpp"

namespace velmora::json {
class Writer;
}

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
  /// The summary of `T_snid` in the period as `data`, which writes the
  /// summary answer's `Data` object (the same on every call). On false the
  /// request is answered already: a list naming no sensor, or a refusal.
  bool read_summary(const models::Account::Admin& admin, const std::string& T_snid,
                    const std::string& Time_start, const std::string& Time_end,
                    std::function<void(json::Writer&)>& data);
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
