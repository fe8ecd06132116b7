#pragma once

#include <chrono>
#include <stop_token>
#include <string>

// The realtime loop: every pass asks each registered device for its current
// readings on the topic of its serial number.
namespace velmora::controllers::MqttServer {

struct RealtimeTiming {
  std::chrono::milliseconds pass_wait{10000};  // before each pass
  std::chrono::milliseconds device_wait{100};  // after each request
};

/// Runs passes over the registry until `stop` is requested.
void run_realtime(const RealtimeTiming& timing, const std::stop_token& stop);

/// The loop with the production timing; never returns.
void Realtime();

/// Starts Realtime on a detached thread.
void start_realtime();

/// Builds, prints and publishes one realtime request to device `T_sn`.
void Get_Device_Realtime(const std::string& T_sn);

}  // namespace velmora::controllers::MqttServer
