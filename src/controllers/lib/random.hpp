#pragma once

#include <cstdint>

namespace velmora::controllers::lib {

/// Reseeds the process-wide generator with the current Unix time in whole
/// seconds and returns min plus a uniform draw from [0, max - min), so every
/// call within one second returns the same value. Returns min when max <= min.
int64_t Random(int64_t min, int64_t max);

/// Random with the seed given instead of the clock.
int64_t random_seeded(uint64_t seed, int64_t min, int64_t max);

}  // namespace velmora::controllers::lib
