// A broker that goes away mid-run: one error line, publications dropped
// from then on, and no new session when the broker comes back.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velmora::broker
