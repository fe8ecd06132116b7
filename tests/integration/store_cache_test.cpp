/*
 * Runs the Redis cache and the connection link beneath it against real servers, from taking the
 * settings apart to surviving a lost connection. What the cache stores is read back over a
 * separate raw connection, so a mistake shared by its writing and reading would still show. Tests
 * that need a password, a restart or a count of connections start a private server, while the
 * others use a numbered database of the shared stack. Opening a cache prints its settings and any
 * failure, so several tests capture stdout around it.
 */
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/kind.hpp"
#include "metrics/metrics.hpp"
#include "store/cache.hpp"
#include "store/cache_settings.hpp"
#include "store/redis_connection.hpp"
#include "store/redis_link.hpp"
#include "support/private_redis.hpp"
#include "support/stack.hpp"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;
using testing::PrivateRedis;
using testing::RedisConnection;
using testing::RespValue;

// The cache's answers, each read expecting no failure.
bool found(Cache& cache, std::string_view key) {
  bool yes = false;
  EXPECT_FALSE(cache.exists(key, yes)) << key;
  return yes;
}
// A missing key is no failure: it comes back as nullopt with no error set.
std::optional<std::string> value(Cache& cache, std::string_view key) {
  std::optional<std::string> v;
  EXPECT_FALSE(cache.get(key, v)) << key;
  return v;
}

// The counter belongs to the whole process and is never reset here, so tests take a reading first
// and compare the difference. The metrics are initialised on each call so that the series exists
// even before a cache has been used.
double redis_errors() {
  metrics::init_store_metrics();
  return metrics::registry()
      .counter("velmora_store_errors_total", "", {"store"})
      .with({"redis"})
      .value();
}

// Connections the server has accepted so far.
long long connections_received(PrivateRedis& server) {
  // Asking opens a connection that the server counts as well, so two readings with nothing in
  // between differ by one. Tests compare with `before + 1` for that reason.
  std::string info = server.command({"INFO", "stats"}).text;
  size_t at = info.find("total_connections_received:");
  // 27 is the length of the label with its colon; stoll stops at the line end after the number.
  return std::stoll(info.substr(at + 27));
}

// The first two fields go in as settings, the last three are what must come out.
struct TargetCase {
  std::string address;
  std::string password_setting;
  std::string host;
  int port;
  std::string password;
};

class TargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetTest, AddressSettingIsTakenApart) {
  const TargetCase& c = GetParam();
  redis::Target t = redis::target_of({"p", c.address, "0", c.password_setting});
  EXPECT_EQ(t.host, c.host);
  EXPECT_EQ(t.port, c.port);
  EXPECT_EQ(t.password, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, TargetTest,
    ::testing::Values(TargetCase{"127.0.0.1:6379", "", "127.0.0.1", 6379, ""},
                      TargetCase{"127.0.0.1:6379", "setting", "127.0.0.1", 6379, "setting"},
                      // A password in the address wins over the setting.
                      TargetCase{"redis://secret@10.0.0.5:6380", "setting", "10.0.0.5", 6380,
                                 "secret"},
                      TargetCase{"secret@h:1", "", "h", 1, "secret"},
                      TargetCase{"redis://h:2", "", "h", 2, ""},
                      // A host the address parser refuses keeps port 0: connecting fails.
                      TargetCase{"a@b@h:3", "", "b@h:3", 0, "a"}, TargetCase{"h", "", "h", 0, ""},
                      TargetCase{"pw@:6379", "", "127.0.0.1", 6379, "pw"}));

TEST(CacheSettings, DatabaseNumberAndPrintedLine) {
  struct Db {
    std::string setting;
    int64_t number;
  };
  // The whole setting has to be a number, with a sign allowed. "12abc" gives 0 and not 12, and a
  // leading space gives 0 too. "-1" is passed on as it is, which leaves the refusal to the server.
  for (const Db& d : {Db{"", 0}, Db{"abc", 0}, Db{"3", 3}, Db{"+2", 2}, Db{"-1", -1},
                      Db{"12abc", 0}, Db{" 4", 0}}) {
    EXPECT_EQ(redis::db_number(d.setting), d.number) << "'" << d.setting << "'";
  }
  struct Line {
    std::string address;
    std::string db;
    std::string line;
  };
  // A password inside the address is printed as ***, but an empty one is left as written because
  // there is nothing to hide. The separate password setting "pw" does not appear in any form. The
  // database is shown as it was set, so an empty setting stays empty and is not printed as 0.
  for (const Line& l : {
           Line{"127.0.0.1:6379", "0", R"({"key":"k","conn":"127.0.0.1:6379","dbNum":"0"})"},
           Line{"redis://secret@h:1", "", R"({"key":"k","conn":"redis://***@h:1","dbNum":""})"},
           Line{"secret@h:1", "x\"", R"({"key":"k","conn":"***@h:1","dbNum":"x""})"},
           Line{"redis://@h:1", "1", R"({"key":"k","conn":"redis://@h:1","dbNum":"1"})"},
       }) {
    EXPECT_EQ(redis::settings_line({"k", l.address, l.db, "pw"}), l.line);
  }
}

std::string address(int port) { return "127.0.0.1:" + std::to_string(port); }

class CacheOnStack : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    // Taken after the stack check, which is why it is an optional: on a skipped test no database
    // is ever claimed.
    db_.emplace();
    prefix_ = testing::unique_name("redis_Test");
  }
  std::optional<testing::RedisDb> db_;
  std::string prefix_;
};

