/*
 * Binds the record pipe to DeviceData_R: `produce` runs on its own thread, `visit` on the
 * caller's.
 */
#include "models/Device/record_pipe.hpp"

namespace velmora::models::Device {

std::error_code stream_records(const std::function<std::error_code(const RecordVisitor&)>& produce,
                               const RecordVisitor& visit) {
  return stream_through<DeviceData_R>(produce, visit);
}

}  // namespace velmora::models::Device
