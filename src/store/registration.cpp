/*
 * Brings up the relational store in two steps that must run in order. register_database() checks
 * the endpoints, opens the pool and keeps the server's default engine in `engine`; sync_schema()
 * then creates new tables with that engine. Unusable settings or a failed open end the process,
 * while a failed synchronisation does not.
 */
#include "store/registration.hpp"

#include <chrono>
#include <cstdlib>
#include <vector>

#include "conf/config.hpp"
#include "conf/settings.hpp"
#include "console/console.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"

namespace velmora::store {
namespace {

// Written by register_database() and read by sync_schema() without a lock, so the two must not
// overlap.
std::string engine = "INNODB";

[[noreturn]] void stop_start_up(std::string_view message) {
  console::out("[ORM]" + console::local_datetime_slashes() + " " + std::string(message));
  // Other start-up threads already run: leave without static destructors.
  std::_Exit(2);
}

}  // namespace

std::string build_os_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Only the first row that has a name counts. A failed query also falls back, so start-up does not
// stop over the engine.
std::string default_engine() {
  std::string name;
  std::error_code error =
      query("SELECT ENGINE, TRANSACTIONS FROM information_schema.engines WHERE SUPPORT = 'DEFAULT'",
            {}, {Column::text, Column::text}, [&](const Row& row) {
              if (name.empty()) name = row.text(0);
            });
  if (error || name.empty()) return "INNODB";
  return name;
}

// Both timeouts are configured in whole seconds.
PoolSettings database_settings() {
  PoolSettings settings;
  settings.host_port = conf::MysqlServer_UrlPort;
  settings.database = conf::MysqlServer_Database;
  settings.user = conf::MysqlServer_Username;
  settings.password = conf::MysqlServer_Password;
  settings.max_idle = conf::MysqlServer_MaxIdleConnections;
  settings.max_open = conf::MysqlServer_MaxOpenConnections;
  settings.connect_timeout = std::chrono::seconds(conf::number("MysqlServer_connectTimeout"));
  settings.io_timeout = std::chrono::seconds(conf::number("MysqlServer_ioTimeout"));
  return settings;
}

void register_database() {
  const PoolSettings settings = database_settings();
  std::vector<Endpoint> endpoints;
  std::string detail;
  // Parsed here so that a malformed setting gets its own message before any connection is tried;
  // the list itself serves only the node count below.
  if (std::error_code error = parse_endpoints(settings.host_port, endpoints, &detail)) {
    stop_start_up("register db `default`, " + detail);
  }
  if (std::error_code error = open_pool(settings, &detail)) {
    stop_start_up("register db Ping `default`, " + (detail.empty() ? error.message() : detail));
  }
  if (endpoints.size() > 1) {
    console::out("[ORM]" + console::local_datetime_slashes() + " db `default` on nodes " +
                 settings.host_port + ", using `" + pool_stats().node + "`");
  }
  // The query needs the pool, so it comes after open_pool() has succeeded.
  engine = default_engine();
}

void sync_schema() {
  // Calls the three-argument overload and drops its result; its last printed line shows where it
  // stopped.
  sync_schema(registered_records(), engine, [](std::string_view line) { console::out(line); });
}

}  // namespace velmora::store
