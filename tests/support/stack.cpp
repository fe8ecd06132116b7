/*
 * Gives tests direct access to the local MariaDB and Redis servers. Their addresses are read from
 * the environment at the first stack_env() call and kept for the rest of the process, and stack()
 * hands them to the other helpers. TestDatabase creates and drops its database over short-lived
 * admin connections, separate from the one admin() keeps. RedisConnection speaks RESP over a plain
 * socket, and RedisDb uses file locks to claim a numbered database before it sends commands there.
 */
#include "support/stack.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace velmora::testing {
namespace {

// An unset variable and an empty one look the same to callers.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Gives 0 for an unset variable or for text that does not start with a number.
int env_int(const char* name) { return std::atoi(env_text(name).c_str()); }

}  // namespace

const std::optional<StackEnv>& stack_env() {
  // The static initialiser runs once, even with several threads calling. Only the MySQL and Redis
  // ports decide whether a stack exists; without an MQTT port, mqtt_port is simply 0.
  static const std::optional<StackEnv> env = []() -> std::optional<StackEnv> {
    if (env_text("VELMORA_MYSQL_PORT").empty() || env_text("VELMORA_REDIS_PORT").empty()) {
      return std::nullopt;
    }
    StackEnv e;
    e.mysql_host = env_text("VELMORA_MYSQL_HOST");
    if (e.mysql_host.empty()) e.mysql_host = "127.0.0.1";
    e.mysql_port = env_int("VELMORA_MYSQL_PORT");
    e.mysql_user = env_text("VELMORA_MYSQL_USER");
    e.mysql_password = env_text("VELMORA_MYSQL_PASSWORD");
    e.mysql_database = env_text("VELMORA_MYSQL_DATABASE");
    e.mysql_root_socket = env_text("VELMORA_MYSQL_ROOT_SOCKET");
    e.redis_port = env_int("VELMORA_REDIS_PORT");
    e.mqtt_port = env_int("VELMORA_MQTT_PORT");
    e.mqtt_log = env_text("VELMORA_MQTT_LOG");
    e.stack_dir = env_text("VELMORA_STACK_DIR");
    return e;
  }();
  return env;
}

const StackEnv& stack() {
  if (!stack_env()) throw std::logic_error("no local stack in the environment");
  return *stack_env();
}

store::PoolSettings pool_settings(std::string database, int64_t max_idle, int64_t max_open) {
  store::PoolSettings s;
  s.host_port = stack().mysql_host + ":" + std::to_string(stack().mysql_port);
  s.database = std::move(database);
  s.user = stack().mysql_user;
  s.password = stack().mysql_password;
  s.max_idle = max_idle;
  s.max_open = max_open;
  return s;
}

// The pid separates test processes running side by side, and the atomic counter separates calls
// within one process.
std::string unique_name(std::string_view stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(counter.fetch_add(1));
}

// Defined here so that the header does not need mysql.h.
struct AdminConnection::Impl {
  MYSQL* c = nullptr;
};

AdminConnection::AdminConnection(std::string database) : impl_(std::make_unique<Impl>()) {
  impl_->c = mysql_init(nullptr);
  // TCP is forced because the client library would otherwise take the host name localhost to mean
  // the Unix socket and ignore the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(impl_->c, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(impl_->c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const StackEnv& s = stack();
  // A null database name connects without a current database, as TestDatabase needs before its own
  // database exists.
  if (mysql_real_connect(impl_->c, s.mysql_host.c_str(), s.mysql_user.c_str(),
                         s.mysql_password.c_str(), database.empty() ? nullptr : database.c_str(),
                         static_cast<unsigned>(s.mysql_port), nullptr, 0) == nullptr) {
    ADD_FAILURE() << "admin connection: " << mysql_error(impl_->c);
  }
}

AdminConnection::~AdminConnection() { mysql_close(impl_->c); }

std::string AdminConnection::exec(std::string_view sql) {
  if (mysql_real_query(impl_->c, sql.data(), sql.size()) != 0) {
    std::string error = mysql_error(impl_->c);
    // The fallback text keeps a failure from looking like success, which is the empty string.
    return error.empty() ? "error" : error;
  }
  // Drain every result so the connection is ready for the next statement.
  do {
    if (MYSQL_RES* r = mysql_store_result(impl_->c)) mysql_free_result(r);
  } while (mysql_next_result(impl_->c) == 0);
  return "";
}

std::vector<std::vector<std::string>> AdminConnection::rows(std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  if (mysql_real_query(impl_->c, sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(impl_->c);
    return out;
  }
  MYSQL_RES* r = mysql_store_result(impl_->c);
  // A statement that yields no result set, such as an UPDATE, gives no rows.
  if (r == nullptr) return out;
  unsigned fields = mysql_num_fields(r);
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    unsigned long* lengths = mysql_fetch_lengths(r);
    std::vector<std::string> values;
    for (unsigned i = 0; i < fields; ++i) {
      // The explicit length keeps values that contain zero bytes whole.
      values.push_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : "NULL");
    }
    out.push_back(std::move(values));
  }
  mysql_free_result(r);
  return out;
}

std::string AdminConnection::value(std::string_view sql) {
  auto r = rows(sql);
  return r.empty() || r[0].empty() ? "" : r[0][0];
}

int64_t AdminConnection::id() { return static_cast<int64_t>(mysql_thread_id(impl_->c)); }

TestDatabase::TestDatabase() : name_(unique_name("t")) {
  AdminConnection server;
  std::string error = server.exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4");
  if (!error.empty()) ADD_FAILURE() << "CREATE DATABASE " << name_ << ": " << error;
}

