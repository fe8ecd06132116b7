#include "store/cache.hpp"

#include <atomic>
#include <utility>

#include "console/console.hpp"
#include "metrics/metrics.hpp"
#include "store/redis_link.hpp"
#include "store/redis_master.hpp"

namespace velmora::store {
namespace {

class UnavailableCache final : public Cache {
 public:
  bool available() const override { return false; }
  std::error_code ping() override { return CacheConnectionErrc::unavailable; }
  std::error_code exists(std::string_view, bool& found) override {
    found = false;
    return CacheConnectionErrc::unavailable;
  }
  std::error_code get(std::string_view, std::optional<std::string>& value) override {
    value.reset();
    return CacheConnectionErrc::unavailable;
  }
  std::error_code put(std::string_view, std::string_view, std::chrono::seconds) override {
    return CacheConnectionErrc::unavailable;
  }
  std::error_code get_renew(std::string_view, std::chrono::seconds,
                            std::optional<std::string>& value) override {
    value.reset();
    return CacheConnectionErrc::unavailable;
  }
  std::error_code get_many(std::span<const std::string>,
                           std::vector<std::optional<std::string>>& values) override {
    values.clear();
    return CacheConnectionErrc::unavailable;
  }
};

// Counted as the database path counts a refused statement.
std::error_code counted(std::error_code error) {
  metrics::count_store_error("redis");
  return error;
}

// An error reply, or a reply of a type the command never answers.
std::error_code refused(const redis::Reply& reply) {
  return counted(reply.kind == redis::Reply::Kind::error
                     ? redis::reply_error(reply.text)
                     : std::error_code(CacheReplyErrc::unexpected_reply));
}

// A bulk reply's bytes or nothing for nil; any other reply is an error.
std::error_code read_value(redis::Reply& reply, std::optional<std::string>& value) {
  switch (reply.kind) {
    case redis::Reply::Kind::nil:
      value.reset();
      return {};
    case redis::Reply::Kind::text:
      value = std::move(reply.text);
      return {};
    default:
      return refused(reply);
  }
}

bool unknown_command(const redis::Reply& reply) {
  return reply.kind == redis::Reply::Kind::error && reply.text.starts_with("ERR unknown command");
}

// A cache on its own link. One opened without a connection (reconnecting
// after a failed start) lets a use through at most once a second to connect;
// once one has, it is like any other.
class PooledCache final : public Cache {
 public:
  PooledCache(const CacheSettings& settings, redis::Connection first, uint64_t generation,
              Clock clock)
      : prefix_(settings.prefix),
        line_(redis::settings_line(settings)),
        connected_(first != nullptr),
        link_(redis::target_of(settings), std::move(first), generation),
        clock_(std::move(clock)),
        next_attempt_(ticks(clock_() + kAttemptInterval)) {}

  bool available() const override { return connected_.load(std::memory_order_acquire); }

  std::error_code ping() override {
    redis::Reply reply;
    if (std::error_code error = one({"PING"}, reply)) return error;
    if (reply.kind == redis::Reply::Kind::status && reply.text == "PONG") return {};
    return refused(reply);
  }
  // For the commands beyond the interface, at the end of this file.
  std::error_code command(std::initializer_list<std::string_view> args, redis::Reply& reply) {
    return one(args, reply);
  }
  std::string key_of(std::string_view key) const { return redis_key(key); }

  std::error_code exists(std::string_view key, bool& found) override {
    found = false;
    redis::Reply reply;
    const std::string k = redis_key(key);
    if (std::error_code error = one({"EXISTS", k}, reply)) return error;
    if (reply.kind != redis::Reply::Kind::integer) return refused(reply);
    found = reply.integer != 0;
    return {};
  }

  std::error_code get(std::string_view key, std::optional<std::string>& value) override {
    value.reset();
    redis::Reply reply;
    const std::string k = redis_key(key);
    if (std::error_code error = one({"GET", k}, reply)) return error;
    return read_value(reply, value);
  }

