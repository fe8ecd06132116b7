/*
 * Supplies the table name of the device row type.
 */
#include "models/Device/device.hpp"

namespace velmora::models::Device {

std::string_view Device::TableName() { return "device"; }

}  // namespace velmora::models::Device
