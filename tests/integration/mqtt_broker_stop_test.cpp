// A broker that goes away mid-run: without reconnecting, one error line,
// publications dropped from then on and no new session when the broker
// comes back; reconnecting, a new session that subscribes and publishes
// again (the broker keeps no sessions across its restart).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "broker/mqtt_server.hpp"
#include "support/fake_broker.hpp"

namespace velmora::broker {
namespace {

using namespace velmora::testing;

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

TEST(BrokerStopped, OneErrorLineThenDropsAndNeverReconnects) {
  PrivateBroker broker;
  ASSERT_TRUE(broker.start());
  const std::string id = "velmora_stop_test";

  CapturedOutput output;
  Link link;
  ASSERT_FALSE(link.open({broker.address(), id, "", ""}));
  bool subscribed = eventually(
      [&] { return broker.log().find(id + " 0 temp_humidity_sub_host") != std::string::npos; });
  broker.kill();
  bool closed = link.wait_closed(10s);
  link.publish("SN-1", "dropped");

  ASSERT_TRUE(broker.start());
  std::string log_before = broker.log();
  // Longer than any reconnect delay libmosquitto would use on its own.
  std::this_thread::sleep_for(3s);
  link.publish("SN-1", "dropped");
  std::string log_after = broker.log();
  output.stop();

  ASSERT_TRUE(subscribed);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(link.connected());
  ASSERT_EQ(output.out_lines().size(), 1u);
  EXPECT_TRUE(output.out_lines()[0].starts_with("mqtt link: ")) << output.out_lines()[0];
  EXPECT_TRUE(output.err_lines().empty());
  EXPECT_EQ(count(log_after, "as " + id + " "), count(log_before, "as " + id + " "));
}

// Whether the broker saw `id` subscribe `times` times and a publication from
// it on `topic` after the last of them.
bool subscribed_then_published(const std::string& log, const std::string& id, size_t times,
                               const std::string& topic) {
  const std::string sub = id + " 0 temp_humidity_sub_host";
  if (count(log, sub) != times) return false;
  return log.find("Received PUBLISH from " + id + " (d0, q0, r0, m0, '" + topic + "'",
                  log.rfind(sub)) != std::string::npos;
}

TEST(BrokerStopped, ReconnectingLinkSubscribesAndPublishesAgain) {
  PrivateBroker broker;
  ASSERT_TRUE(broker.start());
  const std::string id = "velmora_reconnect_test";

  CapturedOutput output;
  Link link;
  ASSERT_FALSE(link.open({broker.address(), id, "", "", true}));
  ASSERT_TRUE(
      eventually([&] { return count(broker.log(), id + " 0 temp_humidity_sub_host") == 1; }));
  broker.kill();
  ASSERT_TRUE(eventually([&] { return !link.connected(); }));
  EXPECT_TRUE(link.stats().reconnecting);
  // Down across the first try, so the wait doubles once at least.
  std::this_thread::sleep_for(1500ms);
  link.publish("SN-1", "dropped");
  ASSERT_TRUE(broker.start());
  // Tries at about 1 s and 3 s after the close: within 1 + 2 + 4 s.
  const bool back = eventually([&] { return link.connected(); }, 8s);
  link.publish("SN-1", "again");
  const bool flowing =
      eventually([&] { return subscribed_then_published(broker.log(), id, 2, "SN-1"); });
  output.stop();

  ASSERT_TRUE(back);
  EXPECT_TRUE(flowing) << broker.log();
  EXPECT_FALSE(link.wait_closed(0ms));
  const BrokerStats stats = link.stats();
  EXPECT_TRUE(stats.up);
  EXPECT_EQ(stats.reconnects, 1u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_GE(starting_with(output.out_lines(), "mqtt reconnect: ").size(), 1u);
  EXPECT_EQ(starting_with(output.out_lines(), "mqtt link: connected again").size(), 1u);
}

// A broker that is not there when the service starts: the link keeps
// trying instead of staying unconnected.
TEST(BrokerStopped, ReconnectingLinkWaitsForABrokerNotYetUp) {
  PrivateBroker broker;
  const std::string id = "velmora_late_broker_test";
  CapturedOutput output;
  Link link;
  EXPECT_TRUE(link.open({broker.address(), id, "", "", true}));
  EXPECT_FALSE(link.connected());
  ASSERT_TRUE(broker.start());
  const bool back = eventually([&] { return link.connected(); }, 8s);
  link.publish("SN-2", "first");
  const bool flowing =
      eventually([&] { return subscribed_then_published(broker.log(), id, 1, "SN-2"); });
  output.stop();
  ASSERT_TRUE(back);
  EXPECT_TRUE(flowing) << broker.log();
  EXPECT_EQ(starting_with(output.err_lines(), "mqtt connect: ").size(), 1u);
}

}  // namespace
}  // namespace velmora::broker
