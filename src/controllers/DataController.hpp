#pragma once

#include <system_error>

#include "controllers/CommonsController.hpp"
#include "models/Account/admin.hpp"

namespace velmora::controllers {

/// The data page and its JSON endpoints.
class DataController : public CommonsController {
 public:
  void DataList_html();
  void Device_Sensor_List();
  void Device_Sensor_Data_More();
  void Device_Sensor_Summary();
  void Device_Sensor_Series();
  void Device_Watch();

 private:
  /// Answers a history that cannot be served: too many sensors (202), an
  /// outage (503) or any other failure (the 500 page, thrown).
  void refuse_history(const std::error_code& err);
};

}  // namespace velmora::controllers
