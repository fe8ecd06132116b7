#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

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
/// every operation fails with CacheConnectionErrc::unavailable.
class Cache {
 public:
  /// Prints the settings line, opens the pool and tests one connection;
  /// prints "failed to init redis <error>" and returns an unavailable handle
  /// when that fails. Never returns null.
  static std::shared_ptr<Cache> open(const CacheSettings& settings);

  virtual ~Cache() = default;
  virtual bool available() const = 0;

  /// EXISTS prefix:key: `found` is true only for a non-zero integer reply.
  /// Returns the connection failure or error reply.
  [[nodiscard]] virtual std::error_code exists(std::string_view key, bool& found) = 0;
  /// GET prefix:key: `value` holds the bytes, or nothing for a missing key.
  /// Returns the connection failure or error reply.
  [[nodiscard]] virtual std::error_code get(std::string_view key,
                                            std::optional<std::string>& value) = 0;
  /// SETEX prefix:key seconds value.
  [[nodiscard]] virtual std::error_code put(std::string_view key, std::string_view value,
                                            std::chrono::seconds lifetime) = 0;

  /// exists() with every failure read as false.
  bool exists(std::string_view key);
  /// get() with every failure read as nothing.
  std::optional<std::string> get(std::string_view key);
};

/// DEL prefix:key. Fails when the cache is unavailable or the command fails;
/// a key that does not exist is no failure.
[[nodiscard]] std::error_code del(Cache& cache, std::string_view key);

/// INCR prefix:key, giving the key `lifetime` when this made it 1, as one
/// atomic step; the new count in `count`. Fails (count 0) when the cache is
/// unavailable or the command fails.
[[nodiscard]] std::error_code count_with_expiry(Cache& cache, std::string_view key,
                                                std::chrono::seconds lifetime, int64_t& count);

}  // namespace velmora::store
