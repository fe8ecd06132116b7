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

#include "store/cache.hpp"
#include "store/redis_pool.hpp"
#include "support/private_redis.hpp"
#include "support/stack.hpp"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;
using testing::PrivateRedis;
using testing::RedisConnection;
using testing::RespValue;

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
                      TargetCase{"a@b@h:3", "", "b@h", 3, "a"}, TargetCase{"h", "", "h", 0, ""},
                      TargetCase{"pw@:6379", "", "127.0.0.1", 6379, "pw"}));

TEST(CacheSettings, DatabaseNumberAndPrintedLine) {
  struct Db {
    std::string setting;
    int64_t number;
  };
  for (const Db& d : {Db{"", 0}, Db{"abc", 0}, Db{"3", 3}, Db{"+2", 2}, Db{"-1", -1},
                      Db{"12abc", 0}, Db{" 4", 0}}) {
    EXPECT_EQ(redis::db_number(d.setting), d.number) << "'" << d.setting << "'";
  }
  struct Line {
    std::string address;
    std::string db;
    std::string line;
  };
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
    db_.emplace();
    prefix_ = testing::unique_name("redis_Test");
  }
  std::optional<testing::RedisDb> db_;
  std::string prefix_;
};

TEST_F(CacheOnStack, KeysValuesAndLifetimesHoldByteForByte) {
  ::testing::internal::CaptureStdout();
  auto cache = Cache::open(
      {prefix_, address(testing::stack().redis_port), std::to_string(db_->number()), ""});
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, R"({"key":")" + prefix_ + R"(","conn":")" +
                         address(testing::stack().redis_port) + R"(","dbNum":")" +
                         std::to_string(db_->number()) + "\"}\n");
  ASSERT_TRUE(cache->available());

  const std::string value("{\"T_uuid\":\"\\u003c\"}\0\r\n\xff", 22);
  struct Case {
    std::string key;
    std::chrono::seconds lifetime;
  };
  for (const Case& c : {Case{"2f1c-uuid", 7200s}, Case{"ABC123|3", 86400s}, Case{"", 1s}}) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(cache->exists(c.key));
    EXPECT_EQ(cache->get(c.key), std::nullopt);
    ASSERT_FALSE(cache->put(c.key, value, c.lifetime));
    RespValue stored = db_->command({"GET", prefix_ + ":" + c.key});
    EXPECT_EQ(stored.type, '$');
    EXPECT_EQ(stored.text, value);
    RespValue ttl = db_->command({"PTTL", prefix_ + ":" + c.key});
    EXPECT_LE(ttl.integer, c.lifetime.count() * 1000);
    EXPECT_GT(ttl.integer, c.lifetime.count() * 1000 - 5000);
    EXPECT_TRUE(cache->exists(c.key));
    EXPECT_EQ(cache->get(c.key), value);
  }
  // The non-zero database was selected: nothing landed in database 0.
  EXPECT_TRUE(testing::redis_command({"GET", prefix_ + ":2f1c-uuid"}).nil);

  // An entry that runs out between the test and the read is a miss.
  ASSERT_FALSE(cache->put("short", "v", 1s));
  EXPECT_TRUE(cache->exists("short"));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(cache->get("short"), std::nullopt);
}

TEST_F(CacheOnStack, ServerErrorReplyFailsTheOperationOnly) {
  auto cache = Cache::open(
      {prefix_, address(testing::stack().redis_port), std::to_string(db_->number()), ""});
  ASSERT_TRUE(cache->available());
  ASSERT_EQ(db_->command({"LPUSH", prefix_ + ":list", "x"}).type, ':');
  EXPECT_EQ(cache->get("list"), std::nullopt);  // WRONGTYPE
  EXPECT_TRUE(cache->put("k", "v", 0s));        // invalid expire time
  ASSERT_FALSE(cache->put("k", "v", 10s));
  EXPECT_EQ(cache->get("k"), "v");
}

