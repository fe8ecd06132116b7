/*
 * Covers sign-in tokens from random bytes to the cookie that carries them. Fixed byte arrays show
 * exactly which bits formatting overwrites, real random bytes then check shape and uniqueness, and
 * the cookie tests pass in the current time so the expiry text can be compared exactly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>

#include "controllers/lib/verification.hpp"
#include "models/Account/tokey.hpp"

namespace {

using namespace velmora;

struct TokenCase {
  const char* name;
  std::array<uint8_t, 16> bytes;
  const char* text;
};

class FormatToken : public ::testing::TestWithParam<TokenCase> {};

// The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10. In "high nibbles",
// 3a turns into 4a and 7b (0111 1011) into bb (1011 1011).
TEST_P(FormatToken, AppliesVersionAndVariantBits) {
  EXPECT_EQ(models::Account::format_token(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, FormatToken,
    ::testing::Values(TokenCase{"zeros", {}, "00000000-0000-4000-8000-000000000000"},
                      TokenCase{"ones",
                                {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                 0xff, 0xff, 0xff, 0xff, 0xff},
                                "ffffffff-ffff-4fff-bfff-ffffffffffff"},
                      TokenCase{"sequence",
                                {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
                                "00010203-0405-4607-8809-0a0b0c0d0e0f"},
                      // Only the top bits of bytes 6 and 8 change.
                      TokenCase{"high nibbles",
                                {0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe, 0x3a, 0xba, 0x7b, 0xad, 0xf0,
                                 0x0d, 0x12, 0x34, 0x56, 0x78},
                                "deadbeef-cafe-4aba-bbad-f00d12345678"}),
    [](const auto& info) {
      // GoogleTest accepts just letters, digits and underscores in parameter names, so the blank
      // in "high nibbles" has to go.
      std::string n = info.param.name;
      for (char& c : n)
        if (c == ' ') c = '_';
      return n;
    });

TEST(SystemRandom, TokensAreVersionFourAndDistinct) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::array<uint8_t, 16> bytes{};
    // A true result is an error; stopping here avoids judging an array that was not filled.
    ASSERT_FALSE(models::Account::system_random(bytes));
    std::string token = models::Account::format_token(bytes);
    ASSERT_TRUE(std::regex_match(token, shape)) << token;
    seen.insert(token);
  }
  // A set drops duplicates, so one repeated token would leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

struct CookieCase {
  const char* name;
  int64_t unix_now;
  const char* expires;
};

class SignInCookie : public ::testing::TestWithParam<CookieCase> {
 protected:
  // The expiry is UTC whatever the host's zone.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_P(SignInCookie, ExpiresOneHourLaterInUtc) {
  // The first instant is 07:30 UTC, 15:30 in Shanghai, and must expire at 08:30 UTC. The others
  // cross a year's end, fall on a leap day and need a day padded to two digits.
  auto now = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(GetParam().unix_now));
  EXPECT_EQ(controllers::lib::sign_in_cookie("0f8fad5b-d9cb-469f-a165-70867728950e", now),
            std::string("User_tokey=0f8fad5b-d9cb-469f-a165-70867728950e; Expires=") +
                GetParam().expires + "; Max-Age=3600; Path=/");
}

INSTANTIATE_TEST_SUITE_P(
    Instants, SignInCookie,
    ::testing::Values(CookieCase{"afternoon_in_shanghai", 1686727800,
                                 "Wed, 14 Jun 2023 08:30:00 UTC"},
                      CookieCase{"new_year", 1704065400, "Mon, 01 Jan 2024 00:30:00 UTC"},
                      CookieCase{"leap_day", 1709164800, "Thu, 29 Feb 2024 01:00:00 UTC"},
                      CookieCase{"single_digit_day", 1675209599, "Wed, 01 Feb 2023 00:59:59 UTC"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
