#include "store/ping.hpp"

#include <hiredis/hiredis.h>
#include <mysql.h>

#include <memory>
#include <string>

#include "conf/config.hpp"
#include "error/kind.hpp"
#include "store/redis_pool.hpp"

namespace velmora::store {
namespace {

class PingCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ping"; }
  std::string message(int value) const override {
    switch (static_cast<PingErrc>(value)) {
      case PingErrc::bad_address:
        return "no server address";
      case PingErrc::unreachable:
        return "cannot connect";
      case PingErrc::no_answer:
        return "no answer to ping";
      case PingErrc::refused:
        return "refused";
    }
    return "ping failed";
  }
  std::error_condition default_error_condition(int) const noexcept override {
    return error::Kind::outage;
  }
};

timeval to_timeval(std::chrono::milliseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

struct MysqlCloser {
  void operator()(MYSQL* c) const { mysql_close(c); }
};
struct RedisCloser {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

}  // namespace

const std::error_category& ping_category() {
  static const PingCategory category;
  return category;
}

std::error_code make_error_code(PingErrc e) { return {static_cast<int>(e), ping_category()}; }

std::error_code ping_database(const PoolSettings& settings, std::chrono::milliseconds limit) {
  Endpoint endpoint;
  if (parse_endpoint(settings.host_port, endpoint)) return PingErrc::bad_address;
  std::unique_ptr<MYSQL, MysqlCloser> c(mysql_init(nullptr));
  if (!c) return PingErrc::unreachable;
  unsigned seconds = static_cast<unsigned>((limit.count() + 999) / 1000);
  if (seconds == 0) seconds = 1;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(c.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(c.get(), MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  mysql_options(c.get(), MYSQL_OPT_READ_TIMEOUT, &seconds);
  mysql_options(c.get(), MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  const char* database = settings.database.empty() ? nullptr : settings.database.c_str();
  if (mysql_real_connect(c.get(), endpoint.host.c_str(), settings.user.c_str(),
                         settings.password.c_str(), database, endpoint.port, nullptr,
                         0) == nullptr) {
    // An answered login that was refused is the server speaking, not down.
    return mysql_errno(c.get()) >= 2000 ? PingErrc::unreachable : PingErrc::refused;
  }
  if (mysql_ping(c.get()) != 0) return PingErrc::no_answer;
  return {};
}

std::error_code ping_redis(const CacheSettings& settings, std::chrono::milliseconds limit) {
  const redis::Target target = redis::target_of(settings);
  if (target.host.empty() || target.port <= 0) return PingErrc::bad_address;
  std::unique_ptr<redisContext, RedisCloser> c(
      redisConnectWithTimeout(target.host.c_str(), target.port, to_timeval(limit)));
  if (!c || c->err != 0) return PingErrc::unreachable;
  redisSetTimeout(c.get(), to_timeval(limit));
  auto ask = [&](std::initializer_list<std::string_view> args) -> std::error_code {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (std::string_view a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply) return PingErrc::no_answer;
    if (reply->type == REDIS_REPLY_ERROR) return PingErrc::refused;
    if (args.size() == 1 && std::string_view(reply->str ? reply->str : "", reply->len) != "PONG") {
      return PingErrc::no_answer;
    }
    return {};
  };
  if (!target.password.empty()) {
    if (auto ec = ask({"AUTH", target.password})) return ec;
  }
  return ask({"PING"});
}

std::error_code ping_database() {
  PoolSettings settings;
  settings.host_port = conf::MysqlServer_UrlPort;
  settings.database = conf::MysqlServer_Database;
  settings.user = conf::MysqlServer_Username;
  settings.password = conf::MysqlServer_Password;
  return ping_database(settings);
}

std::error_code ping_redis() { return ping_redis(cache_settings("")); }

}  // namespace velmora::store