TEST(CacheWire, CommandsAsSentAreExact) {
  VELMORA_REQUIRE_STACK();
  PrivateRedis server;
  RedisConnection monitor(server.port());
  ASSERT_EQ(monitor.command({"MONITOR"}).text, "OK");
  // An empty database setting selects 0; no AUTH without a password.
  auto cache = Cache::open({"redis_Cold_User_Tokey", address(server.port()), "", ""});
  ASSERT_TRUE(cache->available());
  ASSERT_FALSE(cache->put("tok", "uuid", 7200s));
  EXPECT_TRUE(cache->exists("tok"));
  EXPECT_EQ(cache->get("tok"), "uuid");

  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::string line = monitor.command({}).text;  // MONITOR pushes status lines
    seen.push_back(line.substr(line.find(']') + 2));
  }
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
    EXPECT_EQ(printed.find("s3cret"), std::string::npos) << printed;
    ASSERT_EQ(cache->available(), c.available) << printed;
    if (!c.available) {
      EXPECT_NE(printed.find("\n" + c.failure), std::string::npos) << printed;
      continue;
    }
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
  auto connections_received = [&] {
    std::string info = late.command({"INFO", "stats"}).text;
    size_t at = info.find("total_connections_received:");
    return std::stoll(info.substr(at + 27));
  };
  const long long before = connections_received();
  EXPECT_FALSE(cache->exists("k"));
  EXPECT_EQ(cache->get("k"), std::nullopt);
  EXPECT_TRUE(cache->put("k", "v", 10s));
  EXPECT_EQ(connections_received(), before + 1);  // the question itself
}

TEST(CachePool, SurvivesARestartWithOneFailureAtMost) {
  VELMORA_REQUIRE_STACK();
  PrivateRedis server;
  auto cache = Cache::open({"p", address(server.port()), "0", ""});
  ASSERT_TRUE(cache->available());
  ASSERT_FALSE(cache->put("k", "v", 60s));
  server.stop();
  server.start();
  int failures = 0;
  failures += cache->put("k", "again", 60s) ? 1 : 0;
  failures += cache->put("k", "again", 60s) ? 1 : 0;
  EXPECT_LE(failures, 1);
  EXPECT_EQ(cache->get("k"), "again");
}

TEST(CachePool, ConnectionsDroppedWhileIdleCostNoOperation) {
  VELMORA_REQUIRE_STACK();
  PrivateRedis server;
  redis::Target target;
  target.host = "127.0.0.1";
  target.port = server.port();
  redis::Pool pool(target);
  std::error_code error;
  std::vector<redisContext*> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(pool.take(error));
    ASSERT_NE(taken.back(), nullptr) << error.message();
  }
  for (redisContext* c : taken) pool.give_back(c, false);
  server.stop();
  server.start();
  // Every idle connection is dead now; none of them may fail a command.
  for (int i = 0; i < 4; ++i) {
    redis::Reply reply;
    std::error_code failed = pool.command({"SET", "k", std::to_string(i)}, reply);
    EXPECT_FALSE(failed) << i << ": " << failed.message();
  }
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_EQ(server.clients(), 1);
}

TEST(CachePool, IdleListKeepsThreeMostRecentFirstAndDropsStaleOnes) {
  VELMORA_REQUIRE_STACK();
  PrivateRedis server;
  auto now = std::chrono::steady_clock::now();
  redis::Target target;
  target.host = "127.0.0.1";
  target.port = server.port();
  redis::Pool pool(target, [&] { return now; });

  std::error_code error;
  std::vector<redisContext*> taken;
  for (int i = 0; i < 5; ++i) {
    taken.push_back(pool.take(error));
    ASSERT_NE(taken.back(), nullptr) << error.message();
  }
  // Keep-alive every five minutes on each connection.
  int on = 0, idle = 0, interval = 0;
  socklen_t len = sizeof on;
  getsockopt(taken[0]->fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(taken[0]->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(taken[0]->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
  EXPECT_EQ(std::vector<int>({on, idle, interval}), std::vector<int>({1, 300, 300}));
  EXPECT_EQ(server.clients(), 5);

  for (int i = 0; i < 5; ++i) {
    now += 10s;
    pool.give_back(taken[i], false);
  }
  EXPECT_EQ(pool.idle_count(), 3u);
  EXPECT_EQ(server.clients(), 3);
  // Most recently returned first.
  redisContext* c = pool.take(error);
  EXPECT_EQ(c, taken[4]);
  pool.give_back(c, false);  // returned at t+50 s; taken[2] at +30, taken[3] at +40

  now += 165s;  // taken[2] is now idle 185 s, taken[3] 175 s
  c = pool.take(error);
  EXPECT_EQ(c, taken[4]);
  EXPECT_EQ(pool.idle_count(), 1u);  // taken[2] closed, taken[3] kept
  pool.give_back(c, true);           // a failed connection is closed
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_EQ(server.clients(), 1);
}

}  // namespace
}  // namespace velmora::store
