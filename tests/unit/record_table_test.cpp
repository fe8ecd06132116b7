/*
 * Pins what the record tables produce at three points: the CREATE TABLE text made from a
 * declaration, the column list and value kinds of several selects, and the placing of row values
 * into struct members. Expected text and kinds are written out by hand, so a changed column, type,
 * default or order shows as a mismatch. The reading test uses a fake row whose values encode their
 * column index, so its expected numbers follow from the select lists checked in the test before
 * it. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/Account/admin.hpp"
#include "models/Device/company_serials.hpp"
#include "models/Device/device_data.hpp"
#include "models/Device/device_sensor.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/schema.hpp"
#include "store/schema.hpp"

namespace velmora::models {
namespace {

// Pairs a declaration with the full text expected from it. The table name is also used as the
// gtest name suffix, so it must be unique among the cases and made of letters, digits or
// underscores.
struct DeclarationCase {
  std::string table;
  // Held as a function pointer, so the declaration is fetched when the test body calls it, not
  // while the list of cases is built.
  const store::RecordDecl& (*record)();
  std::string create_table;
};

class RecordDeclarationTest : public ::testing::TestWithParam<DeclarationCase> {};

// The CREATE TABLE text carries every column, type, default and key, so it
// pins the whole declaration a record table produces.
TEST_P(RecordDeclarationTest, ProducesTheCreateTableText) {
  // The comparison is exact down to spaces and the heading lines. A column with a default ends in
  // a space and a comma, one without ends in a bare comma, and the last column has neither. The
  // engine name passed here must come back in the closing line.
  EXPECT_EQ(store::create_table_sql(GetParam().record(), "InnoDB"), GetParam().create_table);
}

// Column names match the struct members read further down with an underscore put before each inner
// capital: T_State is t__state, T_RHupper is t__r_hupper and CreateTime is create_time, while Id
// appears as ID. Like-named columns differ between tables, so a row can't be copied from one to
// another: t__msid is integer in device_parameter but bigint in device_sensor_parameter, and
// t_give defaults to 1 in device but 0 in device_sensor. The device and device_sensor tables are
// keyed by the text t_sn, so their key has no AUTO_INCREMENT, unlike the ID of the other tables.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordDeclarationTest,
    ::testing::ValuesIn(std::vector<DeclarationCase>{
        {"admin", models::schema::Admin,
         "-- --------------------------------------------------\n"
         "--  Table Structure for `vorn_server/models/Account.Admin`\n"
         "-- --------------------------------------------------\n"
         "CREATE TABLE IF NOT EXISTS `admin` (\n"
         "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
         "    `t_uuid` varchar(256),\n"
         "    `t_pid` integer,\n"
         "    `t_pids` varchar(200),\n"
         "    `t_power` integer NOT NULL DEFAULT 0 ,\n"
         "    `t_user` varchar(256),\n"
         "    `t_pass` varchar(256),\n"
         "    `t_name` varchar(256),\n"
         "    `t_phone` varchar(256),\n"
         "    `t_mail` varchar(200),\n"
         "    `t_wx` varchar(256),\n"
         "    `t__state` integer NOT NULL DEFAULT 1 ,\n"
         "    `create_time` datetime,\n"
         "    `update_time` datetime\n"
         ") ENGINE=InnoDB;"},
        {"product_type", models::schema::ProductType,
         "-- --------------------------------------------------\n"
         "--  Table Structure for `vorn_server/models/Product.ProductType`\n"
         "-- --------------------------------------------------\n"
         "CREATE TABLE IF NOT EXISTS `product_type` (\n"
         "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
         "    `t_name` varchar(256),\n"
         "    `t_model` varchar(256)\n"
         ") ENGINE=InnoDB;"},
        {"product_upgrade", models::schema::ProductUpgrade,
         "-- --------------------------------------------------\n"
         "--  Table Structure for `vorn_server/models/Product.ProductUpgrade`\n"
         "-- --------------------------------------------------\n"
         "CREATE TABLE IF NOT EXISTS `product_upgrade` (\n"
         "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
         "    `t_model` varchar(256),\n"
         "    `t_version` varchar(256),\n"
         "    `t_file` varchar(256),\n"
         "    `t_remarks` varchar(256),\n"
         "    `t_carryout` integer,\n"
         "    `create_time` datetime\n"
         ") ENGINE=InnoDB;"},
        {"device", models::schema::Device,
         "-- --------------------------------------------------\n"
         "--  Table Structure for `vorn_server/models/Device.Device`\n"
         "-- --------------------------------------------------\n"
         "CREATE TABLE IF NOT EXISTS `device` (\n"
         "    `t_sn` varchar(256) NOT NULL PRIMARY KEY,\n"
         "    `t_pid` integer,\n"
         "    `t__m_s_i_s_d_n` varchar(256),\n"
         "    `t_dev_name` varchar(256),\n"
         "    `t_protocol` integer NOT NULL DEFAULT 1 ,\n"
         "    `t__verify_time` datetime,\n"
         "    `t__calibration_time` datetime,\n"
         "    `t_ist` integer NOT NULL DEFAULT 1 ,\n"
         "    `t_ish` integer NOT NULL DEFAULT 1 ,\n"
         "    `t__dattery` integer,\n"
         "    `t__site` varchar(200),\n"
         "    `t_type` integer,\n"
         "    `t_give` integer NOT NULL DEFAULT 1 ,\n"
         "    `t_monitor` integer,\n"
         "    `t_online` integer NOT NULL DEFAULT 1 ,\n"
         "    `t_online_s` integer NOT NULL DEFAULT 0 ,\n"
         "    `t_model` varchar(200),\n"
         "    `t_sver` varchar(200),\n"
         "    `t_hver` varchar(200),\n"
         "    `t_imei` varchar(200),\n"
         "    `t_iccid` varchar(200),\n"
         "    `t__state` integer NOT NULL DEFAULT 1 ,\n"
         "    `create_time` datetime,\n"
         "    `update_time` datetime\n"
         ") ENGINE=InnoDB;"},
        {"device_parameter", models::schema::DeviceParameter,
         "-- --------------------------------------------------\n"
         "--  Table Structure for `vorn_server/models/Device.DeviceParameter`\n"
         "-- --------------------------------------------------\n"
         "CREATE TABLE IF NOT EXISTS `device_parameter` (\n"
         "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
         "    `t_sn` varchar(256),\n"
         "    `t_dev_name` varchar(256),\n"
         "    `t_upload_time` integer,\n"
         "    `t_save_time` integer,\n"
         "    `t_overrun_save` integer,\n"
         "    `t_overrun_alarm` integer,\n"
         "    `t_outage_alarm` integer,\n"
         "    `t_lost_alarm` integer,\n"
         "    `t_warning_time` integer,\n"
         "    `t_warning_delay` integer,\n"
         "    `t_battery_limit` integer,\n"
         "    `t_enwarning` integer,\n"
         "    `t_company` varchar(256) NOT NULL DEFAULT '' ,\n"
         "    `t_btname` varchar(256) NOT NULL DEFAULT '' ,\n"
         "    `t_btserver_i_d` varchar(256) NOT NULL DEFAULT '' ,\n"
         "    `t_btchar` varchar(256) NOT NULL DEFAULT '' ,\n"
         "    `t_dec_total` varchar(256) NOT NULL DEFAULT '' ,\n"
         "    `t_ch_dec_total` varchar(256) NOT NULL DEFAULT '' ,\n"
         "    `t_uuid` varchar(256),\n"
         "    `t__msid` integer NOT NULL DEFAULT 0 ,\n"
         "    `t__send_state` integer NOT NULL DEFAULT 0 ,\n"
         "    `t__state` integer NOT NULL DEFAULT 1 ,\n"
         "    `create_time` datetime,\n"
         "    `update_time` datetime\n"
         ") ENGINE=InnoDB;"},
        {"device_sensor", models::schema::DeviceSensor,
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
         ") ENGINE=InnoDB;"},
        {"device_sensor_parameter", models::schema::DeviceSensorParameter,
         "-- --------------------------------------------------\n"
         "--  Table Structure for `vorn_server/models/Device.DeviceSensorParameter`\n"
         "-- --------------------------------------------------\n"
         "CREATE TABLE IF NOT EXISTS `device_sensor_parameter` (\n"
         "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
         "    `t_sn` varchar(256),\n"
         "    `t_id` integer,\n"
         "    `t_name` varchar(256),\n"
         "    `t__tlower` double precision,\n"
         "    `t__tupper` double precision,\n"
         "    `t__r_hlower` double precision,\n"
         "    `t__r_hupper` double precision,\n"
         "    `t_enprel` integer NOT NULL DEFAULT 0 ,\n"
         "    `t_tprel` double precision,\n"
         "    `t_tpreu` double precision,\n"
         "    `t_hprel` double precision,\n"
         "    `t_hpreu` double precision,\n"
         "    `t_en` integer NOT NULL DEFAULT 0 ,\n"
         "    `t_free` integer NOT NULL DEFAULT 0 ,\n"
         "    `t_uuid` varchar(256),\n"
         "    `t__msid` bigint NOT NULL DEFAULT 0 ,\n"
         "    `t__send_state` integer NOT NULL DEFAULT 0 ,\n"
         "    `t__state` integer NOT NULL DEFAULT 0 ,\n"
         "    `create_time` datetime,\n"
         "    `update_time` datetime\n"
         ") ENGINE=InnoDB;"},
    }),
    [](const auto& info) { return info.param.table; });

// Holds the handwritten expectation beside what the code produced. The produced half is computed
// while the case list is built, so the loop below has only plain strings and vectors to compare.
struct SelectCase {
  std::string name;
  std::string columns;
  std::vector<store::Column> kinds;
  std::string produced_columns;
  std::vector<store::Column> produced_kinds;
};

// Copies the kinds of any type whose kinds member can be iterated into a vector, so that selects
// of different types fit the same SelectCase field and compare element by element, length
// included.
template <class S>
std::vector<store::Column> kinds_of(const S& s) {
  return {s.kinds.begin(), s.kinds.end()};
}

TEST(RecordSelect, ColumnListsAndKindsAreTheStatementsOwn) {
  using store::Column;
  // Names and kinds pair up by position, except in the history record and summary point cases.
  // There the names come from a function and the kinds from a separate values object, and the
  // closing t_time has no kind beside it: six names against five kinds, and four against three.
  // Adding a column to either of those means changing both sources in step. In the other cases the
  // two lists have equal length, such as fourteen each for admin.
  const std::vector<SelectCase> cases = {
      {"admin",
       "ID, t_uuid, t_pid, t_pids, t_power, t_user, t_pass, t_name, t_phone, t_mail, t_wx, "
       "t__state, create_time, update_time",
       {Column::integer, Column::text, Column::integer, Column::text, Column::integer, Column::text,
        Column::text, Column::text, Column::text, Column::text, Column::text, Column::integer,
        Column::datetime, Column::datetime},
       record::select_all(Account::kAdminTable).columns(),
       kinds_of(record::select_all(Account::kAdminTable))},
      {"directory",
       "t_sn, t_id, t_name, t_3dview, t_sort, t__dattery, t__site, t_monitor, t_datashow",
       {Column::text, Column::integer, Column::text, Column::text, Column::integer, Column::integer,
        Column::text, Column::integer, Column::integer},
       Device::kDeviceSensorDirectory.columns(),
       kinds_of(Device::kDeviceSensorDirectory)},
      {"limits",
       "t__tlower, t__tupper, t__r_hlower, t__r_hupper, t_enprel, t_tprel, t_tpreu, t_hprel, "
       "t_hpreu, t_en, t_free, create_time",
       {Column::real, Column::real, Column::real, Column::real, Column::integer, Column::real,
        Column::real, Column::real, Column::real, Column::integer, Column::integer,
        Column::datetime},
       Device::kDeviceSensorParameterLimits.columns(),
       kinds_of(Device::kDeviceSensorParameterLimits)},
      {"limit set map",
       "ID, t_name, t__tlower, t__tupper, t__r_hlower, t__r_hupper",
       {Column::integer, Column::text, Column::real, Column::real, Column::real, Column::real},
       Device::kLimitSetMapColumns.columns(),
       kinds_of(Device::kLimitSetMapColumns)},
      {"history record",
       "t_id, t_sp, t_t, t_rh, t_site, t_time",
       {Column::integer, Column::integer, Column::real, Column::real, Column::text},
       Device::history_record_columns(),
       kinds_of(Device::kDeviceDataHistoryValues)},
      {"summary point",
       "t_sp, t_t, t_rh, t_time",
       {Column::integer, Column::real, Column::real},
       Device::summary_point_columns(),
       kinds_of(Device::kDeviceDataPointValues)},
      {"company serials",
       "t_sn",
       {Column::text},
       Device::kCompanySerialColumns.columns(),
       kinds_of(Device::kCompanySerialColumns)},
  };
  for (const SelectCase& c : cases) {
    // Adds the case name to a failure, since all cases fail at the same two lines.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.produced_columns, c.columns);
    EXPECT_EQ(c.produced_kinds, c.kinds);
  }
}

// Column i answers with values made from i, so a field read from another
// position shows.
class NumberedRow : public store::Row {
 public:
  // No column is null, so the reads below always deal with present values; null handling is not
  // covered by this row.
  bool is_null(size_t) const override { return false; }
  // The kind shows as well as the position: column 4 is 104 as an integer, 4.5 as a real and "c4"
  // as text.
  int64_t integer(size_t i) const override { return 100 + static_cast<int64_t>(i); }
  // Halves are exact in binary floating point, so a value keeps its exact size when it is stored
  // in a float member; column 8 gives 8.5.
  double real(size_t i) const override { return 0.5 + static_cast<double>(i); }
  // The view points into static storage, so it stays valid after the row is gone. The index is not
  // checked against the array's length.
  std::string_view text(size_t i) const override { return kTexts[i]; }
  store::DateTime datetime(size_t i) const override {
    store::DateTime dt;
    dt.year = 2020;
    dt.month = 1;
    // The index serves as the day of January, so a datetime column must sit at index 1 to 31 to
    // give a real date. The ones read below are at 11, 12 and 13.
    dt.day = static_cast<int>(i);
    dt.null = false;
    return dt;
  }

 private:
  // Fourteen entries, c0 to c13, cover the admin select, the widest one read here. A select with a
  // text column at index 14 or above needs more entries first, or text() would read past the end.
  static constexpr std::string_view kTexts[] = {"c0", "c1", "c2", "c3",  "c4",  "c5",  "c6",
                                                "c7", "c8", "c9", "c10", "c11", "c12", "c13"};
};

TEST(RecordSelect, ReadsEachMemberFromItsOwnColumn) {
  const NumberedRow row;
  Device::DeviceSensor s;
  // Positions follow the select's own column list, not the table's. t_sort is the eighth column of
  // device_sensor but the fifth in this select, index 4, so T_sort must be 104; t_datashow is
  // seventh in the table and last here, index 8, which gives 108.
  Device::kDeviceSensorDirectory.read(row, s);
  EXPECT_EQ(s.T_sn, "c0");
  EXPECT_EQ(s.T_id, 101);
  EXPECT_EQ(s.T_name, "c2");
  EXPECT_EQ(s.T_3dview, "c3");
  EXPECT_EQ(s.T_sort, 104);
  EXPECT_EQ(s.T_Dattery, 105);
  EXPECT_EQ(s.T_Site, "c6");
  EXPECT_EQ(s.T_monitor, 107);
  EXPECT_EQ(s.T_datashow, 108);

  Device::DeviceSensorParameter p;
  // The same row serves a select of mostly real columns. t__r_hupper is at index 3 and reads 3.5,
  // and t_enprel, an integer between reals, is at index 4 and reads 104. A column inserted in the
  // select shifts every expected number after it.
  Device::kDeviceSensorParameterLimits.read(row, p);
  EXPECT_FLOAT_EQ(p.T_Tlower, 0.5F);
  EXPECT_FLOAT_EQ(p.T_RHupper, 3.5F);
  EXPECT_EQ(p.T_enprel, 104);
  EXPECT_FLOAT_EQ(p.T_hpreu, 8.5F);
  EXPECT_EQ(p.T_free, 110);
  // create_time is the twelfth column of this select, index 11, hence the eleventh of January. The
  // row sets no time of day, and midnight is expected.
  EXPECT_EQ(p.CreateTime.local_text(), "2020-01-11 00:00:00");

  Account::Admin a;
  // select_all takes the whole table in declaration order, so the indexes can be counted off the
  // admin CREATE TABLE text: ID is 0, t_pass 6, t__state 11 and update_time 13. A new column in
  // the middle of that table moves the later values checked here.
  record::select_all(Account::kAdminTable).read(row, a);
  EXPECT_EQ(a.Id, 100);
  EXPECT_EQ(a.T_pass, "c6");
  EXPECT_EQ(a.T_State, 111);
  EXPECT_EQ(a.UpdateTime.local_text(), "2020-01-13 00:00:00");
}

}  // namespace
}  // namespace velmora::models
