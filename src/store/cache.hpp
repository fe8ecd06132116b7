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
  /// GET prefix:key and, when found, a new `lifetime`, in one round trip
  /// (GETEX; GET and EXPIRE together where the server lacks it). `value`
  /// holds the bytes, or nothing for a missing key. Returns the connection
  /// failure or error reply.
  [[nodiscard]] virtual std::error_code get_renew(std::string_view key,
                                                  std::chrono::seconds lifetime,
                                                  std::optional<std::string>& value) = 0;
  /// MGET of every prefix:key, one value or nothing per key in `values`, in
  /// the order of `keys` (a key holding another type reads as nothing). A
  /// reply that is not one bulk or nil per key is an error, never a partial
  /// answer: on any failure `values` is empty.
  [[nodiscard]] virtual std::error_code get_many(
      std::span<const std::string> keys, std::vector<std::optional<std::string>>& values) = 0;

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

/// DECR prefix:key when it holds a count above 0, keeping its expiry, as one
/// atomic step; a missing key is no failure and is not created. Fails when
/// the cache is unavailable or the command fails.
[[nodiscard]] std::error_code uncount(Cache& cache, std::string_view key);

}  // namespace velmora::store
