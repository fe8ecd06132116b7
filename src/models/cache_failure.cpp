/*
 * Compares the error with one code that returns silently; other errors become a console line
 * naming the cache.
 */
#include "models/cache_failure.hpp"

#include <string>

#include "console/console.hpp"
#include "store/error.hpp"

namespace velmora::models {

void note_cache_failure(std::string_view cache, const std::error_code& ec) {
  if (ec == store::CacheConnectionErrc::unavailable) return;
  console::out("redis (" + std::string(cache) + ") read as a miss: " + ec.message());
}

}  // namespace velmora::models
