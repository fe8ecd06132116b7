/*
 * Checks that Random() is a pure function of the current second and its range, and that
 * random_seeded(), which gives the same value for that second as seed, stays within min to max
 * exclusive while still varying with the seed.
 */
#include "controllers/lib/random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <set>
#include <string>

namespace velmora::controllers::lib {
namespace {

TEST(Random, CallsWithinOneSecondReturnTheSameValue) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::time_t before = std::time(nullptr);
    int64_t a = Random(1, 9999);
    int64_t b = Random(1, 9999);
    // An unchanged clock after both draws proves they shared the second `before`; otherwise the
    // attempt is repeated.
    if (std::time(nullptr) != before) continue;  // straddled a second boundary
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, random_seeded(static_cast<uint64_t>(before), 1, 9999));
    return;
  }
  FAIL() << "never got two calls within one second";
}

struct RangeCase {
  std::string name;
  int64_t min;
  int64_t max;
  size_t min_distinct;  // over 2000 seeds: a draw that ignores its seed shows
};

class RandomRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RandomRange, StaysInMinToMaxExclusive) {
  const RangeCase& c = GetParam();
  std::set<int64_t> seen;
  for (uint64_t seed = 1700000000; seed < 1700002000; ++seed) {
    int64_t v = random_seeded(seed, c.min, c.max);
    ASSERT_GE(v, c.min) << "seed " << seed;
    ASSERT_LT(v, c.max) << "seed " << seed;
    seen.insert(v);
  }
  EXPECT_GE(seen.size(), c.min_distinct);
}

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The distinct counts leave room for repeats: 2000 draws from the 9998 values 1 to 9998 must give
// 1500, while Negative must hit all five of -10 to -6. WholeInt64 has a width that int64_t cannot
// hold.
INSTANTIATE_TEST_SUITE_P(Ranges, RandomRange,
                         ::testing::Values(RangeCase{"RequestNumber", 1, 9999, 1500},
                                           RangeCase{"TwoValues", 5, 7, 2},
                                           RangeCase{"OneValue", 3, 4, 1},
                                           RangeCase{"Negative", -10, -5, 5},
                                           RangeCase{"WholeInt64", kMin, kMax, 1990}),
                         [](const auto& info) { return info.param.name; });

TEST(Random, EmptyOrReversedRangeGivesMin) {
  EXPECT_EQ(Random(5, 5), 5);
  EXPECT_EQ(Random(9, 2), 9);
  // Subtracting these bounds as int64_t would overflow.
  EXPECT_EQ(Random(kMax, kMin), kMax);
}

}  // namespace
}  // namespace velmora::controllers::lib
