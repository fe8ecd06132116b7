#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

// The local server stack started by tools/stack.sh, seen from a test: its
// addresses from the environment, a private database per test, a private
// Redis database or key prefix, and raw access to both servers.
namespace velmora::testing {

struct StackEnv {
  std::string mysql_host;
  int mysql_port = 0;
  std::string mysql_user;
  std::string mysql_password;
  std::string mysql_database;
  std::string mysql_root_socket;
  int redis_port = 0;
  int mqtt_port = 0;
  std::string mqtt_log;
  std::string stack_dir;
};

/// The stack described by the VELMORA_* variables; nothing when they are
/// absent (the tests then skip).
const std::optional<StackEnv>& stack_env();

/// The stack; only valid after VELMORA_REQUIRE_STACK() passed.
const StackEnv& stack();

/// Pool settings for `database` on the stack's MariaDB.
store::PoolSettings pool_settings(std::string database, int64_t max_idle = 4, int64_t max_open = 0);

/// A name unique to this process and call, e.g. "t_4711_3".
std::string unique_name(std::string_view stem = "t");

/// A direct connection to the stack's MariaDB (the velmora account, which has
/// every privilege), outside the pool under test.
class AdminConnection {
 public:
  explicit AdminConnection(std::string database = "");
  ~AdminConnection();
  AdminConnection(const AdminConnection&) = delete;
  AdminConnection& operator=(const AdminConnection&) = delete;

  /// Runs `sql`; returns the server's error text, empty on success.
  std::string exec(std::string_view sql);
  /// Rows of `sql` as texts ("NULL" for NULL); fails the test on error.
  std::vector<std::vector<std::string>> rows(std::string_view sql);
  /// The single value of `sql`, or "" when there is no row.
  std::string value(std::string_view sql);
  /// CONNECTION_ID() of this connection.
  int64_t id();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A freshly created, uniquely named database, dropped at the end.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  store::PoolSettings settings(int64_t max_idle = 4, int64_t max_open = 0) const {
    return pool_settings(name_, max_idle, max_open);
  }
  /// Opens the store's "default" pool on this database; fails the test when
  /// that fails.
  void open_pool(int64_t max_idle = 4, int64_t max_open = 0) const;
  /// An admin connection whose current database is this one.
  AdminConnection& admin();

 private:
  std::string name_;
  std::unique_ptr<AdminConnection> admin_;
};

/// One RESP reply.
struct RespValue {
  char type = 0;  // '+', '-', ':', '$', '*'; 0 when the connection failed
  bool nil = false;
  int64_t integer = 0;
  std::string text;  // status, error or bulk bytes
  std::vector<RespValue> elements;
};

/// A raw RESP connection to a Redis server on loopback.
class RedisConnection {
 public:
  explicit RedisConnection(int port);
  /// A connection on database `db` whose reads give up after 5 s, so a
  /// reader of pushed replies (MONITOR) cannot hang the test.
  RedisConnection(int port, int db);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  /// Sends one command and reads its reply; type 0 when the connection broke.
  RespValue command(const std::vector<std::string>& args);
  /// The next reply nobody asked for (MONITOR lines); nothing when the
  /// connection broke or went silent.
  std::optional<RespValue> next();

 private:
  bool read_line(std::string& line);
  bool read_exact(size_t n, std::string& out);
  RespValue read_reply();

  int fd_ = -1;
  std::string buffer_;
};

/// One command on a new connection to the stack's Redis (after SELECT `db`).
RespValue redis_command(const std::vector<std::string>& args, int db = 0);

/// One of databases 1..15 of the stack's Redis, held exclusively by this test
/// (a lock file under the stack directory) and flushed before and after.
class RedisDb {
 public:
  RedisDb();
  ~RedisDb();
  RedisDb(const RedisDb&) = delete;
  RedisDb& operator=(const RedisDb&) = delete;

  int number() const { return number_; }
  RespValue command(const std::vector<std::string>& args) { return redis_command(args, number_); }

 private:
  int number_ = -1;
  int lock_fd_ = -1;
};

/// A TCP port on 127.0.0.1 that nothing listens on right now.
int unused_port();

/// A socket connected to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

}  // namespace velmora::testing

/// Skips the test when no local stack is described by the environment.
#define VELMORA_REQUIRE_STACK()                                                       \
  do {                                                                                \
    if (!::velmora::testing::stack_env()) {                                           \
      GTEST_SKIP() << "no local stack: run tools/stack.sh start DIR, source DIR/env"; \
    }                                                                                 \
  } while (false)
