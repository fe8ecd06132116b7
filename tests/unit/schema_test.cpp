/*
 * Pins the exact SQL text and column names that the store layer derives from the record
 * declarations in models::schema. Field names go through column_name, field declarations through
 * column_definition and add_column_sql, and whole records through create_table_sql and
 * create_index_sql. The results are compared character by character, odd spacing included, so a
 * harmless-looking change to the text fails here. The last tests check the declarations
 * themselves: table names, field counts, which fields are indexed and in what order, and defaults
 * that differ between tables. No database is opened, and the tests share no changing state.
 */
#include "models/schema.hpp"
#include "store/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::store {
namespace {

namespace schema = models::schema;

// One row of the naming table: a field name as declared and the column name it must turn into.
struct NamingCase {
  std::string field;
  std::string column;
};

class ColumnNameTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(ColumnNameTest, FollowsTheNamingRule) {
  EXPECT_EQ(column_name(GetParam().field), GetParam().column);
}

// A capital letter gets an underscore in front and is lowered, while underscores already in the
// name stay. So T_State gives t__state, with one underscore from the name and one from the capital
// S, and a run of capitals is split letter by letter, as T_MSISDN shows. Digits and small letters
// add nothing, which keeps T_3dview at t_3dview. In __AB only B gets an extra underscore, because
// A has nothing but underscores before it.
INSTANTIATE_TEST_SUITE_P(
    Fields, ColumnNameTest,
    ::testing::Values(NamingCase{"T_sn", "t_sn"}, NamingCase{"T_State", "t__state"},
                      NamingCase{"T_RHlower", "t__r_hlower"},
                      NamingCase{"T_RHupper", "t__r_hupper"},
                      NamingCase{"T_MSISDN", "t__m_s_i_s_d_n"},
                      NamingCase{"T_btserverID", "t_btserver_i_d"},
                      NamingCase{"T_3dview", "t_3dview"}, NamingCase{"T_devName", "t_dev_name"},
                      NamingCase{"Id", "id"},
                      // Leading underscores count as nothing before.
                      NamingCase{"_Tx", "_tx"}, NamingCase{"__AB", "__a_b"}, NamingCase{"", ""}));

// Finds a field by its declared name, not its column name, and returns a reference into the
// record. The match is exact, so case counts. A miss is reported as a test failure that does not
// stop the test.
const FieldDecl& field_of(const RecordDecl& record, std::string_view name) {
  for (const FieldDecl& f : record.fields) {
    if (f.field == name) return f;
  }
  // Static, because the function returns a reference: a local object would be gone by the time the
  // caller reads it after a miss.
  static const FieldDecl none;
  ADD_FAILURE() << "no field " << name << " in " << record.table;
  return none;
}

TEST(StatementText, ProductTypeCreateTable) {
  // The key column is written as `ID` in capitals, although column_name turns Id into id, so the
  // key does not simply follow the naming rule. The engine name passed in ends up in the closing
  // line.
  EXPECT_EQ(create_table_sql(schema::ProductType(), "InnoDB"),
            "-- --------------------------------------------------\n"
            "--  Table Structure for `vorn_server/models/Product.ProductType`\n"
            "-- --------------------------------------------------\n"
            "CREATE TABLE IF NOT EXISTS `product_type` (\n"
            "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
            "    `t_name` varchar(256),\n"
            "    `t_model` varchar(256)\n"
            ") ENGINE=InnoDB;");
}

TEST(StatementText, DeviceSensorCreateTableCarriesKeyDefaultsAndEngine) {
  // A default is followed by a space, so those lines end in a space and a comma, while columns
  // without a default end directly in the comma. The last column has no comma. Columns come out in
  // a fixed order, starting with a text key that has no AUTO_INCREMENT.
  EXPECT_EQ(create_table_sql(schema::DeviceSensor(), "Aria"),
            "-- --------------------------------------------------\n"
            "--  Table Structure for `vorn_server/models/Device.DeviceSensor`\n"
            "-- --------------------------------------------------\n"
            "CREATE TABLE IF NOT EXISTS `device_sensor` (\n"
            "    `t_sn` varchar(256) NOT NULL PRIMARY KEY,\n"
            "    `t_id` integer,\n"
            "    `t_name` varchar(256),\n"
            "    `t_pid` integer,\n"
            "    `t__class` varchar(256),\n"
            "    `t__notice` varchar(256),\n"
            "    `t_datashow` integer NOT NULL DEFAULT 0 ,\n"
            "    `t_sort` integer NOT NULL DEFAULT 0 ,\n"
            "    `t_3dview` varchar(256),\n"
            "    `t__dattery` integer,\n"
            "    `t__site` varchar(200),\n"
            "    `t_type` integer,\n"
            "    `t_give` integer NOT NULL DEFAULT 0 ,\n"
            "    `t_monitor` integer,\n"
            "    `t_online` integer NOT NULL DEFAULT 0 ,\n"
            "    `t_online_s` integer NOT NULL DEFAULT 0 ,\n"
            "    `create_time` datetime,\n"
            "    `update_time` datetime\n"
            ") ENGINE=Aria;");
}

// Expected texts for one field in both forms: the column line used when a table is created, and
// the statement that adds the column to an existing table.
struct DefinitionCase {
  // Held as a function pointer, so the record is fetched when the test runs and not while the case
  // table is being built.
  const RecordDecl& (*record)();
  std::string field;
  std::string definition;
  std::string add_column;
};

class DefinitionTest : public ::testing::TestWithParam<DefinitionCase> {};

TEST_P(DefinitionTest, ColumnAndAddColumnTexts) {
  const RecordDecl& record = GetParam().record();
  // If the name is misspelled, field_of reports it and hands back an empty declaration, so the
  // comparisons below fail as well.
  const FieldDecl& f = field_of(record, GetParam().field);
  EXPECT_EQ(column_definition(f), GetParam().definition);
  EXPECT_EQ(add_column_sql(record, f), GetParam().add_column);
}

// The two forms space things differently, and both are pinned. ADD COLUMN has two spaces between
// NOT NULL and DEFAULT where the column line has one, and it ends in a space even without a
// default, as in "datetime ". Long expected texts are split into adjacent literals that join with
// nothing in between, so the spaces at the split count. T_Msid appears twice because it is bigint
// in one table and integer in the other.
INSTANTIATE_TEST_SUITE_P(
    Columns, DefinitionTest,
    ::testing::Values(
        DefinitionCase{schema::DeviceSensor, "T_datashow",
                       "`t_datashow` integer NOT NULL DEFAULT 0 ",
                       "ALTER TABLE `device_sensor` ADD COLUMN `t_datashow` integer NOT NULL  "
                       "DEFAULT 0 "},
        DefinitionCase{schema::DeviceSensor, "T_online_s",
                       "`t_online_s` integer NOT NULL DEFAULT 0 ",
                       "ALTER TABLE `device_sensor` ADD COLUMN `t_online_s` integer NOT NULL  "
                       "DEFAULT 0 "},
        DefinitionCase{schema::DeviceParameter, "T_company",
                       "`t_company` varchar(256) NOT NULL DEFAULT '' ",
                       "ALTER TABLE `device_parameter` ADD COLUMN `t_company` varchar(256) NOT "
                       "NULL  DEFAULT '' "},
        DefinitionCase{schema::Admin, "T_State", "`t__state` integer NOT NULL DEFAULT 1 ",
                       "ALTER TABLE `admin` ADD COLUMN `t__state` integer NOT NULL  DEFAULT 1 "},
        DefinitionCase{schema::Admin, "T_uuid", "`t_uuid` varchar(256)",
                       "ALTER TABLE `admin` ADD COLUMN `t_uuid` varchar(256) "},
        DefinitionCase{schema::Admin, "UpdateTime", "`update_time` datetime",
                       "ALTER TABLE `admin` ADD COLUMN `update_time` datetime "},
        // Keys lose their key attributes when added later.
        DefinitionCase{schema::Admin, "Id", "`ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY",
                       "ALTER TABLE `admin` ADD COLUMN `ID` integer NOT NULL "},
        DefinitionCase{schema::Device, "T_sn", "`t_sn` varchar(256) NOT NULL PRIMARY KEY",
                       "ALTER TABLE `device` ADD COLUMN `t_sn` varchar(256) NOT NULL "},
        DefinitionCase{schema::Device, "T_MSISDN", "`t__m_s_i_s_d_n` varchar(256)",
                       "ALTER TABLE `device` ADD COLUMN `t__m_s_i_s_d_n` varchar(256) "},
        DefinitionCase{schema::DeviceSensorParameter, "T_Msid",
                       "`t__msid` bigint NOT NULL DEFAULT 0 ",
                       "ALTER TABLE `device_sensor_parameter` ADD COLUMN `t__msid` bigint NOT "
                       "NULL  DEFAULT 0 "},
        DefinitionCase{schema::DeviceParameter, "T_Msid", "`t__msid` integer NOT NULL DEFAULT 0 ",
                       "ALTER TABLE `device_parameter` ADD COLUMN `t__msid` integer NOT NULL  "
                       "DEFAULT 0 "},
        DefinitionCase{schema::DeviceSensorParameter, "T_RHupper", "`t__r_hupper` double precision",
                       "ALTER TABLE `device_sensor_parameter` ADD COLUMN `t__r_hupper` double "
                       "precision "}));

TEST(StatementText, CreateIndex) {
  const RecordDecl& ds = schema::DeviceSensor();
  // The index name is the table name, an underscore and the column name: device_sensor and t_pid
  // give device_sensor_t_pid.
  EXPECT_EQ(create_index_sql(ds, field_of(ds, "T_pid")),
            "CREATE INDEX `device_sensor_t_pid` ON `device_sensor` (`t_pid`);");
}

TEST(Declarations, TablesAndIndexesInOrder) {
  struct Expected {
    const RecordDecl& record;
    std::string table;
    // Pins the number of declared fields, so adding or dropping one fails here until the figure is
    // changed too. The 18 for device_sensor matches the columns listed in its CREATE TABLE text
    // above.
    size_t fields;
    std::vector<std::string> indexes;
  };
  const std::vector<Expected> expected = {
      {schema::Admin(), "admin", 14, {}},
      {schema::ProductType(), "product_type", 3, {}},
      {schema::ProductUpgrade(), "product_upgrade", 7, {}},
      {schema::Device(),
       "device",
       24,
       {"device_t_pid", "device_t_type", "device_t_give", "device_t_monitor", "device_t_online",
        "device_t_online_s", "device_t__state"}},
      {schema::DeviceParameter(), "device_parameter", 25, {"device_parameter_t_sn"}},
      {schema::DeviceSensor(),
       "device_sensor",
       18,
       {"device_sensor_t_pid", "device_sensor_t_datashow", "device_sensor_t_sort",
        "device_sensor_t_type", "device_sensor_t_give", "device_sensor_t_monitor",
        "device_sensor_t_online", "device_sensor_t_online_s"}},
      {schema::DeviceSensorParameter(),
       "device_sensor_parameter",
       21,
       {"device_sensor_parameter_t_sn", "device_sensor_parameter_t_id"}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.table);
    EXPECT_EQ(e.record.table, e.table);
    EXPECT_EQ(e.record.fields.size(), e.fields);
    // Names are gathered in declaration order and compared as vectors, so moving an indexed field
    // past another one fails just like a missing index. Tables without indexes must yield an empty
    // list.
    std::vector<std::string> indexes;
    for (const FieldDecl& f : e.record.fields) {
      if (f.indexed) indexes.push_back(index_name(e.record, f));
    }
    EXPECT_EQ(indexes, e.indexes);
  }
}

// Guards against copying one table's declaration to another: T_give defaults to 1 for a device but
// to 0 for a sensor.
TEST(Declarations, DeviceDefaultsDifferFromDeviceSensor) {
  // Same field names, different declared defaults.
  EXPECT_EQ(column_definition(field_of(schema::Device(), "T_give")),
            "`t_give` integer NOT NULL DEFAULT 1 ");
  EXPECT_EQ(column_definition(field_of(schema::DeviceSensor(), "T_give")),
            "`t_give` integer NOT NULL DEFAULT 0 ");
  EXPECT_EQ(column_definition(field_of(schema::DeviceSensorParameter(), "T_State")),
            "`t__state` integer NOT NULL DEFAULT 0 ");
  EXPECT_EQ(column_definition(field_of(schema::Device(), "T_VerifyTime")),
            "`t__verify_time` datetime");
}

}  // namespace
}  // namespace velmora::store
