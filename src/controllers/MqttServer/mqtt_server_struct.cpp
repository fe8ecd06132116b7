/*
 * Turns a realtime request into JSON text through json::Writer, unindented and in the fixed order
 * sn, type, msid.
 */
#include "controllers/MqttServer/mqtt_server_struct.hpp"

#include "json/writer.hpp"

namespace velmora::controllers::MqttServer {

std::string to_json_text(const Rt_Realtime& request) {
  json::Writer w(false);
  w.begin_object();
  w.member("sn", request.Sn);
  w.member("type", request.Type);
  w.member("msid", request.Msid);
  w.end_object();
  return w.take();
}

}  // namespace velmora::controllers::MqttServer
