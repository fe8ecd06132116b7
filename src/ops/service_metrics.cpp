/*
 * Registers the service's series and records each answered request. Most series are collected: a
 * callback reads the pool, the connection count or the broker when the registry asks for samples,
 * so nothing has to push updates. The two request families are the exception, and
 * RequestMetrics::observe() feeds them. Missing sources read as zero, which keeps every series
 * present before the broker link exists.
 */
#include "ops/service_metrics.hpp"

#include <string>
#include <utility>

#include "store/db.hpp"
#include "web/router.hpp"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "0.0.0"
#endif

namespace velmora::ops {
namespace {

// Seconds; from a static file off the page cache to a whole export.
const std::vector<double> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   30};

}  // namespace

std::string_view build_version() { return VELMORA_VERSION; }

void register_service_metrics(Registry& r, ServiceSources sources) {
  r.collected("velmora_build_info", "The running build.", Registry::Type::gauge, {"version"}, [] {
    // The value is a constant 1; the information is in the version label.
    return std::vector<Sample>{{{std::string(build_version())}, 1}};
  });
  r.counter("velmora_http_requests_total", "Answered HTTP requests.", {"route", "method", "code"});
  r.histogram("velmora_http_request_duration_seconds", "Time to answer an HTTP request.", {"route"},
              kDurationBounds);
  r.collected("velmora_http_open_connections", "Open connections of the HTTP listener.",
              Registry::Type::gauge, {}, [open = std::move(sources.open_connections)] {
                return std::vector<Sample>{{{}, open ? static_cast<double>(open()) : 0.0}};
              });
  r.collected("velmora_mysql_pool_connections",
              "Database pool connections; node: the one new connections go to.",
              Registry::Type::gauge, {"state", "node"}, [] {
                // One snapshot for both samples, so open and idle carry the same node.
                const store::PoolStats s = store::pool_stats();
                return std::vector<Sample>{{{"open", s.node}, static_cast<double>(s.open)},
                                           {{"idle", s.node}, static_cast<double>(s.idle)}};
              });
  metrics::init_store_metrics();
  // Shared by the three broker collectors below, which each hold a copy of the pointer. Each calls
  // the function for itself, so values from one rendering may come from slightly different
  // moments.
  auto broker =
      std::make_shared<std::function<std::optional<BrokerCounts>()>>(std::move(sources.broker));
  r.collected("velmora_broker_link_up", "1 while the broker session is open.",
              Registry::Type::gauge, {}, [broker] {
                const auto c = *broker ? (*broker)() : std::nullopt;
                return std::vector<Sample>{{{}, c && c->up ? 1.0 : 0.0}};
              });
  r.collected("velmora_broker_reconnects_total",
              "Broker sessions opened again after the link closed.", Registry::Type::counter, {},
              [broker] {
                const auto c = *broker ? (*broker)() : std::nullopt;
                return std::vector<Sample>{{{}, c ? static_cast<double>(c->reconnects) : 0.0}};
              });
  r.collected("velmora_broker_publications_total", "Realtime requests given to the broker link.",
              Registry::Type::counter, {"result"}, [broker] {
                const auto c = *broker ? (*broker)() : std::nullopt;
                return std::vector<Sample>{
                    {{"sent"}, c ? static_cast<double>(c->sent) : 0.0},
                    {{"dropped"}, c ? static_cast<double>(c->dropped) : 0.0}};
              });
}

// Names, labels and bounds repeat those in register_service_metrics(); change them in both places
// together.
RequestMetrics::RequestMetrics(Registry& r)
    : requests_(r.counter("velmora_http_requests_total", "Answered HTTP requests.",
                          {"route", "method", "code"})),
      durations_(r.histogram("velmora_http_request_duration_seconds",
                             "Time to answer an HTTP request.", {"route"}, kDurationBounds)) {}

void RequestMetrics::observe(std::string_view route, std::string_view method, int status,
                             std::chrono::nanoseconds elapsed) {
  std::string route_label = route.empty() ? "none" : std::string(route);
  // Folding unrecognised methods into "other" keeps clients from creating a new series with each
  // invented method name.
  std::string method_label = web::method_index(method) >= 0 ? std::string(method) : "other";
  // route_label is copied here because the next line still needs it, and moves it.
  requests_.with({route_label, std::move(method_label), std::to_string(status)}).add();
  // The conversion to double seconds keeps fractions and matches the unit of the bounds:
  // 250,000,000 ns is observed as 0.25.
  durations_.with({std::move(route_label)}).observe(std::chrono::duration<double>(elapsed).count());
}

}  // namespace velmora::ops
