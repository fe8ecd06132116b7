#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "ops/listener.hpp"
#include "ops/readiness.hpp"
#include "ops/service_metrics.hpp"
#include "store/cache.hpp"

// The operations side of the process: readiness over the database pool and
// the service's caches, the process's metrics, and the listener that shows
// both.
namespace velmora::ops {

/// One per process: the metrics it registers read from it until the end.
class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Listens on `address` ("ip:port"); an empty address leaves the listener
  /// off. Returns the parse or bind failure.
  [[nodiscard]] std::error_code start(std::string_view address);
  /// The bound port, 0 when off.
  uint16_t port() const;

  Readiness& readiness() { return readiness_; }

  /// The caches whose pings readiness asks ("redis"); none before this.
  void watch_caches(std::vector<std::shared_ptr<store::Cache>> caches);

  /// Where the open-connection gauge and the broker series read from.
  void set_open_connections(std::function<size_t()> read);
  void set_broker(std::function<std::optional<BrokerCounts>()> read);

 private:
  std::mutex mutex_;
  std::function<size_t()> open_connections_;
  std::function<std::optional<BrokerCounts>()> broker_;
  std::vector<std::shared_ptr<store::Cache>> caches_;
  // After what its checks read: it waits for them when it goes.
  Readiness readiness_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace velmora::ops
