#include "store/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>

#include "metrics/metrics.hpp"
#include "store/error.hpp"
#include "store/redis_protocol.hpp"

namespace velmora::store::redis {
namespace {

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

void set_detail(std::string* detail, const redisContext& c) {
  if (detail != nullptr) *detail = c.errstr[0] != '\0' ? c.errstr : "redis connection failed";
}

// One handshake command; an error reply fails it with the server's text.
std::error_code handshake(redisContext& c, std::initializer_list<std::string_view> args,
                          std::string* detail) {
  Reply reply;
  if (std::error_code error = call(c, args, reply)) {
    set_detail(detail, c);
    // A handshake that cannot complete is a connect failure, not a lost link.
    return error == CacheConnectionErrc::lost ? CacheConnectionErrc::connect_failed : error;
  }
  if (reply.kind != Reply::Kind::error) return {};
  if (detail != nullptr) *detail = reply.text;
  return reply_error(reply.text);
}

}  // namespace

std::error_code call(redisContext& c, std::initializer_list<std::string_view> args, Reply& reply) {
  constexpr size_t kMax = 8;
  if (args.size() > kMax) return CacheConnectionErrc::too_many_arguments;
  const char* argv[kMax];
  size_t lengths[kMax];
  int argc = 0;
  for (std::string_view a : args) {
    argv[argc] = a.data();
    lengths[argc] = a.size();
    ++argc;
  }
  errno = 0;
  auto* raw = static_cast<redisReply*>(redisCommandArgv(&c, argc, argv, lengths));
  if (raw == nullptr) return context_failure(c, false, errno);
  reply = to_reply(*raw);
  freeReplyObject(raw);
  return {};
}

void ContextFree::operator()(redisContext* c) const { redisFree(c); }

// The one place hiredis's codes become this layer's. hiredis 0.14 reports a
// time-out as an I/O error with errno EAGAIN.
std::error_code context_failure(const redisContext& c, bool connecting, int saved_errno) {
  switch (c.err) {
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

// An idle connection has nothing to read: end of stream, an error or stray
// bytes mean the server has closed it or it is out of step.
bool still_open(const redisContext& c) {
  char byte;
  ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Connection connect(const Target& target, std::error_code& error, std::string* detail) {
  error.clear();
  Connection c(redisConnectWithTimeout(target.host.c_str(), target.port,
                                       to_timeval(target.connect_timeout)));
  if (!c) {
    error = CacheConnectionErrc::out_of_memory;
    if (detail != nullptr) *detail = error.message();
    return nullptr;
  }
  if (c->err != 0) {
    // A connect that times out is still a connect failure.
    error = c->err == REDIS_ERR_OOM ? std::error_code(CacheConnectionErrc::out_of_memory)
                                    : std::error_code(CacheConnectionErrc::connect_failed);
    set_detail(detail, *c);
    return nullptr;
  }
  enable_keep_alive(c->fd);
  redisSetTimeout(c.get(), to_timeval(target.command_timeout));
  if (!target.password.empty()) error = handshake(*c, {"AUTH", target.password}, detail);
  if (!error && target.select_db) {
    error = handshake(*c, {"SELECT", std::to_string(target.db)}, detail);
  }
  if (error) return nullptr;
  metrics::count_redis_connection();
  return c;
}

}  // namespace velmora::store::redis
