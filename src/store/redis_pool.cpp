/*
 * Sends Redis commands through hiredis in two ways: Pool lends a connection for one command at a
 * time, and Link joins the commands of several waiting threads into one write per lane. Settings
 * become a Target in target_of, and Pool::connect turns that into a socket with AUTH and SELECT
 * done. A lane takes its connection from the Pool and keeps it until it fails, goes stale or the
 * Link ends. hiredis replies are copied into Reply values and freed at once. Connection trouble
 * comes back as an error_code, while a server's error reply to an ordinary command is just a
 * Reply.
 */
#include "store/redis_pool.hpp"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <utility>

#include "metrics/metrics.hpp"

namespace velmora::store {
namespace redis {
namespace {

constexpr std::string_view kScheme = "redis://";
constexpr int kKeepAliveSeconds = 300;

// 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below one million.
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
  // MSG_DONTWAIT returns at once and MSG_PEEK consumes nothing. A quiet, open socket gives -1 with
  // EAGAIN; a waiting byte would otherwise be read as the answer to the next command.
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
  // errno must be the caller's copy from right after the failing call, since later library calls
  // may overwrite it.
  if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT ||
      saved_errno == EINPROGRESS) {
    return CacheConnectionErrc::timed_out;
  }
  return connecting ? CacheConnectionErrc::connect_failed : CacheConnectionErrc::lost;
}

void set_detail(std::string* detail, const redisContext* c) {
  if (detail != nullptr) *detail = c->errstr[0] != '\0' ? c->errstr : "redis connection failed";
}

// Copies everything, recursing into arrays, so the caller can free the hiredis reply straight
// away.
Reply to_reply(const redisReply* reply) {
  Reply out;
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
      out.elements.reserve(reply->elements);
      for (size_t i = 0; i < reply->elements; ++i) {
        out.elements.push_back(to_reply(reply->element[i]));
      }
      break;
    default:
      out.kind = Reply::Kind::other;
      break;
  }
  return out;
}

// One command and its reply; a null reply means the connection is unusable.
std::error_code send(redisContext* c, std::initializer_list<std::string_view> args, Reply& out,
                     bool connecting = false, std::string* detail = nullptr) {
  // Room for eight arguments including the command name; a ninth is refused before anything is
  // written.
  const char* argv[8];
  size_t lengths[8];
  int argc = 0;
  for (std::string_view a : args) {
    if (argc == 8) return CacheConnectionErrc::too_many_arguments;
    argv[argc] = a.data();
    lengths[argc] = a.size();
    ++argc;
  }
  // Cleared so that a value left by an earlier call cannot pass for a time-out.
  errno = 0;
  auto* reply = static_cast<redisReply*>(redisCommandArgv(c, argc, argv, lengths));
  if (reply == nullptr) {
    // Saved first because the string assignment in set_detail may change errno.
    const int saved_errno = errno;
    set_detail(detail, c);
    return context_failure(c, connecting, saved_errno);
  }
  out = to_reply(reply);
  freeReplyObject(reply);
  return {};
}

void append_number(std::string& out, size_t n) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

