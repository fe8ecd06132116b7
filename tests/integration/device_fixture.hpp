/*
 * Gives a test a private database and cache and turns small C++ values into rows. DeviceTest opens
 * the database in SetUp, creates the tables, and puts a cache into the global
 * redisCache_DeviceSensorParameter, which TearDown empties again. Tests fill in Sensor, LimitSet
 * and Measurement values; the add overloads build INSERT text from them with lit and lit_or_null
 * and run it through sql. The data table of a serial has to be created with data_table before a
 * measurement is added for it.
 */
#pragma once

// The device tests' world: a database of the test's own holding the sensor,
// limit-set and measurement tables, the parameter cache under a key prefix of
// the test's own, and capture of the console.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/Device/device_sensor_parameter.hpp"
#include "models/schema.hpp"
#include "store/cache.hpp"
#include "store/schema.hpp"
#include "support/console_capture.hpp"
#include "support/stack.hpp"

namespace device_test {

namespace vt = velmora::testing;

using Capture = velmora::testing::ConsoleCapture;

/// A SQL text literal.
inline std::string lit(std::string_view s) {
  // Quotes and backslashes get a backslash in front, so it's becomes 'it\'s'. This relies on the
  // server reading a backslash as an escape, which it does unless NO_BACKSLASH_ESCAPES is set.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

inline std::string lit_or_null(const std::optional<std::string>& s) { return s ? lit(*s) : "NULL"; }

// Here name and cls may be NULL. The default pid of 1 is the company the history tests ask for.
struct Sensor {
  std::string sn = "";
  int64_t id = 1;
  std::optional<std::string> name = "sensor";
  int64_t pid = 1;
  std::optional<std::string> cls = "";
  int64_t datashow = 1;
  int64_t sort = 0;
  int64_t give = 1;
  std::string site = "";
};

// The id here is the sensor number stored in t_id, not the table's own ID, which add returns after
// the insert.
struct LimitSet {
  std::string sn = "";
  int64_t id = 1;
  std::string name = "";
  double tl = 0, tu = 0, rhl = 0, rhu = 0;
  int64_t state = 1;
  int64_t send_state = 0;
  std::string create_time = "2024-01-01 00:00:00";
  std::string update_time = "2024-01-01 00:00:00";
};

// Tests fill this by position, so the order of the fields matters. sp takes the ID that
// add(LimitSet) returned; 0 matches no limit set, since AUTO_INCREMENT starts at 1.
struct Measurement {
  int64_t id = 1;
  int64_t sp = 0;
  double t = 0;
  double rh = 0;
  std::string site = "";
  std::optional<std::string> time = std::nullopt;
};

/// A test with its own database and parameter cache prefix.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves this function alone, so a derived SetUp has to test IsSkipped() before it uses
    // db_.
    VELMORA_REQUIRE_STACK();
    db_ = std::make_unique<vt::TestDatabase>();
    db_->open_pool();
    // Another service's device_sensor may hold several sensors per serial.
    sql("CREATE TABLE device_sensor (t_sn varchar(256) NOT NULL, t_id int, t_name varchar(256), "
        "t_pid int, t__class varchar(256), t__notice varchar(256), t_datashow int NOT NULL "
        "DEFAULT 0, t_sort int NOT NULL DEFAULT 0, t_3dview varchar(256), t__dattery int, "
        "t__site varchar(200), t_type int, t_give int NOT NULL DEFAULT 0, t_monitor int, "
        "t_online int NOT NULL DEFAULT 0, t_online_s int NOT NULL DEFAULT 0, create_time "
        "datetime, update_time datetime, KEY (t_sn)) DEFAULT CHARSET=utf8mb4");
    sql("CREATE TABLE device_sensor_parameter (ID int AUTO_INCREMENT NOT NULL PRIMARY KEY, t_sn "
        "varchar(256), t_id int, t_name varchar(256), t__tlower double precision, t__tupper "
        "double precision, t__r_hlower double precision, t__r_hupper double precision, t_enprel "
        "int NOT NULL DEFAULT 0, t_tprel double precision, t_tpreu double precision, t_hprel "
        "double precision, t_hpreu double precision, t_en int NOT NULL DEFAULT 0, t_free int NOT "
        "NULL DEFAULT 0, t_uuid varchar(256), t__msid bigint NOT NULL DEFAULT 0, t__send_state "
        "int NOT NULL DEFAULT 0, t__state int NOT NULL DEFAULT 0, create_time datetime, "
        "update_time datetime) DEFAULT CHARSET=utf8mb4");
    // The tables the service writes, as start-up makes them.
    ASSERT_TRUE(velmora::store::sync_schema(
        {&velmora::models::schema::ExcursionReview(), &velmora::models::schema::Audit()}, "InnoDB",
        [](std::string_view) {}));
    prefix_ = vt::unique_name("devp") + "_redis_DeviceSensorParameter";
    const vt::StackEnv& env = vt::stack();
    // Keeps what opening the cache prints off the console; the capture lasts until SetUp returns.
    Capture quiet(1);
    velmora::models::Device::redisCache_DeviceSensorParameter = velmora::store::Cache::open(
        {prefix_, "127.0.0.1:" + std::to_string(env.redis_port), "0", ""});
  }

