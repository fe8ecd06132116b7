// The broker link against a scripted fake broker: the exact packets it
// writes, and one error line plus a closed link for every protocol fault.
#include <gtest/gtest.h>

#include <unistd.h>
#include <ctime>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "broker/mqtt_server.hpp"
#include "support/fake_broker.hpp"

namespace velmora::broker {
namespace {

using namespace velmora::testing;

// These are the MQTT packet types, which sit in the high four bits of a packet's first byte, so a
// comparison with the whole header needs a shift: kPublish << 4 is 0x30.
constexpr int kConnect = 1, kPublish = 3, kSubscribe = 8;

// MQTT puts a two-byte length, high byte first, before each string: "SN-1" becomes 00 04 and its
// four characters. Two bytes hold at most 65535, so longer text must not be passed in.
std::string str16(std::string_view s) {
  std::string out;
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.append(s);
  return out;
}

// The link's opening packets, read by a script before it answers.
void expect_connect_and_subscribe(FakeBroker::Session& s) {
  // The check for a missing packet comes before type() is read. A failure here is not fatal, so
  // the script still goes on to its answer and the test ends in the normal way.
  auto connect = s.read_packet();
  EXPECT_TRUE(connect && connect->type() == kConnect) << "no CONNECT";
  auto subscribe = s.read_packet();
  EXPECT_TRUE(subscribe && subscribe->type() == kSubscribe) << "no SUBSCRIBE";
}

// Used for failure messages, so that a wrong line count also shows what was printed.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

// The connect_flags byte is what the CONNECT must carry for these credentials: 0x80 announces a
// user name and 0x40 a password, so both together give 0xc0. The clean-session bit, 0x02, stays
// off in the three cases.
struct WireCase {
  std::string name;
  std::string username;
  std::string password;
  char connect_flags;
};

class LinkWire : public ::testing::TestWithParam<WireCase> {};

TEST_P(LinkWire, WritesConnectSubscribeAndPublishExactly) {
  const WireCase& c = GetParam();
  // The script fills this vector and the flag below without a lock. The test may read them only
  // after wait_done() has reported that the script ended.
  std::vector<Packet> packets;
  bool quiet_after_publish = false;
  std::atomic<bool> release{false};
  FakeBroker broker([&](FakeBroker::Session& s) {
    // The script answers nothing until it has tried to read two packets, so the link has to send
    // its SUBSCRIBE without waiting for the CONNACK.
    for (int i = 0; i < 2; ++i) {
      if (auto p = s.read_packet()) packets.push_back(*p);
    }
    // The SUBACK repeats packet id 1 of the SUBSCRIBE and carries one code for each of the two
    // filters, both granting QoS 0. The explicit length keeps the zero bytes, which would
    // otherwise end the string at once.
    s.write(connack() + suback(1, std::string("\0\0", 2)));
    if (auto p = s.read_packet()) packets.push_back(*p);
    // Keep-alive 0: nothing at all may follow, PINGREQ included.
    quiet_after_publish = !s.read_packet(1500ms);
    // Returning from the script ends the connection, which the link would take for a fault. It is
    // therefore held until the test has destroyed the link.
    eventually([&] { return release.load(); });
  });

  // Held by pointer so that reset() can close the link at a chosen moment, before the broker is
  // released.
  auto link = std::make_unique<Link>();
  // open() returns an error code, so false means success here.
  ASSERT_FALSE(link->open({broker.address(), "velmora_8080", c.username, c.password}));
  ASSERT_TRUE(eventually([&] { return broker.received().size() > 0; }));
  std::this_thread::sleep_for(200ms);  // SUBACK handled before the PUBLISH
  link->publish("SN-1", "{\"a\":1}");
  // This outlasts the script's 1500 ms of listening by about 200 ms. A shorter wait would let the
  // link's closing DISCONNECT fall into the window that has to be quiet.
  std::this_thread::sleep_for(1700ms);
  EXPECT_TRUE(link->connected());
  link.reset();
  release = true;
  ASSERT_TRUE(broker.wait_done(10s));

  ASSERT_EQ(packets.size(), 3u);
  // The body is the protocol name, level 4, the flags, a keep-alive of two zero bytes and the
  // client id. For UserOnly that is 00 04 MQTT 04 80 00 00, then 00 0c velmora_8080, then 00 03
  // dev.
  std::string connect_body =
      str16("MQTT") + "\x04" + c.connect_flags + std::string("\0\0", 2) + str16("velmora_8080");
  // The user name comes before the password, and a field that is not used takes no bytes at all,
  // not even a zero length. This has to agree with the flags byte.
  if (!c.username.empty()) connect_body += str16(c.username);
  if (!c.password.empty()) connect_body += str16(c.password);
  EXPECT_EQ(packets[0].header, kConnect << 4);
  EXPECT_EQ(packets[0].body, connect_body);

  // MQTT fixes the low four bits of a SUBSCRIBE header at 2, which makes the byte 0x82.
  EXPECT_EQ(packets[1].header, (kSubscribe << 4) | 0x02);
  // Packet id 1 comes first, then each filter followed by its requested QoS. That QoS is added as
  // the character '\0', because an empty-looking string literal would add nothing.
  EXPECT_EQ(packets[1].body, std::string("\0\1", 2) + str16("temp_humidity_sub") + '\0' +
                                 str16("temp_humidity_sub_host") + '\0');

  EXPECT_EQ(packets[2].header, kPublish << 4);  // QoS 0, no DUP, no retain
  // A QoS 0 PUBLISH has no packet id, so the payload follows the topic directly.
  EXPECT_EQ(packets[2].body, str16("SN-1") + "{\"a\":1}");
  EXPECT_TRUE(quiet_after_publish);
}

INSTANTIATE_TEST_SUITE_P(Credentials, LinkWire,
                         ::testing::Values(WireCase{"Anonymous", "", "", '\x00'},
                                           WireCase{"UserOnly", "dev", "", '\x80'},
                                           WireCase{"UserAndPassword", "dev", "s3cret", '\xc0'}),
                         [](const auto& info) { return info.param.name; });

// One fault is a reply, perhaps with a second write after it. Then either the script hangs up, or
// it listens for what the link still sends and for the link's own close.
struct FaultCase {
  std::string name;
  std::string reply;  // written after CONNACK and SUBSCRIBE arrived
  // When true, the broker ends the connection itself, so what the link sends afterwards is not
  // examined.
  bool close_after_reply = false;
  std::string later = {};  // written 200 ms after `reply`
  // libmosquitto closes the socket itself on a refusing CONNACK.
  bool disconnects = true;
};

// A correct handshake. Cases that append bytes to it have their fault in those bytes and not in
// the opening.
const std::string kGoodStart = connack() + suback(1, std::string("\0\0", 2));

class LinkFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LinkFault, PrintsOneLineDisconnectsClosesAndNeverReconnects) {
  const FaultCase& c = GetParam();
  std::vector<Packet> after_fault;
  bool client_closed = false;
  FakeBroker broker([&](FakeBroker::Session& s) {
    expect_connect_and_subscribe(s);
    s.write(c.reply);
    if (c.close_after_reply) return;
    if (!c.later.empty()) {
      // The pause lets the link take in the first part alone, so it has to remember a half-read
      // packet until the rest arrives.
      std::this_thread::sleep_for(200ms);
      s.write(c.later);
    }
    while (auto p = s.read_packet(5s)) after_fault.push_back(*p);
    // The read loop also ends after 5 s of silence, so the end of the stream is checked by itself
    // to prove that the link really closed.
    client_closed = s.wait_eof(0ms);
  });