// {"GET", "a"} becomes *2, $3, GET, $1, a, with CR LF after each part. Lengths count bytes, so
// arguments may hold line breaks or zeros.
void append_command(std::string& out, std::span<const std::string_view> args) {
  out += '*';
  append_number(out, args.size());
  out += "\r\n";
  for (std::string_view a : args) {
    out += '$';
    append_number(out, a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

std::error_code reply_error(std::string_view text) {
  const std::string_view word = text.substr(0, text.find(' '));
  if (word == "NOAUTH") return CacheReplyErrc::noauth;
  // The longer prefix is needed because its first word is only ERR, which other errors share.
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
  // from_chars accepts a minus but no plus, so "+3" needs this to give 3.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end test makes "3x" give 0 instead of 3; a value too large for int64_t also gives 0.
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
  // The last colon is used so that IPv6 works: "[::1]:6379" splits into "[::1]" and 6379, and the
  // brackets are removed below.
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
  // Zero or negative settings leave the Target defaults in force.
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

// Closes idle connections only. A taken one belongs to its taker, who must free it or give it back
// before the Pool ends.
Pool::~Pool() {
  for (const Idle& idle : idle_) redisFree(idle.c);
}

// `error` must be clear on entry: without a password, an old value would skip SELECT and fail the
// new connection.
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
  // Set before the handshake, so AUTH and SELECT also obey the command time-out.
  redisSetTimeout(c, to_timeval(target_.command_timeout));
  Reply reply;
  // Unlike in command(), an error reply is a failure here: a connection without its login or
  // database must not reach a caller.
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
  metrics::count_redis_connection();
  return c;
}

redisContext* Pool::take(std::error_code& error, std::string* detail) {
  std::vector<redisContext*> stale;
  redisContext* c = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    size_t expired = 0;
    // give_back appends with the current time, so the oldest come first and the scan can stop at
    // the first fresh one. Exactly 180 s idle is still kept.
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
  // Closed after the lock is released, so other threads do not wait for it.
  for (redisContext* s : stale) redisFree(s);
  if (c == nullptr) return connect(error, detail);
  if (still_open(c)) return c;
  // Dropped while idle (a server restart): the next idle one or a new one.
  redisFree(c);
  // The dead connection has already left the list, so repeating moves on to the next idle one, or
  // to connect once none is left.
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
    // The fourth idle connection pushes out the oldest, not the one just returned.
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
  if (c == nullptr) metrics::count_store_error("redis");
  if (c == nullptr) return error;
  error = send(c, args, reply);
  if (error) metrics::count_store_error("redis");
  // After a failed send a late reply could still arrive and be taken for the next command's, so
  // the connection is closed rather than kept.
  give_back(c, static_cast<bool>(error));
  return error;
}

size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

// One caller's request, living on its stack in run(). It borrows the commands and the reply
// vector, which stay valid because run() does not return before the job is finished.
struct Link::Job {
  std::span<const Command> commands;
  std::vector<Reply>* replies = nullptr;
  std::error_code error;
  // 0: queued; 1: answered; 2: the lane is handed to this job's thread.
  int state = 0;
  std::mutex mutex;
  std::condition_variable changed;

  void set_state(int s) {
    // Notified under the lock: the waiter cannot return and destroy the job
    // before this thread has let go of it.
    std::lock_guard lock(mutex);
    state = s;
    changed.notify_one();
  }
  // Taking the mutex here also makes the replies and error written by the leading thread visible
  // to the waiter.
  int await() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return state != 0; });
    return state;
  }
};

// One connection with its queue. `mutex` guards `pending` and `busy`; once `busy` is false under
// the lock, no job is waiting.
struct Link::Lane {
  std::mutex mutex;
  std::vector<Job*> pending;  // queued while the lane is busy, in arrival order
  bool busy = false;          // a thread is sending and reading on the lane
  // Touched only by the thread that leads the lane.
  redisContext* c = nullptr;
  std::chrono::steady_clock::time_point last_used;
  std::string wire;
  std::vector<Job*> batch;
};

