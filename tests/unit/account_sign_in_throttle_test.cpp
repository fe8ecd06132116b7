/*
 * Pins the waits and key texts that the sign-in throttle works with. failure_delay() turns a
 * failure count into a wait, while user_count_key() and address_count_key() choose what a failure
 * is counted against. The cases are plain input and output without shared state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "models/Account/sign_in_throttle.hpp"

namespace velmora::models::Account {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FailureDelay, DoublesFromTheFirstDelayUpToThirtySeconds) {
  struct Case {
    int64_t failures;
    int64_t free;
    milliseconds first;
    milliseconds delay;
  };
  // The failure that uses up the free ones already costs the first delay, and each further one
  // doubles it. With 5 free, 9 failures give 1 s times 2^4, so 16 s; 10 would give 32 s and are
  // held at 30. The huge counts check that the cap holds where plain doubling would overflow.
  for (const Case& c : std::vector<Case>{{-1, 0, seconds{1}, milliseconds{0}},
                                         {0, 5, seconds{1}, milliseconds{0}},
                                         {4, 5, seconds{1}, milliseconds{0}},
                                         {5, 5, seconds{1}, seconds{1}},
                                         {6, 5, seconds{1}, seconds{2}},
                                         {7, 5, seconds{1}, seconds{4}},
                                         {9, 5, seconds{1}, seconds{16}},
                                         {10, 5, seconds{1}, seconds{30}},
                                         {1'000'000, 5, seconds{1}, seconds{30}},
                                         {20, 20, seconds{1}, seconds{1}},
                                         {0, 0, milliseconds{50}, milliseconds{50}},
                                         {3, 0, milliseconds{50}, milliseconds{400}},
                                         {39, 0, milliseconds{1}, seconds{30}},
                                         {45, 0, milliseconds{1}, seconds{30}}}) {
    EXPECT_EQ(failure_delay(c.failures, c.free, c.first), c.delay)
        << c.failures << " failures, " << c.free << " free, first " << c.first.count();
  }
}

TEST(UserCountKey, AccountThenFoldThenTheTypedName) {
  EXPECT_EQ(user_count_key({"uuid-1", "f0", 3}, "alice"), "user:uuid-1");
  EXPECT_EQ(user_count_key({"", "f0", 0}, "alice"), "name:f0");
  EXPECT_EQ(user_count_key({}, "Alice  "), "typed:alice");
  // The typed name can have any length, so its key keeps at most 256 characters.
  EXPECT_EQ(user_count_key({}, std::string(300, 'a')), "typed:" + std::string(256, 'a'));
}

TEST(AddressCountKey, IPv6CountsPerSlash64) {
  EXPECT_EQ(address_count_key("203.0.113.5"), "addr:203.0.113.5");
  // Addresses that differ only in their last 64 bits share one count.
  EXPECT_EQ(address_count_key("2001:db8:1:2:aaaa::1"), "addr:2001:db8:1:2::/64");
  EXPECT_EQ(address_count_key("2001:db8:1:2:ffff::9"), "addr:2001:db8:1:2::/64");
  EXPECT_EQ(address_count_key("2001:db8:1:3::1"), "addr:2001:db8:1:3::/64");
  EXPECT_EQ(address_count_key(""), "addr:");
}

}  // namespace
}  // namespace velmora::models::Account