  std::error_code put(std::string_view key, std::string_view value,
                      std::chrono::seconds lifetime) override {
    redis::Reply reply;
    const std::string k = redis_key(key);
    const std::string seconds = std::to_string(lifetime.count());
    if (std::error_code error = one({"SETEX", k, seconds, value}, reply)) return error;
    if (reply.kind == redis::Reply::Kind::error) return refused(reply);
    return {};
  }

  std::error_code get_renew(std::string_view key, std::chrono::seconds lifetime,
                            std::optional<std::string>& value) override {
    value.reset();
    const std::string k = redis_key(key);
    const std::string seconds = std::to_string(lifetime.count());
    if (!no_getex_.load(std::memory_order_relaxed)) {
      redis::Reply reply;
      if (std::error_code error = one({"GETEX", k, "EX", seconds}, reply)) return error;
      if (!unknown_command(reply)) return read_value(reply, value);
      // A server older than GETEX: remembered, so it is asked once only.
      no_getex_.store(true, std::memory_order_relaxed);
    }
    const redis::Command pair[] = {{"GET", k}, {"EXPIRE", k, seconds}};
    std::vector<redis::Reply> replies;
    if (std::error_code error = run(pair, replies)) return error;
    if (replies.size() != 2) return counted(CacheReplyErrc::unexpected_reply);
    if (replies[1].kind == redis::Reply::Kind::error) return refused(replies[1]);
    return read_value(replies[0], value);
  }

  std::error_code get_many(std::span<const std::string> keys,
                           std::vector<std::optional<std::string>>& values) override {
    values.clear();
    if (keys.empty()) return {};
    std::vector<std::string> full;
    full.reserve(keys.size());
    redis::Command command;
    command.reserve(keys.size() + 1);
    command.push_back("MGET");
    for (const std::string& key : keys) command.push_back(full.emplace_back(redis_key(key)));
    std::vector<redis::Reply> replies;
    if (std::error_code error = run({&command, 1}, replies)) return error;
    redis::Reply& reply = replies.front();
    // Values are matched to keys by position: anything but one per key would
    // hand a sensor another sensor's entry.
    if (reply.kind != redis::Reply::Kind::array || reply.elements.size() != keys.size()) {
      return refused(reply);
    }
    values.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      redis::Reply& element = reply.elements[i];
      if (element.kind != redis::Reply::Kind::nil && element.kind != redis::Reply::Kind::text) {
        values.clear();
        return counted(CacheReplyErrc::unexpected_reply);
      }
      if (element.kind == redis::Reply::Kind::text) values[i] = std::move(element.text);
    }
    return {};
  }

 private:
  static constexpr std::chrono::seconds kAttemptInterval{1};

  static int64_t ticks(std::chrono::steady_clock::time_point t) {
    return t.time_since_epoch().count();
  }

  // Every command of the cache goes out here.
  std::error_code run(std::span<const redis::Command> commands,
                      std::vector<redis::Reply>& replies) {
    if (connected_.load(std::memory_order_acquire)) return link_.run(commands, replies);
    replies.clear();
    if (!attempt_due()) return CacheConnectionErrc::unavailable;
    // The attempt is this use itself, bounded by the connect time limit.
    if (link_.run(commands, replies)) return CacheConnectionErrc::unavailable;
    if (!connected_.exchange(true, std::memory_order_acq_rel)) {
      console::out("connected to redis " + line_);
    }
    return {};
  }

  // True for one caller a second: it tries, the rest fail without waiting.
  bool attempt_due() {
    const auto now = clock_();
    int64_t due = next_attempt_.load(std::memory_order_relaxed);
    if (ticks(now) < due) return false;
    return next_attempt_.compare_exchange_strong(due, ticks(now + kAttemptInterval),
                                                 std::memory_order_relaxed);
  }

  std::error_code one(std::initializer_list<std::string_view> args, redis::Reply& reply) {
    const redis::Command command(args);
    std::vector<redis::Reply> replies;
    if (std::error_code error = run({&command, 1}, replies)) return error;
    reply = std::move(replies.front());
    return {};
  }

  std::string redis_key(std::string_view key) const {
    std::string k;
    k.reserve(prefix_.size() + 1 + key.size());
    k += prefix_;
    k += ':';
    k += key;
    return k;
  }

