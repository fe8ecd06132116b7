/*
 * Polls the registered devices for readings, round after round. run_realtime waits, ends the
 * watches that are due, takes the current serial numbers from the registry and publishes one
 * request to each. Both waits go through sleep_for, so a stop request cuts either of them short.
 */
#include "controllers/MqttServer/mqtt_handle.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "broker/mqtt_server.hpp"
#include "console/console.hpp"
#include "controllers/MqttServer/mqtt_server_struct.hpp"
#include "controllers/lib/random.hpp"
#include "controllers/lib/realtime_registry.hpp"
#include "controllers/lib/realtime_watch.hpp"

namespace velmora::controllers::MqttServer {
namespace {

// Sleeps for `d`; returns false when a stop was requested meanwhile.
bool sleep_for(std::chrono::milliseconds d, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so only the timeout or the stop token ends this wait.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

void Get_Device_Realtime(const std::string& T_sn) {
  // Random excludes its upper bound, so Msid lies between 1 and 9998.
  Rt_Realtime request{T_sn, 0, lib::Random(1, 9999)};
  std::string text = to_json_text(request);
  console::out(text);
  broker::Mqtt_publish(T_sn, text);
}

void run_realtime(const RealtimeTiming& timing, const std::stop_token& stop) {
  while (sleep_for(timing.pass_wait, stop)) {
    lib::expire_watches(std::chrono::system_clock::now());
    // The serials are a copy, so the registry lock is not held while publishing and waiting.
    for (const std::string& sn : lib::realtime_serials()) {
      Get_Device_Realtime(sn);
      if (!sleep_for(timing.device_wait, stop)) return;
    }
  }
}

void Realtime() {
  for (;;) run_realtime(RealtimeTiming{}, std::stop_token{});
}

void start_realtime() { std::thread(Realtime).detach(); }

}  // namespace velmora::controllers::MqttServer
