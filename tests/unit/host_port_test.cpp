/*
 * Checks how address text is split into host and port, by running a table of inputs through
 * parse_host_port, each under one of four rules, and comparing either the error or the host and
 * port filled in. Lists go through parse_host_port_list in a loop of their own, under the database
 * rule, which also covers order, blank items and the item reported on failure. The other tests pin
 * error wording, the match with a generic errc, and which strings count as IP literals. Cases
 * share no output: each parse starts with a fresh one.
 */
#include "text/host_port.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace velmora::text {
namespace {

// The rules the callers use.
const HostPortRule kStrict{};  // the HTTP and ops forms: host:port, port 1-65535
const HostPortRule kListener{.port_optional = false, .default_port = 0, .zero_port = true};
// The default applies when no port part is given at all: broker.local gets 1883, broker.local:8883
// keeps 8883, but h: with its bare colon is still refused with no_port.
const HostPortRule kBroker{.port_optional = true, .default_port = 1883};
const HostPortRule kDatabase{.empty_host = "127.0.0.1"};

// On a refused row host and port are fillers, because the test returns before comparing them. The
// name becomes part of the gtest name, so it must be unique and hold only letters, digits or
// underscores.
struct Case {
  const char* name;
  std::string text;
  HostPortRule rule;
  HostPortErrc error;  // HostPortErrc{} when taken
  std::string host;
  uint16_t port;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the address under test.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class HostPortTest : public ::testing::TestWithParam<Case> {};

TEST_P(HostPortTest, Parses) {
  const Case& c = GetParam();
  HostPort out;
  const std::error_code ec = parse_host_port(c.text, out, c.rule);
  if (c.error != HostPortErrc{}) {
    EXPECT_EQ(ec, c.error) << ec.message();
    // What out holds after a refusal is left unpinned.
    return;
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(out.host, c.host);
  EXPECT_EQ(out.port, c.port);
}

constexpr HostPortErrc kOk{};

// The digit count is limited as well as the value: h:00080 is port 80, but h:000080 is refused
// although it is the same number. More than one colon outside brackets is reported as bare_ipv6,
// even for h:1:2.
INSTANTIATE_TEST_SUITE_P(
    Table, HostPortTest,
    ::testing::Values(
        Case{"Ipv4", "127.0.0.1:3306", kStrict, kOk, "127.0.0.1", 3306},
        Case{"Name", "db.local:3306", kStrict, kOk, "db.local", 3306},
        Case{"BracketedIpv6", "[::1]:9464", kStrict, kOk, "::1", 9464},
        Case{"Ipv6WithZone", "[fe80::1%eth0]:80", kStrict, kOk, "fe80::1%eth0", 80},
        Case{"HighestPort", "h:65535", kStrict, kOk, "h", 65535},
        Case{"LeadingZeros", "h:00080", kStrict, kOk, "h", 80},
        Case{"PortAboveRange", "h:65536", kStrict, HostPortErrc::bad_port, "", 0},
        Case{"SixDigits", "h:000080", kStrict, HostPortErrc::bad_port, "", 0},
        Case{"SignedPort", "h:+80", kStrict, HostPortErrc::bad_port, "", 0},
        Case{"NegativePort", "h:-1", kStrict, HostPortErrc::bad_port, "", 0},
        Case{"WordPort", "127.0.0.1:db", kStrict, HostPortErrc::bad_port, "", 0},
        Case{"BlankInPort", "h: 80", kStrict, HostPortErrc::bad_port, "", 0},
        Case{"ZeroRefused", "h:0", kStrict, HostPortErrc::zero_port, "", 0},
        Case{"ZeroForAListener", "0.0.0.0:0", kListener, kOk, "0.0.0.0", 0},
        Case{"NoPort", "127.0.0.1", kStrict, HostPortErrc::no_port, "", 0},
        Case{"EmptyPort", "h:", kStrict, HostPortErrc::no_port, "", 0},
        Case{"EmptyPortOptional", "h:", kBroker, HostPortErrc::no_port, "", 0},
        Case{"HostAloneOptional", "broker.local", kBroker, kOk, "broker.local", 1883},
        Case{"Ipv6AloneOptional", "[::1]", kBroker, kOk, "::1", 1883},
        Case{"PortGivenOptional", "broker.local:8883", kBroker, kOk, "broker.local", 8883},
        Case{"Ipv6AloneRequired", "[::1]", kStrict, HostPortErrc::no_port, "", 0},
        Case{"BareIpv6", "::1", kBroker, HostPortErrc::bare_ipv6, "", 0},
        Case{"BareIpv6WithPort", "::1:3306", kStrict, HostPortErrc::bare_ipv6, "", 0},
        Case{"TwoColons", "h:1:2", kStrict, HostPortErrc::bare_ipv6, "", 0},
        Case{"UnclosedBracket", "[::1:80", kStrict, HostPortErrc::bad_brackets, "", 0},
        Case{"TextAfterBracket", "[::1]x:80", kStrict, HostPortErrc::bad_brackets, "", 0},
        Case{"NameInBrackets", "[db.local]:80", kStrict, HostPortErrc::bad_brackets, "", 0},
        Case{"EmptyBrackets", "[]:80", kStrict, HostPortErrc::bad_brackets, "", 0},
        Case{"BracketInHost", "a]b:80", kStrict, HostPortErrc::bad_host, "", 0},
        Case{"BlankInHost", "a b:80", kStrict, HostPortErrc::bad_host, "", 0},
        Case{"ControlByteInHost", "a\nb:80", kStrict, HostPortErrc::bad_host, "", 0},
        Case{"SlashInHost", "h/x:80", kStrict, HostPortErrc::bad_host, "", 0},
        Case{"AtInHost", "pw@h:80", kStrict, HostPortErrc::bad_host, "", 0},
        Case{"EmptyHostRefused", ":9464", kListener, HostPortErrc::no_host, "", 0},
        Case{"EmptyHostIsThisHost", ":3306", kDatabase, kOk, "127.0.0.1", 3306},
        Case{"Empty", "", kBroker, HostPortErrc::empty, "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostPort, ErrorsReadAfterTheAddress) {
  EXPECT_EQ(std::error_code(HostPortErrc::no_port).message(), "has no port");
  EXPECT_EQ(std::error_code(HostPortErrc::bad_port).message(), "has an invalid port");
  // This comparison goes through the error category's mapping to generic conditions, so a caller
  // can test for invalid_argument without knowing HostPortErrc.
  EXPECT_EQ(std::error_code(HostPortErrc::bad_port), std::errc::invalid_argument);
}

// A list keeps its order, takes one address as before, and names the item at fault.
TEST(HostPort, Lists) {
  struct ListCase {
    std::string text;
    std::vector<std::string> taken;  // "host port" per item; empty when refused
    HostPortErrc error;
    std::string bad_item;
  };
  // Blanks around items are trimmed and empty items skipped, so "db1:3306,,db2:3306," gives two
  // entries. When nothing is left, as in " , ", the list is refused as empty and no item is named.
  for (const ListCase& c : {
           ListCase{"db1:3306", {"db1 3306"}, kOk, ""},
           ListCase{
               "db1:3306, db2:3307 ,[::1]:3308", {"db1 3306", "db2 3307", "::1 3308"}, kOk, ""},
           ListCase{":3306,db2:3306", {"127.0.0.1 3306", "db2 3306"}, kOk, ""},
           ListCase{"db1:3306,,db2:3306,", {"db1 3306", "db2 3306"}, kOk, ""},
           ListCase{"db1:3306,db2", {}, HostPortErrc::no_port, "db2"},
           ListCase{"db1:3306,::1:3306", {}, HostPortErrc::bare_ipv6, "::1:3306"},
           ListCase{" , ", {}, HostPortErrc::empty, ""},
       }) {
    std::vector<HostPort> out;
    std::string bad;
    const std::error_code ec = parse_host_port_list(c.text, out, kDatabase, &bad);
    if (c.error != kOk) {
      EXPECT_EQ(ec, c.error) << c.text;
      EXPECT_EQ(bad, c.bad_item) << c.text;
      continue;
    }
    ASSERT_FALSE(ec) << c.text << ": " << ec.message();
    std::vector<std::string> taken;
    // Flattening each entry to "host port" lets one comparison check count, order and values;
    // [::1]:3308 must come out as "::1 3308", without its brackets.
    for (const HostPort& hp : out) taken.push_back(hp.host + " " + std::to_string(hp.port));
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

TEST(HostPort, IpLiterals) {
  for (const char* ip : {"127.0.0.1", "::1", "0.0.0.0", "2001:db8::8"}) {
    EXPECT_TRUE(is_ip_literal(ip)) << ip;
  }
  // Stricter than the host part of an address: parse_host_port takes fe80::1%eth0 inside brackets,
  // but with its zone it is no IP literal here.
  for (const char* host : {"localhost", "", "127.0.0.1.", "[::1]", "fe80::1%eth0", "1.2.3"}) {
    EXPECT_FALSE(is_ip_literal(host)) << host;
  }
}

}  // namespace
}  // namespace velmora::text
