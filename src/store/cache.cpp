#include "store/cache.hpp"

#include <utility>

#include "console/console.hpp"
#include "store/redis_pool.hpp"

namespace velmora::store {
namespace {

class UnavailableCache final : public Cache {
 public:
  bool available() const override { return false; }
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
};

class PooledCache final : public Cache {
 public:
  PooledCache(std::string prefix, std::unique_ptr<redis::Pool> pool)
      : prefix_(std::move(prefix)), pool_(std::move(pool)) {}

  bool available() const override { return true; }
  // For the commands beyond the interface, at the end of this file.
  redis::Pool& pool() { return *pool_; }
  std::string key_of(std::string_view key) const { return redis_key(key); }

  std::error_code exists(std::string_view key, bool& found) override {
    found = false;
    redis::Reply reply;
    if (std::error_code error = pool_->command({"EXISTS", redis_key(key)}, reply)) return error;
    if (reply.kind == redis::Reply::Kind::error) return redis::reply_error(reply.text);
    if (reply.kind != redis::Reply::Kind::integer) return CacheReplyErrc::unexpected_reply;
    found = reply.integer != 0;
    return {};
  }

  std::error_code get(std::string_view key, std::optional<std::string>& value) override {
    value.reset();
    redis::Reply reply;
    if (std::error_code error = pool_->command({"GET", redis_key(key)}, reply)) return error;
    switch (reply.kind) {
      case redis::Reply::Kind::nil:
        return {};
      case redis::Reply::Kind::text:
        value = std::move(reply.text);
        return {};
      case redis::Reply::Kind::error:
        return redis::reply_error(reply.text);
      default:
        return CacheReplyErrc::unexpected_reply;
    }
  }

  std::error_code put(std::string_view key, std::string_view value,
                      std::chrono::seconds lifetime) override {
    redis::Reply reply;
    if (std::error_code error = pool_->command(
            {"SETEX", redis_key(key), std::to_string(lifetime.count()), value}, reply)) {
      return error;
    }
    if (reply.kind == redis::Reply::Kind::error) return redis::reply_error(reply.text);
    return {};
  }

 private:
  std::string redis_key(std::string_view key) const {
    std::string k;
    k.reserve(prefix_.size() + 1 + key.size());
    k += prefix_;
    k += ':';
    k += key;
    return k;
  }

  const std::string prefix_;
  const std::unique_ptr<redis::Pool> pool_;
};

}  // namespace

bool Cache::exists(std::string_view key) {
  bool found = false;
  // Readers that only need yes or no treat a failure as no.
  return !exists(key, found) && found;
}

std::optional<std::string> Cache::get(std::string_view key) {
  std::optional<std::string> value;
  if (get(key, value)) return std::nullopt;
  return value;
}

std::shared_ptr<Cache> Cache::open(const CacheSettings& settings) {
  console::out(redis::settings_line(settings));
  auto pool = std::make_unique<redis::Pool>(redis::target_of(settings));
  std::error_code error;
  std::string detail;
  redisContext* c = pool->take(error, &detail);
  if (c == nullptr) {
    console::out("failed to init redis " + (detail.empty() ? error.message() : detail));
    return std::make_shared<UnavailableCache>();
  }
  pool->give_back(c, false);
  return std::make_shared<PooledCache>(settings.prefix, std::move(pool));
}

std::error_code del(Cache& cache, std::string_view key) {
  auto* pooled = dynamic_cast<PooledCache*>(&cache);
  if (pooled == nullptr) return CacheConnectionErrc::unavailable;
  redis::Reply reply;
  if (std::error_code error = pooled->pool().command({"DEL", pooled->key_of(key)}, reply))
    return error;
  if (reply.kind == redis::Reply::Kind::error) return redis::reply_error(reply.text);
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
  if (std::error_code error = pooled->pool().command(
          {"EVAL", kScript, "1", pooled->key_of(key), std::to_string(lifetime.count())}, reply))
    return error;
  if (reply.kind == redis::Reply::Kind::error) {
    // A server without scripting: the two commands one after the other.
    const std::string k = pooled->key_of(key);
    if (std::error_code error = pooled->pool().command({"INCR", k}, reply)) return error;
    if (reply.kind != redis::Reply::Kind::integer) return CacheReplyErrc::unexpected_reply;
    count = reply.integer;
    if (count == 1) {
      redis::Reply expire;
      if (std::error_code error =
              pooled->pool().command({"EXPIRE", k, std::to_string(lifetime.count())}, expire))
        return error;
    }
    return {};
  }
  if (reply.kind != redis::Reply::Kind::integer) return CacheReplyErrc::unexpected_reply;
  count = reply.integer;
  return {};
}

}  // namespace velmora::store
