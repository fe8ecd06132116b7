#include "store/redis_pool.hpp"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "ops/metrics.hpp"

namespace velmora::store {
namespace redis {
namespace {

constexpr std::string_view kScheme = "redis://";
constexpr int kKeepAliveSeconds = 300;

timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// hiredis 0.14 only sets SO_KEEPALIVE with its own interval; the probes
// every 5 minutes are set here.
void enable_keep_alive(int fd) {
  int on = 1;
  int seconds = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// An idle connection has nothing to read: end of stream, an error or stray
// bytes mean the server has closed it or it is out of step.
bool still_open(const redisContext* c) {
  char byte;
  ssize_t n = ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The one place hiredis's codes become this layer's. hiredis 0.14 reports a
// time-out as an I/O error with errno EAGAIN.
std::error_code context_failure(const redisContext* c, bool connecting, int saved_errno) {
  switch (c->err) {
    case REDIS_ERR_OOM:
      return CacheConnectionErrc::out_of_memory;
    case REDIS_ERR_PROTOCOL:
      return CacheConnectionErrc::protocol;
    case REDIS_ERR_EOF:
      return connecting ? CacheConnectionErrc::connect_failed : CacheConnectionErrc::lost;
    default:
      break;
  }
  if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT ||
      saved_errno == EINPROGRESS) {
    return CacheConnectionErrc::timed_out;
  }
  return connecting ? CacheConnectionErrc::connect_failed : CacheConnectionErrc::lost;
}

void set_detail(std::string* detail, const redisContext* c) {
  if (detail != nullptr) *detail = c->errstr[0] != '\0' ? c->errstr : "redis connection failed";
}

// One command and its reply; a null reply means the connection is unusable.
std::error_code send(redisContext* c, std::initializer_list<std::string_view> args, Reply& out,
                     bool connecting = false, std::string* detail = nullptr) {
  const char* argv[8];
  size_t lengths[8];
  int argc = 0;
  for (std::string_view a : args) {
    if (argc == 8) return CacheConnectionErrc::too_many_arguments;
    argv[argc] = a.data();
    lengths[argc] = a.size();
    ++argc;
  }
  errno = 0;
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, argc, argv, lengths));
  if (reply == nullptr) {
    const int saved_errno = errno;
    set_detail(detail, c);
    return context_failure(c, connecting, saved_errno);
  }
  out = Reply{};
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      out.kind = Reply::Kind::nil;
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::integer;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::text;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::status;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::error;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::array;
      break;
    default:
      out.kind = Reply::Kind::other;
      break;
  }
  freeReplyObject(reply);
  return {};
}

}  // namespace

std::error_code reply_error(std::string_view text) {
  const std::string_view word = text.substr(0, text.find(' '));
  if (word == "NOAUTH") return CacheReplyErrc::noauth;
  if (word == "WRONGPASS" || text.starts_with("ERR invalid password")) {
    return CacheReplyErrc::wrongpass;
  }
  if (word == "WRONGTYPE") return CacheReplyErrc::wrongtype;
  if (word == "LOADING") return CacheReplyErrc::loading;
  if (word == "BUSY") return CacheReplyErrc::busy;
  return CacheReplyErrc::error_reply;
}

