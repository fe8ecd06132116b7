/*
 * Writes a measurement with its limits as one JSON object, members in a fixed order and the time
 * as the text it already is.
 */
#include "models/Device/device_data_json.hpp"

namespace velmora::models::Device {

void write_json(json::Writer& w, const DeviceData_R& r) {
  w.begin_object();
  w.member("T_id", r.T_id);
  w.member("T_name", r.T_name);
  w.member("T_t", r.T_t);
  w.member("T_rh", r.T_rh);
  w.member("T_Site", r.T_Site);
  w.member("T_tl", r.T_tl);
  w.member("T_tu", r.T_tu);
  w.member("T_rhl", r.T_rhl);
  w.member("T_rhu", r.T_rhu);
  w.member("T_time", r.T_time);
  w.end_object();
}

}  // namespace velmora::models::Device