TEST_F(CacheOnStack, KeysValuesAndLifetimesHoldByteForByte) {
  ::testing::internal::CaptureStdout();
  // The capture ends right after opening, so the comparison below covers the complete output of a
  // successful start: one settings line and nothing more.
  auto cache = Cache::open(
      {prefix_, address(testing::stack().redis_port), std::to_string(db_->number()), ""});
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, R"({"key":")" + prefix_ + R"(","conn":")" +
                         address(testing::stack().redis_port) + R"(","dbNum":")" +
                         std::to_string(db_->number()) + "\"}\n");
  ASSERT_TRUE(cache->available());

  // The length is given because the value contains a NUL, at which a plain C string would end. The
  // backslash escape must come back as typed, neither decoded nor doubled.
  const std::string bytes("{\"T_uuid\":\"\\u003c\"}\0\r\n\xff", 22);
  struct Case {
    std::string key;
    std::chrono::seconds lifetime;
  };
  // The empty key is valid and is stored as the prefix followed by a bare colon.
  for (const Case& c : {Case{"2f1c-uuid", 7200s}, Case{"ABC123|3", 86400s}, Case{"", 1s}}) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(found(*cache, c.key));
    EXPECT_EQ(value(*cache, c.key), std::nullopt);
    ASSERT_FALSE(cache->put(c.key, bytes, c.lifetime));
    RespValue stored = db_->command({"GET", prefix_ + ":" + c.key});
    EXPECT_EQ(stored.type, '$');
    EXPECT_EQ(stored.text, bytes);
    RespValue ttl = db_->command({"PTTL", prefix_ + ":" + c.key});
    // Time passes between the two commands, so the lifetime is checked as a range: for 7200 s the
    // server may report from just above 7195000 up to 7200000 ms. A lifetime sent in the wrong
    // unit would fall outside it.
    EXPECT_LE(ttl.integer, c.lifetime.count() * 1000);
    EXPECT_GT(ttl.integer, c.lifetime.count() * 1000 - 5000);
    EXPECT_TRUE(found(*cache, c.key));
    EXPECT_EQ(value(*cache, c.key), bytes);
  }
  // The non-zero database was selected: nothing landed in database 0.
  EXPECT_TRUE(testing::redis_command({"GET", prefix_ + ":2f1c-uuid"}).nil);

  // An entry that runs out between the test and the read is a miss.
  ASSERT_FALSE(cache->put("short", "v", 1s));
  EXPECT_TRUE(found(*cache, "short"));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(value(*cache, "short"), std::nullopt);
}

TEST_F(CacheOnStack, ServerErrorReplyFailsTheOperationOnlyAndIsCounted) {
  auto cache = Cache::open(
      {prefix_, address(testing::stack().redis_port), std::to_string(db_->number()), ""});
  ASSERT_TRUE(cache->available());
  // Plants a list under a key of the cache, so that a GET on it is answered with WRONGTYPE.
  ASSERT_EQ(db_->command({"LPUSH", prefix_ + ":list", "x"}).type, ':');
  const double before = redis_errors();
  std::optional<std::string> v;
  EXPECT_EQ(cache->get("list", v), CacheReplyErrc::wrongtype);
  EXPECT_EQ(cache->put("k", "v", 0s), CacheReplyErrc::error_reply);  // invalid expire time
  EXPECT_EQ(redis_errors(), before + 2);
  // The connection is still good after an error reply, so the next operations must work on it and
  // leave the error count where it was.
  ASSERT_FALSE(cache->put("k", "v", 10s));
  EXPECT_EQ(value(*cache, "k"), "v");
  EXPECT_FALSE(cache->ping());
  EXPECT_EQ(redis_errors(), before + 2);
}

