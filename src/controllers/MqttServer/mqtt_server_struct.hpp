#pragma once

#include <cstdint>
#include <string>

namespace velmora::controllers::MqttServer {

/// The realtime request sent to a device on the topic of its serial number.
struct Rt_Realtime {
  std::string Sn;
  int64_t Type = 0;
  int64_t Msid = 0;
};

/// The request as compact JSON text: {"sn":"…","type":0,"msid":123}.
std::string to_json_text(const Rt_Realtime& request);

}  // namespace velmora::controllers::MqttServer
