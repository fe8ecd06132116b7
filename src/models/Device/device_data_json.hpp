#pragma once

#include "json/writer.hpp"
#include "models/Device/device_data.hpp"

namespace velmora::models::Device {

/// Writes the JSON object of one history record, members in record order.
void write_json(json::Writer& w, const DeviceData_R& r);

}  // namespace velmora::models::Device
