#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"

namespace velmora::store {

struct CacheSettings {
  std::string prefix;   // key prefix; the Redis key is prefix + ":" + key
  std::string address;  // the address setting as written (may hold redis:// and password@)
  std::string db_num;   // the database-number setting as written
  std::string password;
  std::chrono::milliseconds connect_timeout{0};  // 0: the built-in 3 s
  std::chrono::milliseconds command_timeout{0};  // 0: the built-in 5 s
};

/// Settings for the cache with `prefix` from the configuration (Redis_address,
/// Redis_dbNum, Redis_password, Redis_connectTimeout, Redis_commandTimeout).
CacheSettings cache_settings(std::string prefix);

/// One named cache: a key prefix on the shared Redis database with a
/// connection pool of its own. An unavailable cache never touches the network:
/// exists() is false, get() nothing, put() a failure.
class Cache {
 public:
  /// Prints the settings line, opens the pool and tests one connection;
  /// prints "failed to init redis <error>" and returns an unavailable handle
  /// when that fails. Never returns null.
  static std::shared_ptr<Cache> open(const CacheSettings& settings);

  virtual ~Cache() = default;
  virtual bool available() const = 0;

  /// EXISTS prefix:key; true only for a non-zero integer reply.
  virtual bool exists(std::string_view key) = 0;
  /// GET prefix:key; nothing for a missing key or any failure.
  virtual std::optional<std::string> get(std::string_view key) = 0;
  /// SETEX prefix:key seconds value.
  [[nodiscard]] virtual Error put(std::string_view key, std::string_view value,
                                  std::chrono::seconds lifetime) = 0;
};

/// DEL prefix:key. Fails when the cache is unavailable or the command fails;
/// a key that does not exist is no failure.
[[nodiscard]] Error del(Cache& cache, std::string_view key);

/// INCR prefix:key, giving the key `lifetime` when this made it 1, as one
/// atomic step; the new count in `count`. Fails (count 0) when the cache is
/// unavailable or the command fails.
[[nodiscard]] Error count_with_expiry(Cache& cache, std::string_view key,
                                      std::chrono::seconds lifetime, int64_t& count);

}  // namespace velmora::store
