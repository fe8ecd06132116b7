/*
 * Supplies the fixed table name of the device parameter record.
 */
#include "models/Device/device_parameter.hpp"

namespace velmora::models::Device {

std::string_view DeviceParameter::TableName() { return "device_parameter"; }

}  // namespace velmora::models::Device
