#pragma once

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

// The three-node Galera cluster that tools/cluster/galera.sh starts for the
// `cluster` tests (a ctest fixture), read from the env file it writes.
namespace velmora::testing {

struct GaleraEnv {
  std::string nodes;  // host:port,host:port,host:port
  std::string user;
  std::string password;
  std::array<int, 3> ports{};
  std::array<std::string, 3> pid_files;
};

/// The cluster of this build's fixture; nothing when it is not running.
const std::optional<GaleraEnv>& galera_env();

/// "127.0.0.1:port" of node `i` (0-2).
std::string galera_node(int i);

/// Pool settings for `database` on `host_port` (nodes of the cluster).
store::PoolSettings galera_settings(std::string host_port, std::string database);

/// Runs `sql` on node `i` over TCP as the cluster's account; returns the first
/// value of the first row ("" when there is none), or "error: ..." on failure.
std::string galera_sql(int i, std::string_view sql);

}  // namespace velmora::testing

#define VELMORA_REQUIRE_GALERA()                                                                  \
  do {                                                                                            \
    if (!::velmora::testing::galera_env()) {                                                      \
      GTEST_SKIP() << "no Galera cluster: ctest -L cluster starts one (tools/cluster/galera.sh)"; \
    }                                                                                             \
  } while (false)
