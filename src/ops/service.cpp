/*
 * Joins the readiness checks, the metric sources and the listener around one mutex. The
 * constructor wires callbacks that read the caches, the broker function and the connection count
 * at the moment they are asked, so the setters may be called later and take effect from the next
 * read. start() then hands readiness and the rendered registry to a listener.
 */
#include "ops/service.hpp"

#include <utility>

#include "store/db.hpp"
#include "store/ping.hpp"

namespace velmora::ops {

Service::Service()
    : readiness_({{"mysql", [] { return store::ping_pool(); }},
                  {"redis",
                   [this] {
                     // Copied under the lock and pinged outside it, so a slow Redis does not hold
                     // up the setters or the metric callbacks, which need the same mutex.
                     std::vector<std::shared_ptr<store::Cache>> caches;
                     {
                       std::lock_guard lock(mutex_);
                       caches = caches_;
                     }
                     return store::ping_caches(caches);
                   }}},
                 [this]() -> std::optional<std::string_view> {
                   std::function<std::optional<BrokerCounts>()> read;
                   {
                     std::lock_guard lock(mutex_);
                     read = broker_;
                   }
                   const auto c = read ? read() : std::nullopt;
                   if (!c) return std::nullopt;
                   // An open link wins: with up and reconnecting both set the answer is "up".
                   return c->up ? "up" : c->reconnecting ? "reconnecting" : "down";
                 }) {
  readiness_.show("mysql_node", [] { return store::pool_stats().node; });
  ServiceSources sources;
  // Here the source runs with mutex_ held, so it must not call this object's setters: the mutex is
  // not recursive.
  sources.open_connections = [this]() -> size_t {
    std::lock_guard lock(mutex_);
    return open_connections_ ? open_connections_() : 0;
  };
  sources.broker = [this]() -> std::optional<BrokerCounts> {
    std::lock_guard lock(mutex_);
    return broker_ ? broker_() : std::nullopt;
  };
  register_service_metrics(registry(), std::move(sources));
}

Service::~Service() {
  if (listener_) listener_->stop();
}

std::error_code Service::start(std::string_view address) {
  if (address.empty()) return {};
  ListenAddress parsed;
  if (auto ec = parse_listen_address(address, parsed)) return ec;
  auto listener = std::make_unique<Listener>(readiness_, [] { return registry().render(); });
  if (auto ec = listener->listen(parsed)) return ec;
  // Kept only once listen() has succeeded; after a failure port() still gives 0.
  listener_ = std::move(listener);
  return {};
}

uint16_t Service::port() const { return listener_ ? listener_->port() : 0; }

void Service::set_open_connections(std::function<size_t()> read) {
  std::lock_guard lock(mutex_);
  open_connections_ = std::move(read);
}

void Service::watch_caches(std::vector<std::shared_ptr<store::Cache>> caches) {
  std::lock_guard lock(mutex_);
  caches_ = std::move(caches);
}

void Service::set_broker(std::function<std::optional<BrokerCounts>()> read) {
  std::lock_guard lock(mutex_);
  broker_ = std::move(read);
}

}  // namespace velmora::ops
