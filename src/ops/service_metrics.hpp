#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "metrics/metrics.hpp"

// The service's series beyond the stores': requests, connections, the pool,
// the broker link and the build.
namespace velmora::ops {

using metrics::Counter;
using metrics::Histogram;
using metrics::Registry;
using metrics::registry;
using metrics::Sample;

struct BrokerCounts {
  bool up = false;
  bool reconnecting = false;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t reconnects = 0;
};

struct ServiceSources {
  std::function<size_t()> open_connections;             // the HTTP listener's
  std::function<std::optional<BrokerCounts>()> broker;  // nothing before the link exists
};

/// The version the binary was built as.
std::string_view build_version();

/// Registers every series of the service on `r` (the store series too).
void register_service_metrics(Registry& r, ServiceSources sources);

/// Counts answered requests on the registry it was made with.
class RequestMetrics {
 public:
  explicit RequestMetrics(Registry& r);

  /// `route` is the matched route pattern ("static" for static files, empty
  /// when nothing matched), never a raw path; a method outside the
  /// recognised ones counts as "other".
  void observe(std::string_view route, std::string_view method, int status,
               std::chrono::nanoseconds elapsed);

 private:
  Registry::Family<Counter>& requests_;
  Registry::Family<Histogram>& durations_;
};

}  // namespace velmora::ops
