#pragma once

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
  void Device_Watch();

 private:
  /// The signed-in account into `admin`; otherwise answers the refusal (201)
  /// or the outage (503) and returns false.
  bool signed_in(models::Account::Admin& admin);
};

}  // namespace velmora::controllers
