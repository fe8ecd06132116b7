/*
 * Pings a set of caches one by one and folds the results into a single error code, with a small
 * category for the one failure that belongs to the ping itself.
 */
#include "store/ping.hpp"

#include <string>

#include "error/kind.hpp"

namespace velmora::store {
namespace {

class PingCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ping"; }
  std::string message(int value) const override {
    switch (static_cast<PingErrc>(value)) {
      case PingErrc::caches_unavailable:
        return "redis caches unavailable since start";
    }
    return "ping failed";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return error::Kind::outage;
  }
};

}  // namespace

const std::error_category& ping_category() {
  static const PingCategory category;
  return category;
}

std::error_code make_error_code(PingErrc e) { return {static_cast<int>(e), ping_category()}; }

// The pointers must not be null, as each is dereferenced unchecked.
std::error_code ping_caches(std::span<const std::shared_ptr<Cache>> caches) {
  std::error_code first;
  bool unavailable = false;
  // Every cache is asked, so that each reconnecting one gets its attempt.
  for (const std::shared_ptr<Cache>& cache : caches) {
    const std::error_code error = cache->ping();
    // Remembered apart from other failures, because it outranks them wherever it occurs in the
    // list.
    if (error == CacheConnectionErrc::unavailable) {
      unavailable = true;
    } else if (error && !first) {
      first = error;
    }
  }
  // For results lost, then unavailable, this returns caches_unavailable, not lost.
  if (unavailable) return PingErrc::caches_unavailable;
  return first;
}

}  // namespace velmora::store
