#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/cache_settings.hpp"
#include "store/error.hpp"

namespace velmora::store {

/// One named cache: a key prefix on the shared Redis database with
/// connections of its own. An unavailable cache never touches the network
/// (but for a reconnecting one's attempts): every operation fails with
/// CacheConnectionErrc::unavailable. Redis failures, error replies among
/// them, count in velmora_store_errors_total{store="redis"}.
class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// Prints the settings line and tests one connection. When that fails,
  /// prints "failed to init redis <error>" and returns a cache that is
  /// unavailable for good, or, with `settings.reconnect_unavailable`, one
  /// that lets a use through to connect at most once a second by `clock`
  /// (the others fail at once) and prints "connected to redis <settings
  /// line>" when one does. Never returns null.
  static std::shared_ptr<Cache> open(const CacheSettings& settings,
                                     Clock clock = std::chrono::steady_clock::now);

  virtual ~Cache() = default;
  /// False while the cache has not connected since start.
  virtual bool available() const = 0;

  /// PING on the cache's own connection. CacheConnectionErrc::unavailable
  /// while it has not connected since start (a reconnecting cache may try
  /// here); otherwise the connection failure or the reply that is no PONG.
  [[nodiscard]] virtual std::error_code ping() = 0;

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

  /// get() with every failure read as nothing; kept for the sign-in
  /// throttle's counts only, which a missing count already covers.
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
