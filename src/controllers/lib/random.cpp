#include "controllers/lib/random.hpp"

#include <ctime>
#include <mutex>
#include <random>

namespace velmora::controllers::lib {
namespace {

std::mutex generator_mutex;
std::mt19937_64 generator;

}  // namespace

int64_t random_seeded(uint64_t seed, int64_t min, int64_t max) {
  if (max <= min) return min;
  // Unsigned arithmetic: the span of the full int64 range does not fit int64.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  std::uniform_int_distribution<uint64_t> draw(0, span - 1);
  uint64_t offset;
  {
    std::lock_guard lock(generator_mutex);
    generator.seed(seed);
    offset = draw(generator);
  }
  return static_cast<int64_t>(static_cast<uint64_t>(min) + offset);
}

int64_t Random(int64_t min, int64_t max) {
  return random_seeded(static_cast<uint64_t>(std::time(nullptr)), min, max);
}

}  // namespace velmora::controllers::lib
