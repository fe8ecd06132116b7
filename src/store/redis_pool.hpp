#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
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
  std::string text;             // bulk, status and error replies
  std::vector<Reply> elements;  // array replies
};

/// One command: its name and arguments as bytes.
using Command = std::vector<std::string_view>;

/// Appends `args` to `out` as a RESP array of bulk strings.
void append_command(std::string& out, std::span<const std::string_view> args);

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

  const Target& target() const { return target_; }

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

/// A few long-lived connections of one cache that concurrent callers share:
/// commands that arrive while a connection is busy queue up and go out
/// together in one write, their replies read back in order. A connection is
/// made through `pool` (AUTH, SELECT), replaced when it broke, the server
/// closed it or it sat unused longer than Pool::kIdleLimit.
class Link {
 public:
  static constexpr size_t kConnections = 2;

  explicit Link(std::unique_ptr<Pool> pool);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// Sends `commands` back to back and reads one reply for each into
  /// `replies`. Returns the connection failure; then no reply is kept, even
  /// of the commands answered before it. An error reply is a reply.
  [[nodiscard]] std::error_code run(std::span<const Command> commands, std::vector<Reply>& replies);

  /// Connections made since the link was created (tests, benchmarks).
  size_t connects() const;

 private:
  struct Job;
  struct Lane;
  void lead(Lane& lane, Job& own);
  void serve(Lane& lane, std::vector<Job*>& batch);

  const std::unique_ptr<Pool> pool_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<size_t> connects_{0};
};

}  // namespace velmora::store::redis