TEST(CacheWire, CommandsAsSentAreExact) {
  VELMORA_REQUIRE_STACK();
  PrivateRedis server;
  RedisConnection monitor(server.port());
  // Monitoring starts before the cache is opened; otherwise its SELECT would be missed.
  ASSERT_EQ(monitor.command({"MONITOR"}).text, "OK");
  // An empty database setting selects 0; no AUTH without a password.
  auto cache = Cache::open({"redis_Cold_User_Tokey", address(server.port()), "", ""});
  ASSERT_TRUE(cache->available());
  ASSERT_FALSE(cache->put("tok", "uuid", 7200s));
  EXPECT_TRUE(found(*cache, "tok"));
  EXPECT_EQ(value(*cache, "tok"), "uuid");

  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string line = monitor.command({}).text;  // MONITOR pushes status lines
    seen.push_back(line.substr(line.find(']') + 2));
  }
  // The list starts with SELECT, which also shows that nothing was sent ahead of it, and one
  // command per operation shows that no extra round trips were added.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"("SELECT" "0")",
                      R"("SETEX" "redis_Cold_User_Tokey:tok" "7200" "uuid")",
                      R"("EXISTS" "redis_Cold_User_Tokey:tok")",
                      R"("GET" "redis_Cold_User_Tokey:tok")",
                  }));
}

TEST(CacheAuth, PasswordFromTheAddressOrTheSetting) {
  VELMORA_REQUIRE_STACK();
  PrivateRedis server("s3cret");
  struct Case {
    std::string address;
    std::string password;
    std::string db;
    bool available;
    std::string failure;  // printed line when unavailable
  };
  const std::string plain = address(server.port());
  // The first case has the right password in the address and a wrong one in the setting, so it can
  // connect only if the address wins. The last one signs in correctly and fails at SELECT: a
  // database that cannot be selected must make the cache unavailable and not leave it on database
  // 0.
  for (const Case& c : {
           Case{"redis://s3cret@" + plain, "wrong", "2", true, ""},
           Case{"s3cret@" + plain, "", "0", true, ""},
           Case{plain, "s3cret", "1", true, ""},
           Case{plain, "", "0", false, "failed to init redis NOAUTH Authentication required."},
           Case{plain, "wrong", "0", false, "failed to init redis WRONGPASS"},
           Case{plain, "s3cret", "99", false, "failed to init redis ERR DB index is out of range"},
       }) {
    SCOPED_TRACE(c.address + " / " + c.password + " / " + c.db);
    ::testing::internal::CaptureStdout();
    auto cache = Cache::open({"p", c.address, c.db, c.password});
    std::string printed = ::testing::internal::GetCapturedStdout();
    // Holds for the failing cases too: neither the settings line nor the server's message may give
    // the password away.
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
    ASSERT_EQ(cache->available(), c.available) << printed;
    if (!c.available) {
      // The leading line break makes sure that the failure starts a line of its own after the
      // settings.
      EXPECT_NE(printed.find("\n" + c.failure), std::string::npos) << printed;
      continue;
    }
    // The database number is stored as the value, so reading it back over a direct connection
    // proves which database the cache had selected.
    ASSERT_FALSE(cache->put("k", c.db, 60s));
    RedisConnection direct(server.port());
    direct.command({"AUTH", "s3cret"});
    direct.command({"SELECT", c.db});
    EXPECT_EQ(direct.command({"GET", "p:k"}).text, c.db);
  }
}

TEST(CacheUnavailable, AnswersWithoutTouchingTheNetwork) {
  VELMORA_REQUIRE_STACK();
  const int port = testing::unused_port();
  ::testing::internal::CaptureStdout();
  auto cache = Cache::open({"redis_Device", address(port), "0", ""});
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, R"({"key":"redis_Device","conn":")" + address(port) +
                         R"(","dbNum":"0"})"
                         "\nfailed to init redis Connection refused\n");
  ASSERT_FALSE(cache->available());

  // A server that appears later on that port is never asked.
  PrivateRedis late("", port);
  const long long before = connections_received(late);
  // Both results start out with the wrong value, so the checks show that a failed call resets them
  // and a caller who overlooks the error does not see an old answer.
  bool yes = true;
  std::optional<std::string> v = "x";
  EXPECT_EQ(cache->exists("k", yes), CacheConnectionErrc::unavailable);
  EXPECT_FALSE(yes);
  EXPECT_EQ(cache->get("k", v), CacheConnectionErrc::unavailable);
  EXPECT_EQ(v, std::nullopt);
  EXPECT_EQ(cache->put("k", "v", 10s), CacheConnectionErrc::unavailable);
  EXPECT_EQ(cache->ping(), CacheConnectionErrc::unavailable);
  EXPECT_FALSE(cache->available());
  EXPECT_EQ(connections_received(late), before + 1);  // the question itself
}

