/*
 * Prepares the device models for use: registers their table declarations, opens one cache per
 * prefix into namespace-level pointers and sets the history limits.
 */
#include "models/Device/device_init.hpp"

#include <string>

#include "models/Device/device.hpp"
#include "models/Device/device_data.hpp"
#include "models/Device/device_sensor.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "models/Device/history_settings.hpp"
#include "models/schema.hpp"
#include "store/cache.hpp"

namespace velmora::models::Device {

namespace {

std::shared_ptr<store::Cache> open_cache(std::string prefix) {
  return store::Cache::open(store::cache_settings(std::move(prefix)));
}

}  // namespace

void init() {
  store::register_record(schema::Device());
  store::register_record(schema::DeviceParameter());
  store::register_record(schema::DeviceSensor());
  store::register_record(schema::DeviceSensorParameter());

  // Other device code reads these pointers directly; the limit-set lookup, for one, treats a null
  // pointer as a miss and asks the table, so it works before this assignment too.
  redisCache_Device = open_cache("redis_Device");
  redis_DeviceData = open_cache("redis_DeviceData");
  redisCache_DeviceSensor = open_cache("redis_DeviceSensor");
  redisCache_DeviceSensorParameter = open_cache("redis_DeviceSensorParameter");

  set_history_limits(history_limits_from_settings());
}

}  // namespace velmora::models::Device
