#pragma once

#include <chrono>
#include <system_error>

#include "store/cache.hpp"
#include "store/db.hpp"

// One-shot reachability checks of the database and the Redis server, on
// connections of their own so that a full pool cannot make a healthy server
// look down. Every failure has the condition error::Kind::outage.
namespace velmora::store {

enum class PingErrc {
  bad_address = 1,  // the address setting names no server
  unreachable,      // connecting failed or timed out
  no_answer,        // connected, then the ping failed or timed out
  refused,          // the server answered with an error (authentication)
};

const std::error_category& ping_category();
std::error_code make_error_code(PingErrc e);

inline constexpr std::chrono::milliseconds kPingLimit{1000};

/// Connects to the database of `settings` and pings it, each step within
/// `limit` (rounded up to whole seconds, the client library's unit).
[[nodiscard]] std::error_code ping_database(const PoolSettings& settings,
                                            std::chrono::milliseconds limit = kPingLimit);

/// Connects to the Redis server of `settings`, authenticates when a password
/// is set and sends PING, each step within `limit`; only PONG counts.
[[nodiscard]] std::error_code ping_redis(const CacheSettings& settings,
                                         std::chrono::milliseconds limit = kPingLimit);

/// The two pings against the configured servers.
[[nodiscard]] std::error_code ping_database();
[[nodiscard]] std::error_code ping_redis();

}  // namespace velmora::store

template <>
struct std::is_error_code_enum<velmora::store::PingErrc> : std::true_type {};