  void TearDown() override {
    // Googletest runs TearDown after a skipped SetUp too, when db_ is still empty; resetting an
    // empty unique_ptr does nothing.
    velmora::models::Device::redisCache_DeviceSensorParameter.reset();
    db_.reset();
  }

  // The admin connection answers with an empty string on success. A failed ASSERT returns from sql
  // alone, so the calling helper goes on to its next line.
  void sql(std::string_view text) { ASSERT_EQ(db_->admin().exec(text), "") << text; }

  void add(const Sensor& s) {
    sql("INSERT INTO device_sensor (t_sn, t_id, t_name, t_pid, t__class, t_datashow, t_sort, "
        "t_give, t__site) VALUES (" +
        lit(s.sn) + ", " + std::to_string(s.id) + ", " + lit_or_null(s.name) + ", " +
        std::to_string(s.pid) + ", " + lit_or_null(s.cls) + ", " + std::to_string(s.datashow) +
        ", " + std::to_string(s.sort) + ", " + std::to_string(s.give) + ", " + lit(s.site) + ")");
  }

  /// Inserts the limit set and returns its id.
  int64_t add(const LimitSet& p) {
    // std::to_string writes doubles with six decimals, so 2 is sent as 2.000000 and finer
    // fractions are rounded.
    sql("INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__tlower, t__tupper, "
        "t__r_hlower, t__r_hupper, t__state, t__send_state, create_time, update_time) VALUES (" +
        lit(p.sn) + ", " + std::to_string(p.id) + ", " + lit(p.name) + ", " + std::to_string(p.tl) +
        ", " + std::to_string(p.tu) + ", " + std::to_string(p.rhl) + ", " + std::to_string(p.rhu) +
        ", " + std::to_string(p.state) + ", " + std::to_string(p.send_state) + ", " +
        lit(p.create_time) + ", " + lit(p.update_time) + ")");
    // The database belongs to this test and IDs grow, so the highest ID is that of the row just
    // inserted.
    return std::stoll(db_->admin().value("SELECT MAX(ID) FROM device_sensor_parameter"));
  }

  void data_table(std::string_view sn) {
    // The serial becomes part of an identifier, so it stands between backticks and does not go
    // through lit.
    sql("CREATE TABLE `z_device_data_" + std::string(sn) +
        "` (ID int AUTO_INCREMENT NOT NULL PRIMARY KEY, t_id int, t_sp int, t_t double, t_rh "
        "double, t_site varchar(200), t_time datetime)");
  }

  void add(std::string_view sn, const Measurement& m) {
    sql("INSERT INTO `z_device_data_" + std::string(sn) +
        "` (t_id, t_sp, t_t, t_rh, t_site, t_time) VALUES (" + std::to_string(m.id) + ", " +
        std::to_string(m.sp) + ", " + std::to_string(m.t) + ", " + std::to_string(m.rh) + ", " +
        lit(m.site) + ", " + lit_or_null(m.time) + ")");
  }

  /// Stores `document` in the parameter cache under entry `key`.
  void cache(std::string_view key, std::string_view document) {
    // The entry expires after 60 seconds. Redis answers a successful SETEX with a simple string,
    // whose reply type is '+'.
    vt::RespValue r =
        vt::redis_command({"SETEX", prefix_ + ":" + std::string(key), "60", std::string(document)});
    ASSERT_EQ(r.type, '+') << r.text;
  }

  std::unique_ptr<vt::TestDatabase> db_;
  std::string prefix_;
};

}  // namespace device_test