  CapturedOutput output;
  Link link;
  // Even a refusing CONNACK leaves open() without an error. A fault after the CONNECT shows only
  // through the printed line and the closed link.
  std::error_code ec = link.open({broker.address(), "velmora_faults", "", ""});
  bool closed = link.wait_closed(5s);
  // The link is closed by now, so this message has to be counted as dropped, which the last check
  // reads, and must not reach the broker.
  link.publish("SN-1", "dropped");
  bool broker_done = broker.wait_done(10s);
  // The capture ends before the first assertion, because failures are reported on the same
  // standard output.
  output.stop();

  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(broker_done);
  EXPECT_FALSE(link.connected());
  auto lines = output.out_lines();
  // The fault must be reported once. A second report from the closing itself would make two lines.
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_TRUE(lines[0].starts_with("mqtt link: ")) << lines[0];
  EXPECT_TRUE(output.err_lines().empty());
  if (!c.close_after_reply) {
    EXPECT_TRUE(client_closed);
    // The DISCONNECT of the close and nothing else: no answer to the faulty
    // packet, never the dropped PUBLISH.
    std::vector<std::string> seen;
    // Each packet becomes "header:body" in decimal, so a DISCONNECT, 0xe0 with no body, reads
    // "224:".
    for (const auto& p : after_fault) seen.push_back(std::to_string(p.header) + ":" + p.body);
    EXPECT_EQ(seen, c.disconnects ? std::vector<std::string>{"224:"} : std::vector<std::string>{});
  }
  EXPECT_EQ(link.stats().dropped, 1u);
}

// Large enough to arrive in many pieces. ClosedInsidePublish sends its first 1000 bytes, so the
// announced length is never reached, and ConnectAfterSplitMessage cuts it at 5000.
const std::string kBigPublish = publish("temp_humidity_sub", std::string(300000, 'p'));

// The first byte of a raw packet is its type times 16 plus flags: 0xc0 is type 12, a PINGREQ, and
// 0x21 is a CONNACK with a flag that must be zero. In the remaining length a set high bit
// announces another byte, and four bytes are the limit, so a fourth \xff is already malformed.
INSTANTIATE_TEST_SUITE_P(
    Faults, LinkFault,
    ::testing::Values(
        FaultCase{"ClosedBeforeConnack", "", true},
        FaultCase{"ClosedAfterConnack", connack(), true},
        FaultCase{"ClosedAfterSuback", kGoodStart, true},
        FaultCase{"ClosedInsidePublish", kGoodStart + kBigPublish.substr(0, 1000), true},
        FaultCase{"RefusingConnack", connack(5), false, "", false},
        FaultCase{"ReservedPacketType", kGoodStart + std::string("\x00\x00", 2)},
        FaultCase{"AuthPacket", kGoodStart + std::string("\xf0\x00", 2)},
        FaultCase{"Garbage", "\xff\xfe garbage \x01\x02", true},
        FaultCase{"FifthRemainingLengthByte", kGoodStart + "\x30\xff\xff\xff\xff\x01"},
        FaultCase{"FifthLengthByteArrivingLate", kGoodStart + "\x30\xff", false,
                  "\xff\xff\xff\x01"},
        FaultCase{"ConnackWithFlags", std::string("\x21\x02\x00\x00", 4)},
        FaultCase{"ConnackOfThreeBytes", std::string("\x20\x03\x00\x00\x00", 5)},
        FaultCase{"SubackForUnknownId", connack() + suback(7, std::string("\0\0", 2))},
        FaultCase{"SubackWithOneCode", connack() + suback(1, std::string("\0", 1))},
        FaultCase{"SecondSuback", kGoodStart + suback(1, std::string("\0\0", 2))},
        FaultCase{"UnsolicitedUnsuback", kGoodStart + std::string("\xb0\x02\x00\x01", 4)},
        FaultCase{"UnsolicitedPingresp", kGoodStart + std::string("\xd0\x00", 2)},
        FaultCase{"PingreqFromBroker", kGoodStart + std::string("\xc0\x00", 2)},
        FaultCase{"PubackForQos0", kGoodStart + std::string("\x40\x02\x00\x05", 4)},
        FaultCase{"PubrecForQos0", kGoodStart + std::string("\x50\x02\x00\x05", 4)},
        FaultCase{"PubrelForQos0", kGoodStart + std::string("\x62\x02\x00\x05", 4)},
        FaultCase{"PubcompForQos0", kGoodStart + std::string("\x70\x02\x00\x05", 4)},
        FaultCase{"PublishAboveGrantedQos", kGoodStart + "\x32\x07\x00\x01t\x00\x01xy"},
        FaultCase{"PublishBeforeConnack", publish("temp_humidity_sub", "x")},
        FaultCase{"SecondConnack", kGoodStart + connack()},
        FaultCase{"SubackBeforeConnack", suback(1, std::string("\0\0", 2))},
        FaultCase{"SubscribeFromBroker",
                  kGoodStart + std::string("\x82\x06\x00\x01\x00\x01\x61\x00", 8)},
        FaultCase{"ConnectFromBroker", kGoodStart + std::string("\x10\x00", 2)},
        FaultCase{"DisconnectFromBroker", kGoodStart + std::string("\xe0\x00", 2)},
        // Packets are judged one by one also after messages too large to
        // peek at, and after messages split across writes.
        FaultCase{"PingreqAfterLargeMessage",
                  kGoodStart + kBigPublish + std::string("\xc0\x00", 2)},
        FaultCase{"ConnectAfterSplitMessage", kGoodStart + kBigPublish.substr(0, 5000), false,
                  kBigPublish.substr(5000) + std::string("\x10\x00", 2)}),
    [](const auto& info) { return info.param.name; });

// Publishers keep calling while the network thread meets a fault and
// closes the link: the close happens once, and the ThreadSanitizer build
// watches what the threads share meanwhile.
TEST(LinkFaultWhilePublishing, PrintsOneLineAndCloses) {
  FakeBroker broker([&](FakeBroker::Session& s) {
    expect_connect_and_subscribe(s);
    s.write(kGoodStart);
    int publications = 0;
    // Twenty reads of at most 100 ms give the publishers up to about two seconds. Counting what
    // arrives proves that the fault really meets a busy link.
    for (int i = 0; i < 20; ++i) publications += s.read_packet(100ms).has_value() ? 1 : 0;
    EXPECT_GT(publications, 0) << "the link published nothing before the fault";
    s.write(suback(1, std::string("\0\0", 2)));  // a second SUBACK
    // Reads on, so that publications already on their way are taken in while the link closes.
    while (s.read_packet(2s)) {
    }
  });
  CapturedOutput output;
  Link link;
  ASSERT_FALSE(link.open({broker.address(), "velmora_busy", "", ""}));
  std::atomic<bool> stop{false};
  bool closed = false;
  {
    // The vector's end joins the threads, so stop has to be set inside this block or the join
    // would wait forever. The link is declared outside and outlives its publishers.
    std::vector<std::jthread> publishers;
    for (int i = 0; i < 3; ++i) {
      publishers.emplace_back([&] {
        while (!stop.load()) {
          link.publish("SN-1", "x");
          // The pause limits each thread to about 5000 calls a second.
          std::this_thread::sleep_for(200us);
        }
      });
    }
    // The publishers are still running during this wait, so calls to publish() overlap the close.
    // Only afterwards are they told to stop.
    closed = link.wait_closed(5s);
    stop = true;
  }
  bool broker_done = broker.wait_done(10s);
  output.stop();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(broker_done);
  auto lines = output.out_lines();
  // Publications dropped after the close must print nothing, or the busy threads would add lines
  // here.
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_TRUE(lines[0].starts_with("mqtt link: ")) << lines[0];
}

// Two addresses are placeholders that the test fills in: "fake" stands for the fake broker and
// "closed" for a loopback port without a listener.
struct ConnectFailureCase {
  std::string name;
  LinkSettings settings;  // address "fake" is replaced by the fake broker's
  // A CONNECT that cannot be encoded is found on an open connection, which
  // is then closed before any byte is sent.
  bool connects_first = false;
};

class LinkConnectFailure : public ::testing::TestWithParam<ConnectFailureCase> {};

TEST_P(LinkConnectFailure, PrintsOneStderrLineAndSendsNothing) {
  LinkSettings settings = GetParam().settings;
  std::atomic<bool> closed_silently{false};
  // The flag becomes true only if a client connected and then hung up within 3 s. Without a
  // connection it stays false, which is what the cases with connects_first unset expect.
  FakeBroker broker([&](FakeBroker::Session& s) { closed_silently = s.wait_eof(3s); });
  if (settings.address == "fake") settings.address = broker.address();
  if (settings.address == "closed") {
    settings.address = "127.0.0.1:" + std::to_string(free_loopback_port());
  }

  CapturedOutput output;
  Link link;
  std::error_code ec = link.open(settings);
  // Publishing on a link that never opened has to be harmless and silent: the single line on
  // standard error must come from open().
  link.publish("SN-1", "dropped");
  broker.stop();
  output.stop();

  EXPECT_TRUE(ec);
  EXPECT_FALSE(link.connected());
  EXPECT_TRUE(output.out_lines().empty());
  ASSERT_EQ(output.err_lines().size(), 1u) << joined(output.err_lines());
  // The printed reason and the returned error must be the same, so a caller can rely on either.
  EXPECT_EQ(output.err_lines()[0], "mqtt connect: " + ec.message());
  EXPECT_EQ(broker.accepted(), GetParam().connects_first);
  EXPECT_EQ(closed_silently.load(), GetParam().connects_first);
  EXPECT_EQ(broker.received(), "");
}

// The value 65536 is one more than 16 bits can hold, which makes it too large for a port and also
// for the length of an MQTT string. A password without a user name cannot be encoded either, since
// MQTT 3.1.1 forbids it.
INSTANTIATE_TEST_SUITE_P(
    Failures, LinkConnectFailure,
    ::testing::Values(
        ConnectFailureCase{"PasswordWithoutUser", {"fake", "velmora_x", "", "secret"}, true},
        ConnectFailureCase{"EmptyAddress", {"", "velmora_x", "", ""}},
        ConnectFailureCase{"PortOutOfRange", {"127.0.0.1:65536", "velmora_x", "", ""}},
        ConnectFailureCase{"PortNotNumber", {"127.0.0.1:mqtt", "velmora_x", "", ""}},
        ConnectFailureCase{"BareIpv6", {"::1:1883", "velmora_x", "", ""}},
        ConnectFailureCase{"NothingListening", {"closed", "velmora_x", "", ""}},
        ConnectFailureCase{"UnknownHost", {"no-such-host.invalid:1883", "velmora_x", "", ""}},
        ConnectFailureCase{"ClientIdTooLong", {"fake", std::string(65536, 'x'), "", ""}, true},
        ConnectFailureCase{
            "PasswordTooLong", {"fake", "velmora_x", "u", std::string(65536, 'p')}, true},
        ConnectFailureCase{"PasswordWithoutUserNothingListening",
                           {"closed", "velmora_x", "", "pw"}}),
    [](const auto& info) { return info.param.name; });

// The broker takes in every packet but never sends a CONNACK. The link must neither wait for one
// before publishing nor treat the silence as a fault.
TEST(LinkSilentBroker, PublishingNeverWaitsAndTheLinkStaysUp) {
  size_t publishes = 0;
  std::atomic<bool> release{false};
  FakeBroker broker([&](FakeBroker::Session& s) {
    // The CONNECT and SUBSCRIBE pass through this loop uncounted. Five seconds without a packet
    // end it, so a lost message shows as a low count and not as a hang.
    while (publishes < 200) {
      auto p = s.read_packet(5s);
      if (!p) break;
      if (p->type() == kPublish) ++publishes;
    }
    eventually([&] { return release.load(); });
  });
  CapturedOutput output;
  {
    Link link;
    ASSERT_FALSE(link.open({broker.address(), "velmora_silent", "", ""}));
    for (int i = 0; i < 200; ++i) link.publish("SN-1", std::string(1000, 'x'));
    // False means that the time ran out with the link still open.
    EXPECT_FALSE(link.wait_closed(500ms));
    BrokerStats stats = link.stats();
    EXPECT_TRUE(stats.up);
    // The counter rises without any answer from the broker, so it says nothing about delivery.
    EXPECT_EQ(stats.sent, 200u);
    EXPECT_EQ(stats.dropped, 0u);
  }
  // The link is already destroyed here, so the broker's hang-up cannot be reported as a fault and
  // spoil the check for empty output.
  release = true;
  broker.stop();
  output.stop();
  EXPECT_EQ(publishes, 200u);
  EXPECT_TRUE(output.out_lines().empty());
  EXPECT_TRUE(output.err_lines().empty());
}

// Keep-alive 0 leaves nothing to time out: an idle link must sleep in its
// poll, not spin a core (a busy network thread burns CPU for its whole life).
TEST(LinkIdle, NetworkThreadSleeps) {
  std::atomic<bool> release{false};
  FakeBroker broker([&](FakeBroker::Session&) { eventually([&] { return release.load(); }); });
  CapturedOutput output;
  {
    Link link;
    ASSERT_FALSE(link.open({broker.address(), "velmora_idle", "", ""}));
    // This clock adds up the processor time of the whole process, the fake broker's polling
    // included. That is why the limit is 300 ms and not near zero, while a spinning thread would
    // use about a full second during the wait.
    auto cpu_now = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto before = cpu_now();
    EXPECT_FALSE(link.wait_closed(1s));
    EXPECT_LT(cpu_now() - before, 300ms);
    EXPECT_TRUE(link.connected());
  }
  release = true;
  broker.stop();
  output.stop();
}

struct DroppedTopicCase {
  std::string name;
  std::string topic;
  size_t payload_size;
};

class LinkDroppedTopic : public ::testing::TestWithParam<DroppedTopicCase> {};

// The refused message is sent first and "after" second. Order is kept on one connection, so a
// message that slipped through would stand before "after" in the list.
TEST_P(LinkDroppedTopic, IsNotPublished) {
  std::vector<std::string> topics;
  std::atomic<bool> release{false};
  FakeBroker broker([&](FakeBroker::Session& s) {
    // The answers are written before anything is read. The loop below then skips the CONNECT and
    // SUBSCRIBE by their type.
    s.write(kGoodStart);
    // The test for an empty list has to come first, since back() needs an element.
    while (topics.empty() || topics.back() != "after") {
      auto p = s.read_packet(5s);
      if (!p) break;
      if (p->type() == kPublish && p->body.size() >= 2) {
        // Plain char may be signed, and a byte from 0x80 up would then turn negative and spoil the
        // sum. For "after" the bytes 00 05 give 5.
        size_t len =
            (static_cast<unsigned char>(p->body[0]) << 8) | static_cast<unsigned char>(p->body[1]);
        topics.push_back(p->body.substr(2, len));
      }
    }
    eventually([&] { return release.load(); });
  });
  {
    Link link;
    ASSERT_FALSE(link.open({broker.address(), "velmora_topics", "", ""}));
    link.publish(GetParam().topic, std::string(GetParam().payload_size, 'x'));
    link.publish("after", "x");  // proves the link still works
    // Keeps the link alive until the bytes have arrived. The result is not checked here, as the
    // final comparison of topics fails anyway if they did not.
    eventually([&] { return broker.received().find("after") != std::string::npos; });
  }
  release = true;
  broker.stop();
  EXPECT_EQ(topics, std::vector<std::string>{"after"});
}

// The explicit length 4 keeps the zero byte inside "SN\0x". A topic of 65536 bytes does not fit
// its two-byte length, and the last case has a valid topic, so there the payload size alone
// decides.
INSTANTIATE_TEST_SUITE_P(
    Topics, LinkDroppedTopic,
    ::testing::Values(DroppedTopicCase{"Plus", "SN+1", 5}, DroppedTopicCase{"Hash", "SN#", 5},
                      DroppedTopicCase{"LevelWildcard", "a/+/b", 5},
                      DroppedTopicCase{"Empty", "", 5},
                      DroppedTopicCase{"EmbeddedNul", std::string("SN\0x", 4), 5},
                      DroppedTopicCase{"TopicTooLong", std::string(65536, 't'), 5},
                      DroppedTopicCase{"PayloadTooLong", "SN-1", 65536}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora::broker
