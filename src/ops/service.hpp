#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "ops/listener.hpp"
#include "ops/readiness.hpp"
#include "ops/service_metrics.hpp"

// The operations side of the process: readiness over the configured database
// and Redis, the process's metrics, and the listener that shows both.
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

  /// Where the open-connection gauge and the broker series read from.
  void set_open_connections(std::function<size_t()> read);
  void set_broker(std::function<std::optional<BrokerCounts>()> read);

 private:
  std::mutex mutex_;
  std::function<size_t()> open_connections_;
  std::function<std::optional<BrokerCounts>()> broker_;
  Readiness readiness_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace velmora::ops
