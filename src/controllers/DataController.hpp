#pragma once

#include <system_error>

#include "controllers/CommonsController.hpp"
#include "models/Account/admin.hpp"

namespace velmora::controllers {

/// The data page and its two JSON endpoints.
class DataController : public CommonsController {
 public:
  void DataList_html();
  void Device_Sensor_List();
  void Device_Sensor_Data_More();
  void Device_Sensor_Summary();
  void Device_Sensor_Export();
  void Device_Watch();

 private:
  /// The signed-in account into `admin`; otherwise answers the refusal (201)
  /// or the outage (503) and returns false.
  bool signed_in(models::Account::Admin& admin);
  /// Answers a history that cannot be served: too many sensors (202), an
  /// outage (503) or any other failure (the 500 page, thrown).
  void refuse_history(const std::error_code& err);
};

}  // namespace velmora::controllers