TestDatabase::~TestDatabase() {
  // Closed first, because an open transaction on this connection could hold a metadata lock and
  // make DROP DATABASE wait.
  admin_.reset();
  AdminConnection server;
  server.exec("DROP DATABASE IF EXISTS `" + name_ + "`");
}

void TestDatabase::open_pool(int64_t max_idle, int64_t max_open) const {
  std::error_code error = store::open_pool(settings(max_idle, max_open));
  ASSERT_FALSE(error) << error.message();
}

AdminConnection& TestDatabase::admin() {
  // Connects on first use, so tests that never call admin() do not hold this connection.
  if (!admin_) admin_ = std::make_unique<AdminConnection>(name_);
  return *admin_;
}

RedisConnection::RedisConnection(int port) : fd_(connect_loopback(port)) {}

RedisConnection::RedisConnection(int port, int db) : RedisConnection(port) {
  if (fd_ < 0) return;
  // Set before SELECT, so that reply is covered as well. After 5 s of silence recv fails,
  // read_reply() returns type 0 and next() returns nothing.
  timeval tv{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  command({"SELECT", std::to_string(db)});
}

std::optional<RespValue> RedisConnection::next() {
  if (fd_ < 0) return std::nullopt;
  RespValue v = read_reply();
  if (v.type == 0) return std::nullopt;
  return v;
}

RedisConnection::~RedisConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Each argument is sent with its byte count, so it may contain spaces or line breaks. {"SELECT",
// "3"} goes out as an array of 2 with the lengths 6 and 1.
RespValue RedisConnection::command(const std::vector<std::string>& args) {
  if (fd_ < 0) return {};
  std::string request = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) {
    request += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += static_cast<size_t>(n);
  }
  return read_reply();
}

// One recv may bring more than was asked for; the surplus stays in buffer_ for the next read, here
// or in read_line().
bool RedisConnection::read_exact(size_t n, std::string& out) {
  while (buffer_.size() < n) {
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return true;
}

bool RedisConnection::read_line(std::string& line) {
  for (;;) {
    size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      // Drops the line together with its two terminator bytes.
      buffer_.erase(0, end + 2);
      return true;
    }
    char chunk[4096];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

// Reads one whole reply, calling itself for the elements of an array. Type 0 stands for a broken
// connection or an unknown type byte, which sets it apart from a nil reply, where the type is kept
// and nil is true.
RespValue RedisConnection::read_reply() {
  std::string line;
  if (!read_line(line) || line.empty()) return {};
  RespValue v;
  v.type = line[0];
  std::string rest = line.substr(1);
  switch (v.type) {
    case '+':
    case '-':
      v.text = rest;
      break;
    case ':':
      v.integer = std::stoll(rest);
      break;
    case '$': {
      long long n = std::stoll(rest);
      // A negative length means nil, while length 0 is an empty string with nil left false.
      if (n < 0) {
        v.nil = true;
        break;
      }
      std::string bytes;
      // The data is followed by a line end that must be consumed too: for a length of 3, five
      // bytes are read and three kept.
      if (!read_exact(static_cast<size_t>(n) + 2, bytes)) return {};
      v.text = bytes.substr(0, static_cast<size_t>(n));
      break;
    }
    case '*': {
      long long n = std::stoll(rest);
      if (n < 0) {
        v.nil = true;
        break;
      }
      for (long long i = 0; i < n; ++i) {
        RespValue element = read_reply();
        // One failed element voids the whole array, so callers never get a shortened one.
        if (element.type == 0) return {};
        v.elements.push_back(std::move(element));
      }
      break;
    }
    default:
      return {};
  }
  return v;
}

RespValue redis_command(const std::vector<std::string>& args, int db) {
  RedisConnection c(stack().redis_port);
  if (db != 0) {
    RespValue selected = c.command({"SELECT", std::to_string(db)});
    // Returning the failed SELECT reply keeps the command from running in database 0 by mistake.
    if (selected.type != '+') return selected;
  }
  return c.command(args);
}

RedisDb::RedisDb() {
  const std::string dir = stack().stack_dir.empty() ? "/tmp" : stack().stack_dir;
  // Database 0 is left out, as it is the default of redis_command().
  for (int n = 1; n < 16 && number_ < 0; ++n) {
    std::string path = dir + "/redis-db-" + std::to_string(n) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // flock belongs to the open file, so two RedisDb objects in one process exclude each other
    // too, and the kernel drops the lock when the process ends, even after a crash.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      number_ = n;
      lock_fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  if (number_ < 0) {
    // Every database is taken: wait for one.
    int n = static_cast<int>(::getpid() % 15) + 1;
    // The pid spreads waiting processes over 1 to 15: pid 4711 leaves remainder 1 and waits for
    // database 2.
    std::string path = dir + "/redis-db-" + std::to_string(n) + ".lock";
    lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_EX);
    number_ = n;
  }
  // Flushed only after the claim, so that no other holder's data is wiped.
  redis_command({"FLUSHDB"}, number_);
}

RedisDb::~RedisDb() {
  if (lock_fd_ >= 0) {
    // Flushed before the close, which releases the lock; afterwards the data could belong to the
    // next holder.
    redis_command({"FLUSHDB"}, number_);
    ::close(lock_fd_);
  }
}

int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reports. Nothing reserves it
  // after the close, so it should be used soon.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The caller owns the returned descriptor and has to close it.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace velmora::testing
