/*
 * Runs schema synchronisation against a real MySQL database and compares its printed lines and the
 * resulting tables, indexes and defaults with exact expectations. The tests call the synchroniser
 * in-process through sync(), run register_database() in a child process for its failure exits, and
 * start the whole service binary to check the same output from outside. all_records() ties these
 * together: its order determines the expected lines in both the in-process and the service tests.
 * Tests that look for repairs first synchronise or create a table, then alter the database and
 * synchronise again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "models/schema.hpp"
#include "store/db.hpp"
#include "store/registration.hpp"
#include "store/schema.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora::store {
namespace {

namespace schema = models::schema;

using testing::TestDatabase;

// The order is part of the expectations: already_exists_lines() yields one line per record in this
// order, and tests insert further lines at fixed offsets into that list. Adding or moving a record
// shifts those offsets and changes the table and index counts checked below.
const std::vector<const RecordDecl*>& all_records() {
  static const std::vector<const RecordDecl*> records = {&schema::Admin(),
                                                         &schema::ProductType(),
                                                         &schema::ProductUpgrade(),
                                                         &schema::Device(),
                                                         &schema::DeviceParameter(),
                                                         &schema::DeviceSensor(),
                                                         &schema::DeviceSensorParameter(),
                                                         &schema::ExcursionReview(),
                                                         &schema::Audit()};
  return records;
}

// Each sink call as printed: statements arrive as one call of several lines.
std::vector<std::string> sync(bool* finished = nullptr) {
  std::vector<std::string> lines;
  bool done = sync_schema(all_records(), default_engine(), [&](std::string_view text) {
    size_t start = 0;
    for (;;) {
      size_t end = text.find('\n', start);
      // On the last piece end is npos, so end - start is far too large and substr() cuts it to
      // what is left. A text that ends in a line feed therefore adds one empty line: "a\n" gives
      // "a" and "".
      lines.emplace_back(text.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  });
  if (finished != nullptr) *finished = done;
  return lines;
}

std::vector<std::string> already_exists_lines() {
  std::vector<std::string> lines;
  for (const RecordDecl* r : all_records()) {
    lines.push_back("table `" + r->table + "` already exists, skip");
  }
  return lines;
}

// Googletest builds a new fixture object for each test, so every test starts with its own
// TestDatabase and sees no tables from another.
class SchemaSync : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    // The optional delays construction until after the stack check. sync() hands sync_schema() no
    // database, so the pool has to be open before a test body calls it.
    db_.emplace();
    db_->open_pool();
  }
  std::optional<TestDatabase> db_;
};

TEST_F(SchemaSync, EmptyDatabaseGetsEveryTableAndIndex) {
  EXPECT_EQ(default_engine(), "InnoDB");
  bool finished = false;
  std::vector<std::string> lines = sync(&finished);
  ASSERT_TRUE(finished);

  const std::vector<std::string> product_type = {
      "create table `product_type` ",
      "    -- --------------------------------------------------",
      "    --  Table Structure for `vorn_server/models/Product.ProductType`",
      "    -- --------------------------------------------------",
      "    CREATE TABLE IF NOT EXISTS `product_type` (",
      "        `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,",
      "        `t_name` varchar(256),",
      "        `t_model` varchar(256)",
      "    ) ENGINE=InnoDB;",
      "",
  };
  auto at = std::find(lines.begin(), lines.end(), product_type.front());
  ASSERT_NE(at, lines.end());
  // Guards the range built next, which would otherwise run past the end of lines if the output
  // stopped inside the block.
  ASSERT_GE(static_cast<size_t>(lines.end() - at), product_type.size());
  EXPECT_EQ(std::vector<std::string>(at, at + static_cast<long>(product_type.size())),
            product_type);

  std::vector<std::string> creates;
  size_t index_statements = 0;
  // Sorts each line into one of three kinds by prefix; rfind(text, 0) == 0 means "starts with". A
  // CREATE UNIQUE INDEX line does not match the plain index prefix, so it is not counted and only
  // has its indentation checked.
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("create table ", 0) == 0) {
      creates.push_back(line);
      // Every table's block ends with an empty line before the next one.
      if (creates.size() > 1) {
        // i - 1 is in range here, because a second create line cannot be at index 0.
        EXPECT_EQ(lines[i - 1], "");
      }
    } else if (line.rfind("    CREATE INDEX `", 0) == 0) {
      ++index_statements;
    } else if (!line.empty()) {
      EXPECT_EQ(line.rfind("    ", 0), 0u) << "not indented: " << line;
    }
  }
  std::vector<std::string> expected_creates;
  for (const RecordDecl* r : all_records())
    expected_creates.push_back("create table `" + r->table + "` ");
  EXPECT_EQ(creates, expected_creates);
  // Plain indexes only. The database holds 21 secondary indexes, the extra one being the unique
  // index on velmora_audit.
  EXPECT_EQ(index_statements, 20u);
  EXPECT_EQ(lines.back(), "");

  auto& admin = db_->admin();
  EXPECT_EQ(admin.value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                        "DATABASE()"),
            "9");
  // The statistics view has one row per indexed column, so a two-column index such as
  // velmora_audit_company_seq would count twice without DISTINCT.
  EXPECT_EQ(admin.value("SELECT COUNT(DISTINCT table_name, index_name) FROM "
                        "information_schema.statistics WHERE table_schema = DATABASE() AND "
                        "index_name <> 'PRIMARY'"),
            "21");
  // The serial alone is the key of device_sensor.
  EXPECT_EQ(admin.exec("INSERT INTO device_sensor (t_sn, t_id) VALUES ('A1', 1)"), "");
  // exec() gives an empty string on success, so a non-empty one means the row was refused. The
  // same serial with another t_id must collide, which it would not if the key covered both
  // columns.
  EXPECT_NE(admin.exec("INSERT INTO device_sensor (t_sn, t_id) VALUES ('A1', 2)"), "");
  // Declared defaults hold for omitted columns.
  EXPECT_EQ(admin.exec("INSERT INTO device_parameter (t_sn) VALUES ('A1')"), "");
  EXPECT_EQ(admin.rows("SELECT t_company, t__state, t__msid FROM device_parameter"),
            (std::vector<std::vector<std::string>>{{"", "1", "0"}}));
}

TEST_F(SchemaSync, SecondRunOnlySkips) {
  sync();
  EXPECT_EQ(sync(), already_exists_lines());
}

TEST_F(SchemaSync, MissingColumnAndIndexAreAdded) {
  sync();
  // MySQL drops an index once its last column is gone, so this also removes
  // device_sensor_t_online_s. That is why both a column and an index are expected to be added
  // back.
  ASSERT_EQ(db_->admin().exec("ALTER TABLE device_sensor DROP COLUMN t_online_s"), "");
  // Undeclared columns and changed types stay unmentioned.
  ASSERT_EQ(db_->admin().exec("ALTER TABLE device_sensor ADD COLUMN extra int, "
                              "MODIFY t_name varchar(20)"),
            "");
  std::vector<std::string> expected = already_exists_lines();
  // device_sensor is the sixth record, at index 5, so offset 6 puts the new lines directly behind
  // its own line.
  auto after = expected.begin() + 6;  // after the device_sensor line
  expected.insert(after,
                  {"add column `vorn_server/models/Device.DeviceSensor.T_online_s` for table "
                   "`device_sensor`",
                   "    ALTER TABLE `device_sensor` ADD COLUMN `t_online_s` integer NOT NULL  "
                   "DEFAULT 0 ",
                   "create index `device_sensor_t_online_s` for table `device_sensor`",
                   "    CREATE INDEX `device_sensor_t_online_s` ON `device_sensor` "
                   "(`t_online_s`);"});
  // Comparing the whole output also proves that the extra column and the narrowed t_name produce
  // no line.
  EXPECT_EQ(sync(), expected);
  EXPECT_EQ(sync(), already_exists_lines());
}

TEST_F(SchemaSync, MissingUniqueIndexIsAdded) {
  sync();
  ASSERT_EQ(db_->admin().exec("DROP INDEX velmora_audit_company_seq ON velmora_audit"), "");
  std::vector<std::string> expected = already_exists_lines();
  // There are nine lines and velmora_audit is the last, so offset 9 is the end of the list.
  expected.insert(expected.begin() + 9,
                  {"create index `velmora_audit_company_seq` for table `velmora_audit`",
                   "    CREATE UNIQUE INDEX `velmora_audit_company_seq` ON `velmora_audit` "
                   "(`t_pid`, `t_seq`);"});
  EXPECT_EQ(sync(), expected);
  // The second row repeats the pair (1, 1), which a plain index would accept.
  EXPECT_NE(db_->admin().exec("INSERT INTO velmora_audit (t_pid, t_seq) VALUES (1, 1), (1, 1)"),
            "");
}

TEST_F(SchemaSync, CapitalisedColumnIsMissingAndTheDuplicateEndsTheRun) {
  std::string admin_table = create_table_sql(schema::Admin(), "InnoDB");
  // The quoted name is 10 characters with its backticks, and the replacement has the same length.
  // MySQL ignores case in column names, so the synchroniser reports the column as missing but the
  // server refuses to add it as a duplicate.
  admin_table.replace(admin_table.find("`t__state`"), 10, "`T__STATE`");
  ASSERT_EQ(db_->admin().exec(admin_table), "");

  // Starts as true so that the false checked below can only come from sync().
  bool finished = true;
  EXPECT_EQ(sync(&finished),
            (std::vector<std::string>{
                "table `admin` already exists, skip",
                "add column `vorn_server/models/Account.Admin.T_State` for table `admin`",
                "    ALTER TABLE `admin` ADD COLUMN `t__state` integer NOT NULL  DEFAULT 1 "}));
  EXPECT_FALSE(finished);
  // Only the table made by hand exists: the run ended at admin, before it created any later
  // record's table.
  EXPECT_EQ(db_->admin().value("SELECT COUNT(*) FROM information_schema.tables WHERE "
                               "table_schema = DATABASE()"),
            "1");
}

TEST_F(SchemaSync, TableWithoutPrimaryKeyKeepsNone) {
  ASSERT_EQ(db_->admin().exec("CREATE TABLE product_type (t_name varchar(10))"), "");
  std::vector<std::string> lines = sync();
  auto at = std::find(lines.begin(), lines.end(), "table `product_type` already exists, skip");
  // Covers both a missing line, where the distance is 0, and the reads of at[1] and at[2].
  ASSERT_GE(lines.end() - at, 3);
  EXPECT_EQ(at[1],
            "add column `vorn_server/models/Product.ProductType.Id` for table `product_type`");
  // Unlike the column in CREATE TABLE, the added one has neither AUTO_INCREMENT nor PRIMARY KEY.
  EXPECT_EQ(at[2], "    ALTER TABLE `product_type` ADD COLUMN `ID` integer NOT NULL ");
  // PRIMARY is not filtered out here, so 0 means that the table has no key of any kind.
  EXPECT_EQ(db_->admin().value("SELECT COUNT(*) FROM information_schema.statistics WHERE "
                               "table_schema = DATABASE() AND table_name = 'product_type'"),
            "0");
}

// register_database() ends the process, so it runs in a child; its console
// line goes to standard output, which the child points at standard error.
struct RegistrationCase {
  // Becomes the test name's suffix, for which googletest accepts only letters and digits.
  std::string name;
  std::string url_port;
  bool wrong_password;
  // A regular expression appended to the time stamp pattern, so the dots of an address need
  // escaping.
  std::string pattern;
};

class RegistrationFailure : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(RegistrationFailure, PrintsTheOrmLineAndExitsWithStatus2) {
  VELMORA_REQUIRE_STACK();
  // In this style the child starts the test binary afresh and runs this test again up to the
  // EXPECT_EXIT, instead of continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RegistrationCase& c = GetParam();
  const std::string url = c.url_port;
  const std::string stamp = "\\[ORM\\][0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // The settings are assigned in the child only, so the parent's conf values stay as they were. If
  // register_database() returned, the child would leave with status 0 and fail the expected 2.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        conf::MysqlServer_UrlPort = url;
        conf::MysqlServer_Database = testing::stack().mysql_database;
        conf::MysqlServer_Username = testing::stack().mysql_user;
        conf::MysqlServer_Password =
            c.wrong_password ? "not-the-password" : testing::stack().mysql_password;
        register_database();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2), stamp + c.pattern);
}

// These values are built when googletest registers the tests, before any stack check runs. The
// fallback port keeps std::string from being built from a null pointer when the variable is unset.
INSTANTIATE_TEST_SUITE_P(
    Settings, RegistrationFailure,
    ::testing::Values(
        RegistrationCase{"WrongPassword",
                         "127.0.0.1:" + std::string(std::getenv("VELMORA_MYSQL_PORT")
                                                        ? std::getenv("VELMORA_MYSQL_PORT")
                                                        : "1"),
                         true, "register db Ping `default`, Access denied"},
        RegistrationCase{"NoPort", "127.0.0.1", false,
                         "register db `default`, address `127\\.0\\.0\\.1` has no port"},
        RegistrationCase{
            "PortNotANumber", "127.0.0.1:db", false,
            "register db `default`, address `127\\.0\\.0\\.1:db` has an invalid port"}),
    [](const auto& info) { return info.param.name; });

// The whole service: the records its modules register, in their order, and
// the stop when the database does not answer.
class ServiceStart : public ::testing::Test {
 protected:
  void SetUp() override { VELMORA_REQUIRE_STACK(); }

  // Stdout after the build's OS line once `last` was printed.
  static std::vector<std::string> start_until(const std::string& conf, const std::string& last) {
    // Declared before the child process, so it is destroyed after it.
    testing::ServiceDir dir(conf);
    testing::ChildProcess service({testing::velmora_binary()}, dir.path());
    EXPECT_TRUE(service.wait_for_out(last, std::chrono::seconds(60))) << service.out();
    std::string out = service.stop().out;
    std::vector<std::string> lines;
    size_t start = out.find("\nlinux\n");
    if (start == std::string::npos) return lines;
    // The marker "\nlinux\n" is 7 characters long, so start moves to the first character after it.
    // The size check stops an output ending in a line feed from adding an empty last line.
    for (start += 7; start < out.size();) {
      size_t end = out.find('\n', start);
      lines.push_back(out.substr(start, end - start));
      // The stored line has lost its line feed, so one is put back to compare it with last.
      // Stopping there leaves out what the service prints later, so a caller can compare the whole
      // list.
      if (lines.back() + "\n" == last || end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }
};

TEST_F(ServiceStart, SynchronisesTheRegisteredRecordsInOrder) {
  // Both starts use this one database: the first fills it and the second must find every table
  // present.
  TestDatabase db;
  const std::string conf = testing::stack_app_conf(db.name());
  std::vector<std::string> first = start_until(
      conf,
      "CREATE UNIQUE INDEX `velmora_audit_company_seq` ON `velmora_audit` (`t_pid`, `t_seq`);\n");
  std::vector<std::string> creates;
  for (const std::string& line : first) {
    // Keeps only the table headings, so other service output between them does not matter.
    if (line.rfind("create table", 0) == 0) creates.push_back(line);
  }
  std::vector<std::string> expected;
  for (const RecordDecl* r : all_records()) expected.push_back("create table `" + r->table + "` ");
  EXPECT_EQ(creates, expected);

  EXPECT_EQ(start_until(conf, "table `velmora_audit` already exists, skip\n"),
            already_exists_lines());
}

TEST_F(ServiceStart, UnreachableDatabaseStopsWithStatus2) {
  std::string conf = testing::stack_app_conf("velmora");
  const std::string key = "MysqlServer_UrlPort = ";
  size_t at = conf.find(key) + key.size();
  // Replaces the value up to the end of its line, leaving the other settings untouched.
  conf.replace(at, conf.find('\n', at) - at, "127.0.0.1:" + std::to_string(testing::unused_port()));
  testing::ProcessResult result = testing::run_velmora(conf, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  // The text after the comma may be any error message, but the line must be the last thing
  // printed.
  EXPECT_THAT(result.out, ::testing::ContainsRegex(
                              "\n\\[ORM\\][0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                              "register db Ping `default`, [^\n]+\n$"));
}

}  // namespace
}  // namespace velmora::store
