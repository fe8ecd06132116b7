#pragma once

#include "controllers/CommonsController.hpp"

namespace velmora::controllers {

/// The data page and its two JSON endpoints.
class DataController : public CommonsController {
 public:
  void DataList_html();
  void Device_Sensor_List();
  void Device_Sensor_Data_More();
  void Device_Sensor_Summary();
  void Device_Watch();
};

}  // namespace velmora::controllers
