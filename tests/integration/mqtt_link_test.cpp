// The service's broker link and realtime loop against the stack's Mosquitto:
// what the broker sees of the session, and what a device subscriber gets.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "broker/mqtt_server.hpp"
#include "conf/config.hpp"
#include "controllers/MqttServer/mqtt_handle.hpp"
#include "controllers/lib/realtime_registry.hpp"
#include "support/fake_broker.hpp"
#include "support/stack.hpp"

namespace velmora::controllers::MqttServer {
namespace {

using namespace velmora::testing;
using broker::Run_MqttServer;

// A file that cannot be opened gives an empty string, so a caller that polls the log simply tries
// again.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// A device-side client on the stack's broker that records what it receives.
class Subscriber {
 public:
  // Holds copies, because the library frees its message once the callback returns.
  struct Message {
    std::string topic;
    std::string payload;
  };

  // Returns only when the broker has confirmed the subscription or a step has failed, so ok() has
  // to be checked before the object is used.
  explicit Subscriber(const std::string& filter) {
    mosquitto_lib_init();
    // The object's own address is handed to the callbacks as their user data, so it must stay in
    // place while the client exists.
    mosq_ = mosquitto_new(unique_name("sub").c_str(), true, this);
    // Runs on the library's network thread, hence the lock that on() takes as well.
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* sub = static_cast<Subscriber*>(self);
      std::lock_guard lock(sub->mutex_);
      sub->messages_.push_back(
          {m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen)});
    });
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
      static_cast<Subscriber*>(self)->subscribed_ = true;
    });
    // Each step runs only if the one before succeeded. The network thread starts last, when both
    // callbacks are in place.
    ok_ = mosquitto_connect(mosq_, "127.0.0.1", stack().mqtt_port, 60) == MOSQ_ERR_SUCCESS &&
          mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 0) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
    // The broker passes a QoS 0 message only to subscribers it already knows, so without this wait
    // a request published right after construction could be missed.
    if (ok_) ok_ = eventually([this] { return subscribed_.load(); });
  }
  ~Subscriber() {
    // The disconnect has to come first: without it the stop below would wait for a network thread
    // that has no reason to end.
    mosquitto_disconnect(mosq_);
    // The network thread ends after the DISCONNECT; cancelling it could leave
    // one of the library's mutexes locked under the destroy below.
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  bool ok() const { return ok_; }
  // Returns copies in order of arrival, so the caller can walk through them while new messages
  // keep coming in.
  std::vector<Message> on(std::string_view topic_prefix) {
    std::lock_guard lock(mutex_);
    std::vector<Message> found;
    for (const auto& m : messages_) {
      if (m.topic.starts_with(topic_prefix)) found.push_back(m);
    }
    return found;
  }

 private:
  mosquitto* mosq_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> subscribed_{false};
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// Run_MqttServer makes the process's one link, so it runs once for the suite.
class ServiceLink : public ::testing::Test {
 protected:
  // Without a stack nothing is started, and each test makes its own check before it uses the link.
  static void SetUpTestSuite() {
    if (!stack_env()) return;
    // This is never opened as a port and only makes the client id unique: process 4321 gives
    // velmora_74321. The log checks that expect exactly one session rely on it.
    http_port_ = "7" + std::to_string(::getpid());
    // HTTPPort comes from the configuration file, read under run mode dev.
    auto dir = std::filesystem::temp_directory_path() / unique_name("mqtt_conf");
    std::filesystem::create_directories(dir / "conf");
    // The two values differ so that the id shows which section was used: velmora_1 would mean that
    // [dev] was ignored.
    std::ofstream(dir / "conf" / "app.conf")
        << "HTTPPort = 1\n[dev]\nHTTPPort = " << http_port_ << "\n";
    // The working directory belongs to the whole process. It is changed only for load(), which
    // finds conf/app.conf relative to it, and put back before the directory is removed.
    auto cwd = std::filesystem::current_path();
    ::unsetenv(conf::kRunModeEnv);
    std::filesystem::current_path(dir);
    conf::load();
    std::filesystem::current_path(cwd);
    std::filesystem::remove_all(dir);
    conf::set_run_mode("dev");
    // The stack's port is known only at run time, so the address is assigned directly, after
    // loading and before the link starts.
    conf::MqttServer_Address = "127.0.0.1:" + std::to_string(stack().mqtt_port);

    // The start-up lines appear once per process, so they are kept for whichever test examines
    // them.
    CapturedOutput output;
    Run_MqttServer();
    output.stop();
    start_out_ = output.out_lines();
    start_err_ = output.err_lines();
  }

  static std::string client_id() { return "velmora_" + http_port_; }

  // Static because the set-up for the suite has no fixture object, and each test gets a new one.
  static inline std::string http_port_;
  static inline std::vector<std::string> start_out_;
  static inline std::vector<std::string> start_err_;
};

TEST_F(ServiceLink, PrintsTheSessionLinesAndOpensOneCleanSession0Keepalive0Session) {
  VELMORA_REQUIRE_STACK();
  EXPECT_EQ(start_out_, (std::vector<std::string>{
                            "============Run_MqttServer=============",
                            "Address： 127.0.0.1:" + std::to_string(stack().mqtt_port),
                            "ClientID： " + client_id(),
                            "sub_str： temp_humidity_sub",
                        }));
  EXPECT_TRUE(start_err_.empty());

  const std::string id = client_id();
  std::string log;
  // Waits for the second filter, the last entry the checks need. The lambda leaves its latest
  // reading in log, so the checks below share one snapshot.
  ASSERT_TRUE(eventually([&] {
    log = read_file(stack().mqtt_log);
    return log.find(id + " 0 temp_humidity_sub_host") != std::string::npos;
  })) << "broker log has no subscription of "
      << id;
  // MQTT 3.1.1 (p2), clean session 0, keep-alive 0, no user name or password.
  EXPECT_EQ(count(log, "as " + id + " (p2, c0, k0)."), 1u);
  // Both filters at QoS 0 in one SUBSCRIBE, in order.
  EXPECT_EQ(count(log, "Received SUBSCRIBE from " + id + "\n"), 1u);
  // The line end in the search text matters: without it the first filter would also match the line
  // of temp_humidity_sub_host, whose name starts the same way.
  size_t first = log.find(id + " 0 temp_humidity_sub\n");
  size_t second = log.find(id + " 0 temp_humidity_sub_host\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(ServiceLink, EmptyRegistryMakesSilentPasses) {
  VELMORA_REQUIRE_STACK();
  lib::init_realtime_registry();
  CapturedOutput output;
  {
    // Leaving the block asks the thread to stop and joins it, so run_realtime has to return on the
    // stop token or the test would hang. Only then is the capture ended.
    std::jthread loop([](std::stop_token stop) { run_realtime({20ms, 10ms}, stop); });
    std::this_thread::sleep_for(300ms);
  }
  output.stop();
  EXPECT_TRUE(output.out_lines().empty());
  EXPECT_TRUE(output.err_lines().empty());
}

TEST_F(ServiceLink, RealtimeRequestsReachTheDeviceTopicAndWildcardSerialsAreOnlyPrinted) {
  VELMORA_REQUIRE_STACK();
  const std::string base = unique_name("rt");
  // Map order puts the wildcard serials first in every pass, so requests to
  // the plain serial after them show that the session survived.
  const std::string plain = base + "A", plus = base + "+1", hash = base + "#2";
  // Subscribes to every ordinary topic, so a request sent to a wrong topic would be noticed as
  // well.
  Subscriber device("#");
  ASSERT_TRUE(device.ok());
  lib::init_realtime_registry();
  for (const auto& sn : {plain, plus, hash}) lib::add_realtime_device(sn);

  CapturedOutput output;
  bool received = false;
  {
    std::jthread loop([](std::stop_token stop) { run_realtime({50ms, 10ms}, stop); });
    // Two arrivals mean that a second pass has got beyond the wildcard serials on the same
    // session.
    received = eventually([&] { return device.on(plain).size() >= 2; });
  }
  output.stop();
  // Empties the registry again once the loop has been joined, so no device is left for a later
  // test.
  lib::init_realtime_registry();

  ASSERT_TRUE(received);
  std::regex request("\\{\"sn\":\"" + plain + "\",\"type\":0,\"msid\":([0-9]+)\\}");
  // The three serials share this prefix, so a message on a wildcard serial's topic would be found
  // here and fail the comparison with the plain one.
  for (const auto& m : device.on(base)) {
    EXPECT_EQ(m.topic, plain);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(m.payload, match, request)) << m.payload;
    int msid = std::stoi(match[1]);
    EXPECT_GE(msid, 1);
    EXPECT_LE(msid, 9998);
  }
  EXPECT_TRUE(output.err_lines().empty());
  const auto lines = output.out_lines();
  for (const auto& sn : {plain, plus, hash}) {
    // Both printed forms are required for the wildcard serials too, although nothing is published
    // for them.
    auto json = starting_with(lines, "{\"sn\":\"" + sn + "\"");
    ASSERT_FALSE(json.empty()) << sn;
    auto arrow = starting_with(lines, sn + " -> ");
    ASSERT_FALSE(arrow.empty()) << sn;
    // The first line of each form has to carry the same JSON, msid included, so the two describe
    // one request.
    EXPECT_EQ(arrow[0], sn + " -> " + json[0]);
  }
}

}  // namespace
}  // namespace velmora::controllers::MqttServer
