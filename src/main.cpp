// The service: start-up order only; each step is a call into its module.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "broker/mqtt_server.hpp"
#include "cli/commands.hpp"
#include "conf/config.hpp"
#include "conf/settings.hpp"
#include "console/console.hpp"
#include "controllers/MqttServer/mqtt_handle.hpp"
#include "controllers/lib/realtime_registry.hpp"
#include "models/Account/account.hpp"
#include "models/Account/sign_in_throttle.hpp"
#include "models/Audit/audit_init.hpp"
#include "models/Device/device.hpp"
#include "models/Device/device_data.hpp"
#include "models/Device/device_init.hpp"
#include "models/Device/device_sensor.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "models/Product/product.hpp"
#include "ops/notify.hpp"
#include "ops/service.hpp"
#include "routers/router.hpp"
#include "store/cache_settings.hpp"
#include "store/redis_master.hpp"
#include "store/registration.hpp"
#include "text/escape.hpp"
#include "web/body_budget.hpp"
#include "web/cors.hpp"
#include "web/server.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_ASAN 1
#endif
#endif
#ifdef VELMORA_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using namespace velmora;

namespace {

constexpr std::string_view kUsage =
    "usage: velmora [--check-config [--env-file FILE] [--connect] [FILE] | "
    "--create-operator --company N USER | --verify-audit COMPANY | --version | --help]";

// Arguments other than these are refused; without any the service starts.
std::optional<int> run_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string_view command = argv[1];
  if (command == "--help" && argc == 2) {
    console::out(std::string(kUsage));
    console::out(
        "Without arguments: reads conf/app.conf and serves HTTP until SIGTERM or SIGINT.\n"
        "  --check-config [--env-file FILE] [--connect] [FILE]\n"
        "                         checks the settings, prints them with secrets as ***;\n"
        "                         --env-file reads the unit's environment file first,\n"
        "                         --connect also tries the database, Redis and the broker\n"
        "  --create-operator --company N USER\n"
        "                         creates a first operator account (password on stdin or\n"
        "                         asked twice)\n"
        "  --verify-export FILE   says whether the file is one the service exported (its\n"
        "                         digest in the audit trail); exit 1 when not\n"
        "  --verify-audit COMPANY recomputes the company's audit chain, prints its rows\n"
        "                         and the first broken one (exit 1 when broken)\n"
        "  --version              prints the version\n"
        "  --help                 prints this text\n"
        "Exit status: 0 stopped, 1 bad settings or start-up failure, 2 database unreachable,\n"
        "64 bad arguments. See velmora(1).");
    return 0;
  }
  if (command == "--version" && argc == 2) {
    console::out(std::string(ops::build_version()));
    return 0;
  }
  const std::span<char* const> rest(argv + 2, static_cast<size_t>(argc - 2));
  if (command == "--check-config") return cli::check_config_command(rest);
  if (command == "--create-operator") return cli::create_operator_command(rest);
  if (command == "--verify-export") return cli::verify_export_command(rest);
  if (command == "--verify-audit") return cli::verify_audit_command(rest);
  console::err(std::string(kUsage));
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
  // Colour escapes in the log only where a person reads it: a terminal, unless set.
  if (const auto colour = console::parse_colour(conf::value("LogColor"))) {
    console::set_colour(*colour);
  } else {
    console::err("LogColor \"" + text::escape_controls(conf::value("LogColor")) +
                 "\": not auto, on or off; using auto");
  }

  // The operations listener (off unless OpsAddress is set) opens before
  // anything slow, so that a bad address or a taken port stops start-up at once.
  static ops::Service operations;
  if (const std::string address = conf::value("OpsAddress"); !address.empty()) {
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
  // The audit trail and the excursion reviews: the tables the service writes.
  models::Audit::init();
  // Readiness asks these six themselves: one that cannot serve keeps the
  // instance out of the load balancer.
  operations.watch_caches({models::Account::redisCache_Admin, models::Account::redisCache_Tokey,
                           models::Device::redisCache_Device, models::Device::redis_DeviceData,
                           models::Device::redisCache_DeviceSensor,
                           models::Device::redisCache_DeviceSensorParameter,
                           models::Account::redisCache_SignInFail});
  if (auto master = store::sentinel_master()) {
    operations.readiness().show("redis_master", [master] { return master->in_use(); });
  }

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
  settings.address = conf::value("HTTPAddress");
  settings.port = conf::number("HTTPPort");
  settings.max_connections = static_cast<size_t>(conf::number("HTTPMaxConnections"));
  const int64_t body_mib = conf::number("HTTPBodyMemoryMiB");
  settings.body_memory_budget = static_cast<uint64_t>(body_mib) << 20;
  settings.min_body_bytes_per_second =
      static_cast<uint64_t>(conf::number("HTTPMinBodyBytesPerSecond"));
  web::return_freed_body_memory();
  console::log(console::Level::info,
               "http limits: " + std::to_string(settings.max_connections) + " connections, " +
                   std::to_string(body_mib) + " MiB of request bodies in memory, bodies at " +
                   std::to_string(settings.min_body_bytes_per_second) + " B/s at least");
  settings.trusted_proxies = conf::list("HTTPTrustedProxies");
  settings.head_timeout = std::chrono::seconds(conf::number("HTTPHeadTimeoutSeconds"));
  settings.idle_timeout = std::chrono::seconds(conf::number("HTTPIdleTimeoutSeconds"));
  settings.app_name = "velmora";
  settings.server_name = "velmora";
  conf::set_run_mode("dev");
  settings.run_mode = "dev";
  web::install_cors_filter("*");
  std::thread(broker::Run_MqttServer).detach();
  // Operations: the drain turns readiness off at once, every answer is
  // counted, and the gauges read the server and the broker link.
  settings.drain_limit = std::chrono::seconds(conf::number("ShutdownDrainSeconds"));
  settings.on_drain = [] {
    operations.readiness().start_draining();
    if (const std::error_code ec = ops::notify("STOPPING=1"))
      console::err("notify: " + ec.message());
  };
  static ops::RequestMetrics request_metrics(metrics::registry());
  settings.observer = [](const web::RequestRecord& r) {
    request_metrics.observe(r.route, r.method, r.status, r.elapsed);
  };
  settings.on_listening = [](web::Server& server) {
    operations.set_open_connections([&server] { return server.open_connections(); });
    operations.readiness().set_saturated([&server] { return server.saturated(); });
    operations.readiness().set_serving();
    // Type=notify: the unit counts as started once the public port listens.
    if (const std::error_code ec = ops::notify("READY=1")) console::err("notify: " + ec.message());
  };
  // A scrape after the drain must not read a server that is gone.
  settings.on_released = [] {
    operations.set_open_connections({});
    operations.readiness().set_saturated({});
  };
  operations.set_broker([] {
    const auto s = broker::broker_stats();
    return std::optional<ops::BrokerCounts>(
        ops::BrokerCounts{s.up, s.reconnecting, s.sent, s.dropped, s.reconnects});
  });
  const int status = web::run(settings);
  // Detached tasks (the broker link, the realtime loop) must not run into
  // static destructors; console lines are written whole, stdio is flushed here.
  std::fflush(nullptr);
#ifdef VELMORA_ASAN
  // _Exit skips the sanitizer's leak check at exit: run it on a normal stop.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