Link::Link(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {
  // Lanes are held by pointer because a mutex cannot be moved when the vector grows.
  for (size_t i = 0; i < kConnections; ++i) lanes_.push_back(std::make_unique<Lane>());
}

// No thread may still be inside run(): the lanes are closed without locking.
Link::~Link() {
  for (auto& lane : lanes_) {
    if (lane->c != nullptr) redisFree(lane->c);
  }
}

// Counts successful takes from the pool, whether the connection was idle or new.
size_t Link::connects() const { return connects_.load(std::memory_order_relaxed); }

std::error_code Link::run(std::span<const Command> commands, std::vector<Reply>& replies) {
  replies.clear();
  if (commands.empty()) return {};
  Job job;
  job.commands = commands;
  job.replies = &replies;
  // The first idle lane, so that light traffic keeps to one connection; when
  // every lane is busy, the one with the shortest queue.
  Lane* idle = nullptr;
  Lane* shortest = nullptr;
  size_t shortest_queue = 0;
  for (auto& lane : lanes_) {
    // Testing and claiming happen under one lock, so two threads cannot both become leader of a
    // lane.
    std::lock_guard lock(lane->mutex);
    if (!lane->busy) {
      lane->busy = true;
      lane->pending.push_back(&job);
      idle = lane.get();
      break;
    }
    if (shortest == nullptr || lane->pending.size() < shortest_queue) {
      shortest = lane.get();
      shortest_queue = lane->pending.size();
    }
  }
  if (idle == nullptr) {
    // The queue may have changed since the scan, which only makes the choice less even. Pushing
    // under the lock is what matters: a leader about to leave either sees this job or has already
    // cleared `busy`.
    std::lock_guard lock(shortest->mutex);
    shortest->pending.push_back(&job);
    // It may have gone idle since the scan.
    if (!shortest->busy) {
      shortest->busy = true;
      idle = shortest;
    }
  }
  if (idle == nullptr) {
    // State 1 means another thread has filled in the result. State 2 means the job is still queued
    // and this thread must now lead the lane.
    if (job.await() == 1) return job.error;
    idle = shortest;
  }
  lead(*idle, job);
  return job.error;
}

// Serves one batch, then passes the lane on. The caller must own `busy`, and `own` must be in
// `pending`, so that it is part of the batch.
void Link::lead(Lane& lane, Job& own) {
  {
    std::lock_guard lock(lane.mutex);
    // `batch` is empty here, so the swap leaves an empty queue for callers arriving during the
    // network work, which runs unlocked.
    lane.batch.swap(lane.pending);
  }
  serve(lane, lane.batch);
  for (Job* j : lane.batch) {
    // Once signalled, a job may be destroyed by its thread, so it is not touched again. `own`
    // needs no signal, as its thread is this one.
    if (j != &own) j->set_state(1);
  }
  lane.batch.clear();
  // The lane goes to the oldest waiting caller rather than being kept: a
  // leader that served everyone's commands would never return to its own.
  Job* next = nullptr;
  {
    std::lock_guard lock(lane.mutex);
    if (lane.pending.empty()) {
      lane.busy = false;
    } else {
      // The job stays queued and `busy` stays true: newcomers line up behind it, and its thread
      // takes them all in its own swap.
      next = lane.pending.front();
    }
  }
  if (next != nullptr) next->set_state(2);
}

// Writes the whole batch at once and reads the replies back in order. Redis answers in the order
// of sending, which is the only link between a reply and its command.
void Link::serve(Lane& lane, std::vector<Job*>& batch) {
  const auto now = std::chrono::steady_clock::now();
  std::error_code error;
  if (lane.c != nullptr && (now - lane.last_used > Pool::kIdleLimit || !still_open(lane.c))) {
    redisFree(lane.c);
    lane.c = nullptr;
  }
  if (lane.c == nullptr) {
    lane.c = pool_->take(error);
    if (lane.c != nullptr) connects_.fetch_add(1, std::memory_order_relaxed);
  }
  if (lane.c != nullptr) {
    lane.wire.clear();
    for (const Job* j : batch) {
      for (const Command& command : j->commands) append_command(lane.wire, command);
    }
    // This only fills hiredis's output buffer; the first redisGetReply sends it.
    if (redisAppendFormattedCommand(lane.c, lane.wire.data(), lane.wire.size()) != REDIS_OK) {
      error = CacheConnectionErrc::out_of_memory;
    }
  }
  size_t answered = 0;
  for (; !error && answered < batch.size(); ++answered) {
    Job& j = *batch[answered];
    j.replies->reserve(j.commands.size());
    for (size_t i = 0; i < j.commands.size(); ++i) {
      void* raw = nullptr;
      errno = 0;
      if (redisGetReply(lane.c, &raw) != REDIS_OK || raw == nullptr) {
        error = context_failure(lane.c, false, errno);
        break;
      }
      auto* reply = static_cast<redisReply*>(raw);
      j.replies->push_back(to_reply(reply));
      freeReplyObject(reply);
    }
    // Leaves before the increment, so `answered` is the index of the job cut short. If the second
    // of three fails, it is 1: the first job keeps its replies and the other two fail.
    if (error) break;
  }
  // A job cut short fails whole, and so do those queued behind it.
  for (size_t k = answered; k < batch.size(); ++k) {
    batch[k]->replies->clear();
    // The server may already have run some of these commands, so a failure here does not prove
    // that nothing changed.
    batch[k]->error = error;
  }
  // Closing also discards replies still on their way, which would otherwise be matched to the next
  // batch.
  if (error && lane.c != nullptr) {
    redisFree(lane.c);
    lane.c = nullptr;
  }
  // The time is from before the traffic, so idle time is counted from the start of the batch.
  lane.last_used = now;
}

}  // namespace redis

}  // namespace velmora::store