// Redis down at start with Redis_ReconnectUnavailable on: a use at most once
// a second tries, the others fail without a connection, and the first that
// connects makes it an ordinary cache.
TEST(CacheReconnecting, TriesOnceASecondUntilRedisIsUp) {
  VELMORA_REQUIRE_STACK();
  const int port = testing::unused_port();
  auto now = std::chrono::steady_clock::now();
  CacheSettings settings{"p", address(port), "0", ""};
  settings.reconnect_unavailable = true;
  ::testing::internal::CaptureStdout();
  // The cache gets its time from this variable, so the test moves the clock by hand and needs no
  // sleeps. The variable has to outlive the cache, since the lambda refers to it.
  auto cache = Cache::open(settings, [&] { return now; });
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("\nfailed to init redis Connection refused\n"), std::string::npos);
  ASSERT_FALSE(cache->available());

  const double errors = redis_errors();
  now += 1s;  // due: the attempt is refused, and counted
  EXPECT_EQ(cache->put("k", "v", 10s), CacheConnectionErrc::unavailable);
  EXPECT_EQ(redis_errors(), errors + 1);

  PrivateRedis server("", port);
  const long long before = connections_received(server);
  // The server is up by now, but the last attempt was 999 ms ago. Both calls must fail without
  // connecting, and such failures are not added to the error count.
  now += 999ms;  // within the second after that attempt
  EXPECT_EQ(cache->put("k", "v", 10s), CacheConnectionErrc::unavailable);
  EXPECT_EQ(cache->ping(), CacheConnectionErrc::unavailable);
  EXPECT_EQ(connections_received(server), before + 1);  // the question itself
  EXPECT_EQ(redis_errors(), errors + 1);

  // Completes 1000 ms since the refused attempt, so the next use may try again. That same put must
  // also store its value, not merely restore the connection.
  now += 1ms;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(cache->put("k", "v", 10s));
  printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "connected to redis " + redis::settings_line(settings) + "\n");
  EXPECT_TRUE(cache->available());
  // Ordinary from now on: no waiting for the second, nothing printed again.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(value(*cache, "k"), "v");
  EXPECT_FALSE(cache->ping());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(CacheLink, SurvivesARestartWithOneFailureAtMost) {
  VELMORA_REQUIRE_STACK();
  PrivateRedis server;
  auto cache = Cache::open({"p", address(server.port()), "0", ""});
  ASSERT_TRUE(cache->available());
  ASSERT_FALSE(cache->put("k", "v", 60s));
  // The restart breaks the connection the cache holds. The first put may notice this by failing,
  // but the second has to succeed, because the link must not keep a connection that has failed.
  server.stop();
  server.start();
  int failures = 0;
  failures += cache->put("k", "again", 60s) ? 1 : 0;
  failures += cache->put("k", "again", 60s) ? 1 : 0;
  EXPECT_LE(failures, 1);
  EXPECT_EQ(value(*cache, "k"), "again");
}

TEST(CacheLink, ConnectionDroppedWhileIdleIsReplacedAndFailuresAreCounted) {
  VELMORA_REQUIRE_STACK();
  PrivateRedis server;
  redis::Target target;
  target.host = "127.0.0.1";
  target.port = server.port();
  std::error_code error;
  // Connects without a cache so that the socket can be inspected before the link takes it over.
  redis::Connection first = redis::connect(target, error);
  ASSERT_TRUE(first) << error.message();
  // Keep-alive every five minutes on each connection.
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof on;
  getsockopt(first->fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(first->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(first->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(std::vector<int>({on, idle, interval}), std::vector<int>({1, 300, 300}));

  // The link owns the connection from here on; `first` is empty and must not be used again.
  redis::Link link(target, std::move(first));
  const redis::Command set = {"SET", "k", "1"};
  std::vector<redis::Reply> replies;
  ASSERT_FALSE(link.run({&set, 1}, replies));
  // Counts the connections the link opened itself, so the one it was given does not show.
  EXPECT_EQ(link.connects(), 0u);  // the given connection served
  server.stop();
  server.start();
  // The idle connection is dead now; it may not fail a command.
  EXPECT_FALSE(link.run({&set, 1}, replies));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "OK");
  EXPECT_EQ(link.connects(), 1u);
  // The dead connection was replaced, not joined by a second one.
  EXPECT_EQ(server.clients(), 1);

  server.stop();
  const double before = redis_errors();
  // Depending on the moment, the failure can show on the old connection or on the attempt to
  // replace it, so the kind is checked and not the exact code. By the second run no connection is
  // left, and it can only fail to connect.
  EXPECT_EQ(link.run({&set, 1}, replies), error::Kind::outage);
  // The vector still held the OK of the earlier run; a failed run must empty it so that an old
  // reply is not taken for a new one.
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(link.run({&set, 1}, replies), CacheConnectionErrc::connect_failed);
  // One error per failed run, even where a run both loses its connection and fails to open
  // another.
  EXPECT_EQ(redis_errors(), before + 2);
}

}  // namespace
}  // namespace velmora::store
