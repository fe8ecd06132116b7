#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/cache.hpp"
#include "store/error.hpp"

struct redisContext;

// The connection pool under each cache, and the pure parts of reading the
// cache settings.
namespace velmora::store::redis {

/// Where and how a pool connects: the address setting already taken apart.
struct Target {
  std::string host;
  int port = 0;
  std::string password;  // AUTH is sent only when not empty
  int64_t db = 0;        // SELECT is always sent
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds command_timeout{5000};
};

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

/// The code of an error reply, by its first word ("NOAUTH ...").
std::error_code reply_error(std::string_view text);

/// One reply as the caches use it.
struct Reply {
  enum class Kind { nil, integer, text, status, error, array, other };
  Kind kind = Kind::nil;
  int64_t integer = 0;
  std::string text;  // bulk, status and error replies
};

/// A pool of connections to one Redis database: at most kMaxIdle idle, none
/// idle longer than kIdleLimit, the most recently returned handed out first,
/// no open limit. Thread-safe; the lock is never held during network I/O.
class Pool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr size_t kMaxIdle = 3;
  static constexpr std::chrono::seconds kIdleLimit{180};

  explicit Pool(Target target, Clock clock = std::chrono::steady_clock::now);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// A still-open idle connection (ones the server closed are dropped) or a
  /// newly connected one (AUTH, SELECT done); null with the failure in
  /// `error` when connecting fails, and the library's or server's own text
  /// in `detail` when given.
  redisContext* take(std::error_code& error, std::string* detail = nullptr);
  /// Keeps `c` as the most recent idle connection, or closes it when it
  /// `broke` or the idle list is full.
  void give_back(redisContext* c, bool broke);

  /// Sends one command on a pooled connection. Returns the connection failure
  /// (the connection is then closed); an error reply is a reply, not a failure.
  [[nodiscard]] std::error_code command(std::initializer_list<std::string_view> args, Reply& reply);

  size_t idle_count() const;

 private:
  redisContext* connect(std::error_code& error, std::string* detail) const;

  struct Idle {
    redisContext* c;
    std::chrono::steady_clock::time_point since;
  };

  const Target target_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // oldest first
};

}  // namespace velmora::store::redis
