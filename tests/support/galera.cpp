/*
 * Reads the cluster's env file once and talks to its nodes through short-lived client connections.
 * galera_env() keeps the parsed file for the whole process, and the other functions dereference it
 * unchecked, so a test runs VELMORA_REQUIRE_GALERA() before calling them. Each galera_sql() call
 * connects, runs one statement and closes again.
 */
#include "support/galera.hpp"

#include <mysql.h>

#include <fstream>
#include <map>

namespace velmora::testing {

const std::optional<GaleraEnv>& galera_env() {
  static const std::optional<GaleraEnv> env = []() -> std::optional<GaleraEnv> {
    std::ifstream in(std::string(VELMORA_TEST_BINARY_DIR) + "/galera/env");
    std::map<std::string, std::string> kv;
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // operator[] yields an empty string for an absent key, so a missing file and a file without
    // nodes both end here.
    if (kv["VELMORA_GALERA_NODES"].empty()) return std::nullopt;
    GaleraEnv e;
    e.nodes = kv["VELMORA_GALERA_NODES"];
    e.user = kv["VELMORA_GALERA_USER"];
    e.password = kv["VELMORA_GALERA_PASSWORD"];
    for (int i = 0; i < 3; ++i) {
      // Node 0 reads VELMORA_GALERA_NODE1_PORT: indices start at 0, the names in the file at 1. An
      // absent port becomes 0.
      const std::string n = "VELMORA_GALERA_NODE" + std::to_string(i + 1);
      e.ports[i] = std::atoi(kv[n + "_PORT"].c_str());
      e.pid_files[i] = kv[n + "_PIDFILE"];
    }
    return e;
  }();
  return env;
}

std::string galera_node(int i) { return "127.0.0.1:" + std::to_string(galera_env()->ports[i]); }

store::PoolSettings galera_settings(std::string host_port, std::string database) {
  store::PoolSettings s;
  s.host_port = std::move(host_port);
  s.database = std::move(database);
  s.user = galera_env()->user;
  s.password = galera_env()->password;
  s.max_idle = 4;
  s.connect_timeout = std::chrono::seconds(2);
  s.io_timeout = std::chrono::seconds(10);
  return s;
}

std::string galera_sql(int i, std::string_view sql) {
  MYSQL* c = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned timeout = 5;
  mysql_options(c, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &timeout);
  std::string value;
  if (mysql_real_connect(c, "127.0.0.1", galera_env()->user.c_str(), galera_env()->password.c_str(),
                         nullptr, static_cast<unsigned>(galera_env()->ports[i]), nullptr,
                         0) == nullptr ||
      mysql_real_query(c, sql.data(), sql.size()) != 0) {
    value = std::string("error: ") + mysql_error(c);
  } else if (MYSQL_RES* r = mysql_store_result(c)) {
    // Only the first column of the first row is kept; a NULL there leaves the text empty, as does
    // an empty result.
    if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && row[0] != nullptr) value = row[0];
    mysql_free_result(r);
  }
  mysql_close(c);
  return value;
}

}  // namespace velmora::testing