int64_t db_number(std::string_view setting) {
  std::string_view digits = setting;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

Target target_of(const CacheSettings& settings) {
  Target target;
  std::string address = settings.address;
  if (size_t scheme = address.find(kScheme); scheme != std::string::npos) {
    address.erase(scheme, kScheme.size());
  }
  target.password = settings.password;
  if (size_t at = address.find('@'); at != std::string::npos) {
    target.password = address.substr(0, at);
    address.erase(0, at + 1);
  }
  std::string_view port;
  if (size_t colon = address.rfind(':'); colon != std::string::npos) {
    target.host = address.substr(0, colon);
    port = std::string_view(address).substr(colon + 1);
  } else {
    target.host = address;
  }
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  // ":6379" means this host, as for the database address.
  if (target.host.empty()) target.host = "127.0.0.1";
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  target.port = (ec == std::errc() && end == port.data() + port.size()) ? value : 0;
  target.db = db_number(settings.db_num);
  if (settings.connect_timeout.count() > 0) target.connect_timeout = settings.connect_timeout;
  if (settings.command_timeout.count() > 0) target.command_timeout = settings.command_timeout;
  return target;
}

std::string masked_address(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t scheme = address.find(kScheme);
  bool scheme_first = scheme != std::string_view::npos && scheme < at;
  // Everything before the "@" except the removed scheme is the password.
  size_t secret = scheme_first ? at - kScheme.size() : at;
  if (secret == 0) return std::string(address);
  std::string shown = scheme_first ? std::string(kScheme) : std::string();
  shown += "***";
  shown += address.substr(at);
  return shown;
}

std::string settings_line(const CacheSettings& settings) {
  // Inserted without escaping, as the platform's other services print it.
  std::string line = R"({"key":")";
  line += settings.prefix;
  line += R"(","conn":")";
  line += masked_address(settings.address);
  line += R"(","dbNum":")";
  line += settings.db_num;
  line += R"("})";
  return line;
}

Pool::Pool(Target target, Clock clock) : target_(std::move(target)), clock_(std::move(clock)) {}

Pool::~Pool() {
  for (const Idle& idle : idle_) redisFree(idle.c);
}

redisContext* Pool::connect(std::error_code& error, std::string* detail) const {
  redisContext* c = redisConnectWithTimeout(target_.host.c_str(), target_.port,
                                            to_timeval(target_.connect_timeout));
  if (c == nullptr) {
    error = CacheConnectionErrc::out_of_memory;
    if (detail != nullptr) *detail = error.message();
    return nullptr;
  }
  if (c->err != 0) {
    // A connect that times out is still a connect failure.
    error = c->err == REDIS_ERR_OOM ? std::error_code(CacheConnectionErrc::out_of_memory)
                                    : std::error_code(CacheConnectionErrc::connect_failed);
    set_detail(detail, c);
    redisFree(c);
    return nullptr;
  }
  enable_keep_alive(c->fd);
  redisSetTimeout(c, to_timeval(target_.command_timeout));
  Reply reply;
  auto handshake = [&](std::initializer_list<std::string_view> args) {
    if (std::error_code e = send(c, args, reply, true, detail)) return e;
    if (reply.kind == Reply::Kind::error) {
      if (detail != nullptr) *detail = reply.text;
      return reply_error(reply.text);
    }
    return std::error_code{};
  };
  if (!target_.password.empty()) error = handshake({"AUTH", target_.password});
  if (!error) error = handshake({"SELECT", std::to_string(target_.db)});
  if (error) {
    redisFree(c);
    return nullptr;
  }
  ops::count_redis_connection();
  return c;
}

redisContext* Pool::take(std::error_code& error, std::string* detail) {
  std::vector<redisContext*> stale;
  redisContext* c = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    size_t expired = 0;
    while (expired < idle_.size() && now - idle_[expired].since > kIdleLimit) {
      stale.push_back(idle_[expired].c);
      ++expired;
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(expired));
    if (!idle_.empty()) {
      c = idle_.back().c;
      idle_.pop_back();
    }
  }
  for (redisContext* s : stale) redisFree(s);
  if (c == nullptr) return connect(error, detail);
  if (still_open(c)) return c;
  // Dropped while idle (a server restart): the next idle one or a new one.
  redisFree(c);
  return take(error, detail);
}

void Pool::give_back(redisContext* c, bool broke) {
  if (broke || c->err != 0) {
    redisFree(c);
    return;
  }
  redisContext* surplus = nullptr;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back({c, clock_()});
    if (idle_.size() > kMaxIdle) {
      surplus = idle_.front().c;
      idle_.erase(idle_.begin());
    }
  }
  if (surplus != nullptr) redisFree(surplus);
}

std::error_code Pool::command(std::initializer_list<std::string_view> args, Reply& reply) {
  std::error_code error;
  redisContext* c = take(error);
  if (c == nullptr) ops::count_store_error("redis");
  if (c == nullptr) return error;
  error = send(c, args, reply);
  if (error) ops::count_store_error("redis");
  give_back(c, static_cast<bool>(error));
  return error;
}

size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace redis

}  // namespace velmora::store
