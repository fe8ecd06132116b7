#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/redis_connection.hpp"
#include "store/redis_master.hpp"
#include "text/host_port.hpp"

// The settings of a cache and what a connection needs from them.
namespace velmora::store {

struct CacheSettings {
  std::string prefix;   // key prefix; the Redis key is prefix + ":" + key
  std::string address;  // the address setting as written (may hold redis:// and password@)
  std::string db_num;   // the database-number setting as written
  std::string password;
  std::chrono::milliseconds connect_timeout{0};  // 0: the built-in 3 s
  std::chrono::milliseconds command_timeout{0};  // 0: the built-in 5 s
  // A cache that cannot connect at opening keeps trying on use, at most once
  // a second, instead of staying unavailable until the process restarts.
  bool reconnect_unavailable = false;
  // Behind Sentinels: the master they name, shared by every cache; the
  // address setting then gives only a password.
  std::shared_ptr<redis::Master> master{};
};

/// Settings for the cache with `prefix` from the configuration (Redis_address,
/// Redis_dbNum, Redis_password, Redis_connectTimeout, Redis_commandTimeout,
/// Redis_ReconnectUnavailable, and the process's master when Redis_sentinels
/// is set).
CacheSettings cache_settings(std::string prefix);

/// cache_settings() without the process's master (a probe of its own).
CacheSettings cache_server_settings(std::string prefix);

/// The Sentinel settings (Redis_sentinels, Redis_masterName,
/// Redis_sentinelPassword, Redis_connectTimeout); nothing when
/// Redis_sentinels is empty. A list with an entry that does not parse gives
/// no Sentinels, and says why in `bad`.
std::optional<redis::SentinelSettings> sentinel_settings(std::string* bad = nullptr);

/// The master the Sentinels of Redis_sentinels name, made (with its start
/// line) on the first call; null when Redis_sentinels is empty.
std::shared_ptr<redis::Master> sentinel_master();

/// The items of Redis_sentinels read as addresses, or none when one does not
/// parse: that one in `bad`, why in `error`.
std::vector<text::HostPort> sentinel_list(std::span<const std::string> items,
                                          std::error_code& error, std::string* bad = nullptr);

}  // namespace velmora::store

namespace velmora::store::redis {

/// The target of `settings`: "redis://" removed once, a password before the
/// first "@" replaces the password setting, an unreadable port gives 0 (the
/// connection then fails).
Target target_of(const CacheSettings& settings);

/// The database-number setting as a decimal integer; 0 when empty or not a
/// number.
int64_t db_number(std::string_view setting);

/// The address setting with any password in it replaced by "***".
std::string masked_address(std::string_view address);

/// The console line printed when a cache is opened.
std::string settings_line(const CacheSettings& settings);

}  // namespace velmora::store::redis
