#pragma once

// The account tests' world: a database of the test's own holding `admin`, the
// account and token caches on a Redis database of the test's own, raw Redis
// access for byte-exact assertions, and capture of the console (the shared
// pieces of tests/support).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/Account/account.hpp"
#include "models/Account/admin.hpp"
#include "models/Account/tokey.hpp"
#include "models/schema.hpp"
#include "store/cache.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"
#include "support/console_capture.hpp"
#include "support/stack.hpp"

namespace velmora::models::Account {

// Readable failure messages.
inline void PrintTo(const Admin& a, std::ostream* os) {
  *os << encode_admin_document(a).first << " T_pass=" << a.T_pass;
}

}  // namespace velmora::models::Account

namespace account_test {

using velmora::models::Account::Admin;

using Capture = velmora::testing::ConsoleCapture;
using Redis = velmora::testing::RedisConnection;

/// A test against the stack: own database with `admin`, own Redis database
/// (flushed before and after) behind redisCache_Admin and redisCache_Tokey.
class AccountStack : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    VELMORA_REQUIRE_STACK();
    database_ = std::make_unique<velmora::testing::TestDatabase>();
    database_->open_pool(2);
    ASSERT_TRUE(velmora::store::sync_schema(
        {&velmora::models::schema::Admin(), &velmora::models::schema::Audit()}, "InnoDB",
        [](std::string_view) {}));
    redis_db_ = std::make_unique<velmora::testing::RedisDb>();
    {
      Capture quiet(STDOUT_FILENO);  // the caches' settings lines
      velmora::models::Account::redisCache_Admin = open_cache("redis_Cold_User_Admin");
      velmora::models::Account::redisCache_Tokey = open_cache("redis_Cold_User_Tokey");
    }
  }

  void TearDown() override {
    velmora::models::Account::set_random_source(nullptr);
    redis_db_.reset();
    database_.reset();
  }

  std::shared_ptr<velmora::store::Cache> open_cache(std::string prefix) {
    return velmora::store::Cache::open(velmora::store::CacheSettings{
        std::move(prefix), "127.0.0.1:" + std::to_string(velmora::testing::stack().redis_port),
        std::to_string(redis_db()), ""});
  }

  /// A cache whose server cannot be reached.
  static std::shared_ptr<velmora::store::Cache> unavailable_cache(std::string prefix) {
    Capture quiet(STDOUT_FILENO);
    return velmora::store::Cache::open(velmora::store::CacheSettings{
        std::move(prefix), "127.0.0.1:" + std::to_string(velmora::testing::unused_port()), "0",
        ""});
  }

  /// Inserts a row; times are local wall-clock texts, empty for NULL.
  void seed(const Admin& a, std::string_view create_time = "2023-06-14 16:30:00",
            std::string_view update_time = "2024-01-02 03:04:05") {
    using velmora::store::Param;
    auto time = [](std::string_view t) -> Param {
      if (t.empty()) return nullptr;
      return t;
    };
    auto err = velmora::store::query(
        "INSERT INTO admin (ID, t_uuid, t_pid, t_pids, t_power, t_user, t_pass, t_name, t_phone, "
        "t_mail, t_wx, t__state, create_time, update_time) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {a.Id, a.T_uuid, a.T_pid, a.T_pids, a.T_power, a.T_user, a.T_pass, a.T_name, a.T_phone,
         a.T_mail, a.T_wx, a.T_State, time(create_time), time(update_time)},
        {}, [](const velmora::store::Row&) {});
    ASSERT_FALSE(err) << err.message();
  }

  void sql(std::string_view statement) {
    auto err = velmora::store::exec(statement);
    ASSERT_FALSE(err) << err.message();
  }

  velmora::testing::RespValue redis(const std::vector<std::string>& args) {
    return redis_db_->command(args);
  }

  /// A fresh raw connection on the test's Redis database.
  std::unique_ptr<Redis> raw_redis() {
    return std::make_unique<Redis>(velmora::testing::stack().redis_port, redis_db());
  }

  int redis_db() const { return redis_db_->number(); }

  /// An active account, as the database holds it after seed().
  static Admin alice() {
    Admin a;
    a.Id = 11;
    a.T_uuid = "9f0c2d4e-6a1b-4c3d-8e5f-a1b2c3d4e5f6";
    a.T_pid = 3;
    a.T_pids = "Y|3|";
    a.T_power = 2;
    a.T_user = "alice";
    a.T_pass = "pw-alice";
    a.T_name = "Alice <A&B>";
    a.T_phone = "13800000000";
    a.T_mail = "alice@example.org";
    a.T_wx = "wx-alice";
    a.T_State = 1;
    a.CreateTime = velmora::models::Time{1686731400, 0};  // 2023-06-14 16:30:00 +08:00
    a.UpdateTime = velmora::models::Time{1704135845, 0};  // 2024-01-02 03:04:05 +08:00
    return a;
  }

  /// A disabled account.
  static Admin bob() {
    Admin a = alice();
    a.Id = 12;
    a.T_uuid = "0b0b0b0b-1111-4222-8333-444455556666";
    a.T_user = "bob";
    a.T_pass = "pw-bob";
    a.T_name = "Bob";
    a.T_State = 0;
    return a;
  }

  static std::string doc_of(const Admin& a) {
    return velmora::models::Account::encode_admin_document(a).first;
  }

 private:
  std::unique_ptr<velmora::testing::TestDatabase> database_;
  std::unique_ptr<velmora::testing::RedisDb> redis_db_;
};

}  // namespace account_test
