#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

struct redisContext;

namespace velmora::store::redis {
class Master;
struct Reply;
}  // namespace velmora::store::redis

// Making a connection to one Redis database, and the client library's
// connection state read as this layer's codes.
namespace velmora::store::redis {

/// Where and how to connect: the address setting already taken apart.
struct Target {
  std::string host;
  int port = 0;
  std::string password;  // AUTH is sent only when not empty
  int64_t db = 0;        // SELECT is sent unless select_db is false (a Sentinel)
  bool select_db = true;
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds command_timeout{5000};
  // When set, the Sentinels name the host and port (redis_master.hpp).
  std::shared_ptr<Master> master{};
};

struct ContextFree {
  void operator()(redisContext* c) const;
};
/// One open connection; closed when it goes.
using Connection = std::unique_ptr<redisContext, ContextFree>;

/// A new connection to `target` with keep-alive probes every 5 minutes, the
/// command time limit set, AUTH (when there is a password) and SELECT done.
/// Null with the failure in `error` when any step fails, and the library's or
/// server's own text in `detail` when given.
Connection connect(const Target& target, std::error_code& error, std::string* detail = nullptr);

/// Sends one command and reads its reply into `reply`; returns the
/// connection failure (an error reply is a reply).
[[nodiscard]] std::error_code call(redisContext& c, std::initializer_list<std::string_view> args,
                                   Reply& reply);

/// Whether an idle connection is still usable: false when the server closed
/// it or sent bytes nobody asked for.
bool still_open(const redisContext& c);

/// The failure the client library recorded on `c`; `saved_errno` is errno
/// right after the failing call. While `connecting`, a closed connection is a
/// connect failure rather than a lost one.
std::error_code context_failure(const redisContext& c, bool connecting, int saved_errno);

}  // namespace velmora::store::redis
