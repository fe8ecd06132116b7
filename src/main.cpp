// The service: start-up order only; each step is a call into its module.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "conf/check_config.hpp"
#include "conf/config.hpp"
#include "console/console.hpp"
#include "controllers/MqttServer/mqtt_handle.hpp"
#include "controllers/MqttServer/mqtt_server.hpp"
#include "controllers/lib/realtime_registry.hpp"
#include "models/Account/account.hpp"
#include "models/Device/device_init.hpp"
#include "models/Product/product.hpp"
#include "ops/service.hpp"
#include "routers/router.hpp"
#include "store/registration.hpp"
#include "web/body_budget.hpp"
#include "web/cors.hpp"
#include "web/limit_setting.hpp"
#include "web/port.hpp"
#include "web/server.hpp"

using namespace velmora;

namespace {

// Arguments other than these are refused; without any the service starts.
std::optional<int> run_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view command = argv[1];
  if (command == "--version" && argc == 2) {
    console::out(std::string(ops::build_version()));
    return 0;
  }
  if (command == "--check-config" && argc <= 3) {
    return conf::run_check_config(argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt);
  }
  console::err("usage: velmora [--check-config [FILE] | --version]");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = run_command(argc, argv)) return *status;

  // A peer that resets its connection must cost that connection, not the
  // process: sendfile(2) and the Redis client write without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);

  // 1, 2. The web layer's defaults, the configuration file and the settings.
  conf::load();

  // The operations listener (off unless OpsAddress is set) opens before
  // anything slow, so that a bad address or a taken port stops start-up at once.
  static ops::Service operations;
  if (const std::string address = conf::text("OpsAddress"); !address.empty()) {
    if (const std::error_code ec = operations.start(address)) {
      console::err("OpsAddress \"" + address + "\": " + ec.message());
      return 1;
    }
  }

  // 3. The account record and the account and token caches.
  models::Account::init();

  // 4. The realtime registry, empty.
  controllers::lib::init_realtime_registry();

  // 5, 6. Product and device records; the device caches.
  models::Product::init();
  models::Device::init();

  // 7. The realtime loop runs for the life of the process.
  controllers::MqttServer::start_realtime();

  // 8. The route table.
  routers::init();

  // 9. The platform the binary was built for, then the database and schema.
  console::out(store::build_os_name());
  store::register_database();  // ends the process with status 2 when unreachable
  store::sync_schema();

  // 10. The HTTP port, the filter, the fixed web settings, the broker link and
  // the server, which loads the page templates before it listens.
  web::ServerSettings settings;
  settings.port = web::port_setting(conf::text("HTTPPort"));
  settings.max_connections = web::limit_setting(conf::text("HTTPMaxConnections"),
                                                settings.max_connections, uint64_t{1} << 20);
  const uint64_t body_mib = web::limit_setting(
      conf::text("HTTPBodyMemoryMiB"), settings.body_memory_budget >> 20, uint64_t{1} << 20);
  settings.body_memory_budget = body_mib << 20;
  // 0 turns the minimum off, which limit_setting would read as "unset".
  const std::string min_rate = conf::text("HTTPMinBodyBytesPerSecond");
  settings.min_body_bytes_per_second =
      min_rate == "0"
          ? 0
          : web::limit_setting(min_rate, settings.min_body_bytes_per_second, uint64_t{1} << 30);
  web::return_freed_body_memory();
  console::log(console::Level::info,
               "http limits: " + std::to_string(settings.max_connections) + " connections, " +
                   std::to_string(body_mib) + " MiB of request bodies in memory, bodies at " +
                   std::to_string(settings.min_body_bytes_per_second) + " B/s at least");
  settings.trusted_proxies =
      web::list_setting(conf::text("HTTPTrustedProxies"), settings.trusted_proxies);
  settings.app_name = "velmora";
  settings.server_name = "velmora";
  conf::set_run_mode("dev");
  settings.run_mode = "dev";
  web::install_cors_filter("*");
  std::thread(controllers::MqttServer::Run_MqttServer).detach();
  // Operations: the drain turns readiness off at once, every answer is
  // counted, and the gauges read the server and the broker link.
  settings.drain_limit = ops::drain_limit_setting(conf::text("ShutdownDrainSeconds"));
  settings.on_drain = [] { operations.readiness().start_draining(); };
  static ops::RequestMetrics request_metrics(metrics::registry());
  settings.observer = [](const web::RequestRecord& r) {
    request_metrics.observe(r.route, r.method, r.status, r.elapsed);
  };
  settings.on_listening = [](web::Server& server) {
    operations.set_open_connections([&server] { return server.open_connections(); });
    operations.readiness().set_serving();
  };
  // A scrape after the drain must not read a server that is gone.
  settings.on_released = [] { operations.set_open_connections({}); };
  operations.set_broker([] {
    const auto s = controllers::MqttServer::broker_stats();
    return std::optional<ops::BrokerCounts>(ops::BrokerCounts{s.up, s.sent, s.dropped});
  });
  const int status = web::run(settings);
  // Detached tasks (the broker link, the realtime loop) must not run into
  // static destructors; console lines are written whole, stdio is flushed here.
  std::fflush(nullptr);
  std::_Exit(status);
}
