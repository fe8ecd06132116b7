// The broker client identifier from the settings, and the link's counters
// as an operations listener reads them, against the stack's Mosquitto.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "broker/mqtt_server.hpp"
#include "conf/config.hpp"
#include "support/fake_broker.hpp"
#include "support/stack.hpp"

namespace velmora::broker {
namespace {

using namespace velmora::testing;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Loads `content` as conf/app.conf under the start-up run mode prod, then
// switches to dev as the entry point does before the link starts.
void load_settings(const std::string& content) {
  auto dir = std::filesystem::temp_directory_path() / unique_name("mqtt_id_conf");
  std::filesystem::create_directories(dir / "conf");
  std::ofstream(dir / "conf" / "app.conf") << content;
  auto cwd = std::filesystem::current_path();
  ::unsetenv(conf::kRunModeEnv);
  std::filesystem::current_path(dir);
  conf::load();
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
  conf::set_run_mode("dev");
}

struct ClientIdCase {
  std::string name;
  std::string content;
  std::string id;
};

class ClientId : public ::testing::TestWithParam<ClientIdCase> {};

TEST_P(ClientId, ComesFromTheSettingOrThePort) {
  load_settings(GetParam().content);
  EXPECT_EQ(broker_client_id(), GetParam().id);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ClientId,
    ::testing::Values(
        ClientIdCase{"Set", "MqttServer_ClientID = gateway-7\nHTTPPort = 8080\n", "gateway-7"},
        // Read at start-up like the other broker settings, so under prod.
        ClientIdCase{"RunModeSection",
                     "MqttServer_ClientID = a\n[prod]\nMqttServer_ClientID = b\n[dev]\n"
                     "MqttServer_ClientID = c\n",
                     "b"},
        ClientIdCase{"EmptyUsesThePort", "MqttServer_ClientID =\n[dev]\nHTTPPort = 8081\n",
                     "velmora_8081"},
        ClientIdCase{"MissingUsesThePort", "HTTPPort = 8082\n", "velmora_8082"},
        ClientIdCase{"NeitherGivesThePrefix", "", "velmora_"}),
    [](const auto& info) { return info.param.name; });

// Run_MqttServer makes the process's one link, so the whole story of the
// counters is told in one test.
TEST(ProcessLink, ConfiguredIdReachesTheBrokerAndTheCountersFollowTheLink) {
  VELMORA_REQUIRE_STACK();
  Mqtt_publish("SN-early", "before the link exists");
  BrokerStats early = broker_stats();
  EXPECT_FALSE(early.up);
  EXPECT_EQ(early.sent, 0u);
  EXPECT_EQ(early.dropped, 1u);

  const std::string id = unique_name("gateway");
  load_settings("HTTPPort = 8080\nMqttServer_ClientID = " + id +
                "\nMqttServer_Address = 127.0.0.1:" + std::to_string(stack().mqtt_port) + "\n");
  CapturedOutput output;
  Run_MqttServer();
  Mqtt_publish("SN-1", "x");
  Mqtt_publish("SN+1", "wildcard");
  Mqtt_publish("SN-2", "y");
  output.stop();

  EXPECT_EQ(starting_with(output.out_lines(), "ClientID："),
            std::vector<std::string>{"ClientID： " + id});
  EXPECT_TRUE(eventually([&] {
    return read_file(stack().mqtt_log).find("as " + id + " (p2, c0, k0).") != std::string::npos;
  }));
  BrokerStats stats = broker_stats();
  EXPECT_TRUE(stats.up);
  EXPECT_EQ(stats.sent, 2u);
  EXPECT_EQ(stats.dropped, 2u);
}

}  // namespace
}  // namespace velmora::broker