  const std::string prefix_;
  const std::string line_;  // the settings line, for the one printed on reconnecting
  // Before link_: set from whether the opening's connection came.
  std::atomic<bool> connected_;
  redis::Link link_;
  const Clock clock_;
  std::atomic<int64_t> next_attempt_;  // clock_ ticks before which no use may try
  std::atomic<bool> no_getex_{false};
};

}  // namespace

std::shared_ptr<Cache> Cache::open(const CacheSettings& settings, Clock clock) {
  console::out(redis::settings_line(settings));
  std::error_code error;
  std::string detail;
  uint64_t generation = 0;
  redis::Connection c =
      redis::open_connection(redis::target_of(settings), generation, error, &detail);
  if (!c) {
    metrics::count_store_error("redis");
    console::out("failed to init redis " + (detail.empty() ? error.message() : detail));
    if (!settings.reconnect_unavailable) return std::make_shared<UnavailableCache>();
  }
  // The tested connection becomes the link's first.
  return std::make_shared<PooledCache>(settings, std::move(c), generation, std::move(clock));
}

std::error_code del(Cache& cache, std::string_view key) {
  auto* pooled = dynamic_cast<PooledCache*>(&cache);
  if (pooled == nullptr) return CacheConnectionErrc::unavailable;
  redis::Reply reply;
  if (std::error_code error = pooled->command({"DEL", pooled->key_of(key)}, reply)) return error;
  if (reply.kind == redis::Reply::Kind::error) return refused(reply);
  return {};
}

std::error_code count_with_expiry(Cache& cache, std::string_view key, std::chrono::seconds lifetime,
                                  int64_t& count) {
  count = 0;
  auto* pooled = dynamic_cast<PooledCache*>(&cache);
  if (pooled == nullptr) return CacheConnectionErrc::unavailable;
  // One script, so that no count can outlive its period without an expiry.
  static constexpr std::string_view kScript =
      "local n = redis.call('INCR', KEYS[1]) "
      "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end return n";
  redis::Reply reply;
  if (std::error_code error = pooled->command(
          {"EVAL", kScript, "1", pooled->key_of(key), std::to_string(lifetime.count())}, reply))
    return error;
  if (reply.kind == redis::Reply::Kind::error) {
    // A server without scripting: the two commands one after the other.
    const std::string k = pooled->key_of(key);
    if (std::error_code error = pooled->command({"INCR", k}, reply)) return error;
    if (reply.kind != redis::Reply::Kind::integer) return refused(reply);
    count = reply.integer;
    if (count == 1) {
      redis::Reply expire;
      if (std::error_code error =
              pooled->command({"EXPIRE", k, std::to_string(lifetime.count())}, expire))
        return error;
    }
    return {};
  }
  if (reply.kind != redis::Reply::Kind::integer) return refused(reply);
  count = reply.integer;
  return {};
}

std::error_code uncount(Cache& cache, std::string_view key) {
  auto* pooled = dynamic_cast<PooledCache*>(&cache);
  if (pooled == nullptr) return CacheConnectionErrc::unavailable;
  // A bare DECR would turn an expired count into -1 without an expiry.
  static constexpr std::string_view kScript =
      "local n = tonumber(redis.call('GET', KEYS[1])) "
      "if n and n > 0 then return redis.call('DECR', KEYS[1]) end return 0";
  const std::string k = pooled->key_of(key);
  redis::Reply reply;
  if (std::error_code error = pooled->command({"EVAL", kScript, "1", k}, reply)) return error;
  if (reply.kind == redis::Reply::Kind::error) {
    // A server without scripting: DECR, and a count it took below 1 goes.
    if (std::error_code error = pooled->command({"DECR", k}, reply)) return error;
    if (reply.kind != redis::Reply::Kind::integer) return CacheReplyErrc::unexpected_reply;
    if (reply.integer > 0) return {};
    redis::Reply gone;
    return pooled->command({"DEL", k}, gone);
  }
  if (reply.kind != redis::Reply::Kind::integer) return CacheReplyErrc::unexpected_reply;
  return {};
}

}  // namespace velmora::store
