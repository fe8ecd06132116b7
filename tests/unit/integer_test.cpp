/*
 * Feeds the same texts to to_int64 and to parse_int64 without clamping, so one table shows where
 * the two agree and where they part.
 */
#include "text/integer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace velmora::text {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// to_int64 is the request and row rule (0 for no integer, clamped beyond the
// range); parse_int64 without clamping says "no integer" for both.
TEST(Integer, Texts) {
  struct Case {
    std::string text;
    int64_t value;
    // Tells a failure from a real zero: to_int64("1x") is 0, just as a valid "0" would be, while
    // this column is nullopt.
    std::optional<int64_t> exact;
  };
  // The whole text must be a number, so blanks and trailing characters fail. At the upper limit
  // 9223372036854775807 passes both ways; one more is clamped to kMax by to_int64 and refused by
  // parse_int64.
  for (const Case& c : std::vector<Case>{{"12", 12, 12},
                                         {"-7", -7, -7},
                                         {"+7", 7, 7},
                                         {"007", 7, 7},
                                         {"1x", 0, std::nullopt},
                                         {"", 0, std::nullopt},
                                         {"-", 0, std::nullopt},
                                         {" 1", 0, std::nullopt},
                                         {"1 ", 0, std::nullopt},
                                         {"1.5", 0, std::nullopt},
                                         {"9223372036854775807", kMax, kMax},
                                         {"-9223372036854775808", kMin, kMin},
                                         {"9223372036854775808", kMax, std::nullopt},
                                         {"99999999999999999999", kMax, std::nullopt},
                                         {"-99999999999999999999", kMin, std::nullopt}}) {
    EXPECT_EQ(to_int64(c.text), c.value) << c.text;
    EXPECT_EQ(parse_int64(c.text, false), c.exact) << c.text;
  }
}

}  // namespace
}  // namespace velmora::text
