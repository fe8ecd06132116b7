/*
 * Drives source_address and client_address with header fields built in memory, so no socket is
 * needed. A table row gives the X-Forwarded-For lines, the peer and the wanted answer;
 * forwarded_for turns the lines into fields, and the result is compared as exact text.
 * source_address gets the shared list of trusted proxies and reads the entries from the right,
 * while client_address gets no such list and takes the leftmost entry. Both fall back to the peer
 * when the header is absent or empty.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/forwarded.hpp"

namespace velmora::web {
namespace {

namespace http = boost::beast::http;

// Uses insert, which adds another field under the same name, where set would replace the earlier
// one. The lines therefore stay separate and in order, and an empty vector leaves the header out
// altogether.
http::fields forwarded_for(const std::vector<std::string>& lines) {
  http::fields f;
  f.insert("Host", "x");
  for (const std::string& line : lines) f.insert("X-Forwarded-For", line);
  return f;
}

// The name becomes part of the test's name, so it must be unique and hold letters, digits and
// underscores only.
struct SourceCase {
  const char* name;
  std::vector<std::string> lines;
  std::string peer;
  std::string source;
};

// The last entry is written with leading zeros on purpose of the comparison: the row
// "trusted_in_another_spelling" sends 2001:db8:ffff::1 with brackets and a port, and it matches
// only if addresses are compared by value, not as text.
const std::vector<std::string> kTrusted{"127.0.0.1", "::1", "10.0.0.2", "2001:db8:ffff::0001"};

class SourceAddress : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceAddress, WalksFromTheRightPastTrustedProxies) {
  const SourceCase& c = GetParam();
  EXPECT_EQ(source_address(forwarded_for(c.lines), c.peer, kTrusted), c.source);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SourceAddress,
    ::testing::Values(
        SourceCase{"untrusted_peer_is_itself", {"203.0.113.5"}, "198.51.100.9", "198.51.100.9"},
        SourceCase{"untrusted_peer_naming_a_proxy", {"127.0.0.1"}, "198.51.100.9", "198.51.100.9"},
        SourceCase{"no_header", {}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"empty_header", {""}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"one_proxy", {"203.0.113.5"}, "127.0.0.1", "203.0.113.5"},
        SourceCase{
            "forged_first_entries", {"1.1.1.1, 2.2.2.2, 203.0.113.5"}, "127.0.0.1", "203.0.113.5"},
        SourceCase{"forged_trusted_first_entry", {"127.0.0.1, 203.0.113.5"}, "::1", "203.0.113.5"},
        SourceCase{"two_proxies", {"1.1.1.1, 203.0.113.5, 10.0.0.2"}, "127.0.0.1", "203.0.113.5"},
        SourceCase{
            "several_lines", {"1.1.1.1", "203.0.113.5", "10.0.0.2"}, "127.0.0.1", "203.0.113.5"},
        SourceCase{"last_line_counts_first", {"10.0.0.2", "1.1.1.1"}, "127.0.0.1", "1.1.1.1"},
        SourceCase{"blanks_and_empty_items",
                   {" 1.1.1.1 ,\t203.0.113.5\t, ,10.0.0.2 ,"},
                   "127.0.0.1",
                   "203.0.113.5"},
        SourceCase{"v4_with_port", {"203.0.113.5:4711"}, "127.0.0.1", "203.0.113.5"},
        SourceCase{"v6", {"2001:DB8:0:0::5"}, "127.0.0.1", "2001:db8::5"},
        SourceCase{"v6_in_brackets", {"[2001:db8::5]"}, "127.0.0.1", "2001:db8::5"},
        SourceCase{"v6_with_port", {"[2001:db8::5]:443"}, "::1", "2001:db8::5"},
        SourceCase{"v4_mapped_v6", {"::ffff:203.0.113.5"}, "127.0.0.1", "203.0.113.5"},
        SourceCase{"trusted_in_another_spelling",
                   {"203.0.113.5, [2001:db8:ffff::1]:80"},
                   "127.0.0.1",
                   "203.0.113.5"},
        SourceCase{"all_trusted_gives_the_leftmost",
                   {"10.0.0.2, ::1, 127.0.0.1"},
                   "127.0.0.1",
                   "10.0.0.2"},
        // Malformed: the walk stops, counting the address to its right.
        SourceCase{"malformed_last", {"203.0.113.5, unknown"}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"malformed_behind_a_proxy",
                   {"203.0.113.5, unknown, 10.0.0.2"},
                   "127.0.0.1",
                   "10.0.0.2"},
        SourceCase{"short_v4", {"1.1.1.1, 203.0.113"}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"port_out_of_range", {"203.0.113.5:65536"}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"empty_port", {"203.0.113.5:"}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"unclosed_bracket", {"[2001:db8::5"}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"junk_after_bracket", {"[2001:db8::5]x"}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"v4_in_brackets", {"[203.0.113.5]"}, "127.0.0.1", "127.0.0.1"},
        SourceCase{"obfuscated", {"_hidden"}, "::1", "::1"}),
    [](const auto& info) { return std::string(info.param.name); });

// With an empty list even a loopback peer is not passed over, so the header has no say.
TEST(SourceAddress, NothingTrustedCountsThePeer) {
  EXPECT_EQ(source_address(forwarded_for({"203.0.113.5"}), "127.0.0.1", {}), "127.0.0.1");
}

// The last row shows that the entry is not checked to be an address: "anything" comes back as it
// was sent. This result is thus a claim by the sender, unlike that of source_address.
TEST(ClientAddress, FirstEntryOfTheFirstLineWithoutItsPort) {
  struct Case {
    std::vector<std::string> lines;
    const char* client;
  };
  const Case cases[] = {{{}, "198.51.100.9"},
                        {{""}, "198.51.100.9"},
                        {{" 1.1.1.1 , 203.0.113.5"}, "1.1.1.1"},
                        {{"1.1.1.1:80"}, "1.1.1.1"},
                        {{"[2001:db8::5]:443"}, "2001:db8::5"},
                        {{"2001:db8::5"}, "2001:db8::5"},
                        {{"anything", "203.0.113.5"}, "anything"}};
  for (const Case& c : cases)
    EXPECT_EQ(client_address(forwarded_for(c.lines), "198.51.100.9"), c.client)
        << ::testing::PrintToString(c.lines);
}

}  // namespace
}  // namespace velmora::web
