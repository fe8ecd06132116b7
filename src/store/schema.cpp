#include "store/schema.hpp"

#include <algorithm>
#include <utility>

#include "store/db.hpp"

namespace velmora::store {
namespace {

const std::string kRule(50, '-');

FieldDecl field(std::string_view name, FieldType type, int size = 0) {
  FieldDecl f;
  f.field = name;
  f.column = column_name(name);
  f.type = type;
  f.size = size;
  return f;
}

FieldDecl int_col(std::string_view name) { return field(name, FieldType::integer); }
FieldDecl bigint_col(std::string_view name) { return field(name, FieldType::bigint); }
FieldDecl real_col(std::string_view name) { return field(name, FieldType::real); }
FieldDecl text_col(std::string_view name, int size) { return field(name, FieldType::text, size); }

FieldDecl not_null(FieldDecl f, std::string default_value) {
  f.nullable = false;
  f.default_value = std::move(default_value);
  return f;
}

FieldDecl indexed(FieldDecl f) {
  f.indexed = true;
  return f;
}

FieldDecl primary(FieldDecl f) {
  f.nullable = false;
  f.key = Key::primary;
  return f;
}

FieldDecl id() {
  FieldDecl f = int_col("Id");
  f.column = "ID";
  f.nullable = false;
  f.key = Key::primary_auto_increment;
  return f;
}

FieldDecl create_time() {
  FieldDecl f = field("CreateTime", FieldType::datetime);
  f.column = "create_time";
  return f;
}

FieldDecl update_time() {
  FieldDecl f = field("UpdateTime", FieldType::datetime);
  f.column = "update_time";
  return f;
}

RecordDecl record(std::string_view package, std::string_view name, std::string_view table,
                  std::vector<FieldDecl> fields) {
  RecordDecl r;
  r.qualified_name = "vorn_server/" + std::string(package) + "." + std::string(name);
  r.table = table;
  r.fields = std::move(fields);
  return r;
}

bool numeric(FieldType type) { return type != FieldType::text && type != FieldType::datetime; }

// " DEFAULT 0 " or " DEFAULT '' " for a NOT NULL plain column; nothing else.
std::string default_clause(const FieldDecl& f) {
  if (f.nullable || f.key != Key::none || f.type == FieldType::datetime) return {};
  if (numeric(f.type)) return " DEFAULT " + f.default_value + " ";
  return " DEFAULT '" + f.default_value + "' ";
}

std::string indent(std::string_view statement) {
  std::string out = "    ";
  for (char c : statement) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::vector<const RecordDecl*>& registry() {
  static std::vector<const RecordDecl*> records;
  return records;
}

}  // namespace

std::string column_name(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 8);
  bool seen_other = false;  // a character other than '_' before this one
  for (size_t i = 0; i < field.size(); ++i) {
    char c = field[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0 && seen_other) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
    if (c != '_') seen_other = true;
  }
  return out;
}

std::string column_type(const FieldDecl& f) {
  switch (f.type) {
    case FieldType::integer:
      return "integer";
    case FieldType::bigint:
      return "bigint";
    case FieldType::real:
      return "double precision";
    case FieldType::text:
      return "varchar(" + std::to_string(f.size > 0 ? f.size : 255) + ")";
    case FieldType::datetime:
      return "datetime";
  }
  return {};
}

std::string index_name(const RecordDecl& record, const FieldDecl& field) {
  return record.table + "_" + field.column;
}

std::string column_definition(const FieldDecl& f) {
  std::string out = "`" + f.column + "` " + column_type(f);
  switch (f.key) {
    case Key::primary_auto_increment:
      return out + " AUTO_INCREMENT NOT NULL PRIMARY KEY";
    case Key::primary:
      return out + " NOT NULL PRIMARY KEY";
    case Key::none:
      break;
  }
  if (!f.nullable) out += " NOT NULL";
  return out + default_clause(f);
}

std::string create_table_sql(const RecordDecl& record, std::string_view engine) {
  std::string out = "-- " + kRule + "\n";
  out += "--  Table Structure for `" + record.qualified_name + "`\n";
  out += "-- " + kRule + "\n";
  out += "CREATE TABLE IF NOT EXISTS `" + record.table + "` (\n";
  for (size_t i = 0; i < record.fields.size(); ++i) {
    if (i > 0) out += ",\n";
    out += "    " + column_definition(record.fields[i]);
  }
  out += "\n) ENGINE=";
  out += engine;
  out += ";";
  return out;
}

std::string create_index_sql(const RecordDecl& record, const FieldDecl& field) {
  return "CREATE INDEX `" + index_name(record, field) + "` ON `" + record.table + "` (`" +
         field.column + "`);";
}

std::string add_column_sql(const RecordDecl& record, const FieldDecl& f) {
  std::string out = "ALTER TABLE `" + record.table + "` ADD COLUMN `" + f.column + "` ";
  out += column_type(f);
  if (!f.nullable) out += " NOT NULL";
  out += " ";
  return out + default_clause(f);
}

void register_record(const RecordDecl& record) { registry().push_back(&record); }

const std::vector<const RecordDecl*>& registered_records() { return registry(); }

bool sync_schema(const std::vector<const RecordDecl*>& records, std::string_view engine,
                 const LineSink& sink) {
  std::vector<std::string> tables;
  if (query("SELECT table_name FROM information_schema.tables WHERE table_type = 'BASE TABLE' "
            "AND table_schema = DATABASE()",
            {}, {Column::text}, [&](const Row& row) { tables.emplace_back(row.text(0)); })) {
    return false;
  }
  // Printing follows running, so a refused statement is the last line shown.
  auto run = [&](const std::string& sql) {
    std::error_code error = exec(sql);
    sink(indent(sql));
    return !error;
  };

  for (const RecordDecl* record : records) {
    const bool present = std::find(tables.begin(), tables.end(), record->table) != tables.end();
    if (!present) {
      sink("create table `" + record->table + "` ");
      if (!run(create_table_sql(*record, engine))) return false;
      for (const FieldDecl& f : record->fields) {
        if (f.indexed && !run(create_index_sql(*record, f))) return false;
      }
      sink("");
      continue;
    }

    sink("table `" + record->table + "` already exists, skip");
    std::vector<std::string> columns;
    if (query("SELECT COLUMN_NAME FROM information_schema.columns "
              "WHERE table_schema = DATABASE() AND table_name = ?",
              {std::string_view(record->table)}, {Column::text},
              [&](const Row& row) { columns.emplace_back(row.text(0)); })) {
      return false;
    }
    for (const FieldDecl& f : record->fields) {
      if (std::find(columns.begin(), columns.end(), f.column) != columns.end()) continue;
      sink("add column `" + record->qualified_name + "." + f.field + "` for table `" +
           record->table + "`");
      if (!run(add_column_sql(*record, f))) return false;
    }
    for (const FieldDecl& f : record->fields) {
      if (!f.indexed) continue;
      const std::string name = index_name(*record, f);
      int64_t count = 0;
      // A failing question counts as an absent index.
      std::error_code error = query(
          "SELECT COUNT(*) FROM information_schema.statistics "
          "WHERE table_schema = DATABASE() AND table_name = ? AND index_name = ?",
          {std::string_view(record->table), std::string_view(name)}, {Column::integer},
          [&](const Row& row) { count = row.integer(0); });
      if (!error && count > 0) continue;
      sink("create index `" + name + "` for table `" + record->table + "`");
      if (!run(create_index_sql(*record, f))) return false;
    }
  }
  return true;
}

namespace schema {

const RecordDecl& Admin() {
  static const RecordDecl decl = record(
      "models/Account", "Admin", "admin",
      {id(), text_col("T_uuid", 256), int_col("T_pid"), text_col("T_pids", 200),
       not_null(int_col("T_power"), "0"), text_col("T_user", 256), text_col("T_pass", 256),
       text_col("T_name", 256), text_col("T_phone", 256), text_col("T_mail", 200),
       text_col("T_wx", 256), not_null(int_col("T_State"), "1"), create_time(), update_time()});
  return decl;
}

const RecordDecl& ProductType() {
  static const RecordDecl decl = record("models/Product", "ProductType", "product_type",
                                        {id(), text_col("T_name", 256), text_col("T_model", 256)});
  return decl;
}

const RecordDecl& ProductUpgrade() {
  static const RecordDecl decl =
      record("models/Product", "ProductUpgrade", "product_upgrade",
             {id(), text_col("T_model", 256), text_col("T_version", 256), text_col("T_file", 256),
              text_col("T_remarks", 256), int_col("T_carryout"), create_time()});
  return decl;
}

const RecordDecl& Device() {
  static const RecordDecl decl = record("models/Device", "Device", "device",
                                        {primary(text_col("T_sn", 256)),
                                         indexed(int_col("T_pid")),
                                         text_col("T_MSISDN", 256),
                                         text_col("T_devName", 256),
                                         not_null(int_col("T_protocol"), "1"),
                                         field("T_VerifyTime", FieldType::datetime),
                                         field("T_CalibrationTime", FieldType::datetime),
                                         not_null(int_col("T_ist"), "1"),
                                         not_null(int_col("T_ish"), "1"),
                                         int_col("T_Dattery"),
                                         text_col("T_Site", 200),
                                         indexed(int_col("T_type")),
                                         indexed(not_null(int_col("T_give"), "1")),
                                         indexed(int_col("T_monitor")),
                                         indexed(not_null(int_col("T_online"), "1")),
                                         indexed(not_null(int_col("T_online_s"), "0")),
                                         text_col("T_model", 200),
                                         text_col("T_sver", 200),
                                         text_col("T_hver", 200),
                                         text_col("T_imei", 200),
                                         text_col("T_iccid", 200),
                                         indexed(not_null(int_col("T_State"), "1")),
                                         create_time(),
                                         update_time()});
  return decl;
}

const RecordDecl& DeviceParameter() {
  static const RecordDecl decl = record("models/Device", "DeviceParameter", "device_parameter",
                                        {id(),
                                         indexed(text_col("T_sn", 256)),
                                         text_col("T_devName", 256),
                                         int_col("T_uploadTime"),
                                         int_col("T_saveTime"),
                                         int_col("T_overrunSave"),
                                         int_col("T_overrunAlarm"),
                                         int_col("T_outageAlarm"),
                                         int_col("T_lostAlarm"),
                                         int_col("T_warningTime"),
                                         int_col("T_warningDelay"),
                                         int_col("T_batteryLimit"),
                                         int_col("T_enwarning"),
                                         not_null(text_col("T_company", 256), ""),
                                         not_null(text_col("T_btname", 256), ""),
                                         not_null(text_col("T_btserverID", 256), ""),
                                         not_null(text_col("T_btchar", 256), ""),
                                         not_null(text_col("T_decTotal", 256), ""),
                                         not_null(text_col("T_chDecTotal", 256), ""),
                                         text_col("T_uuid", 256),
                                         not_null(int_col("T_Msid"), "0"),
                                         not_null(int_col("T_SendState"), "0"),
                                         not_null(int_col("T_State"), "1"),
                                         create_time(),
                                         update_time()});
  return decl;
}

const RecordDecl& DeviceSensor() {
  static const RecordDecl decl = record(
      "models/Device", "DeviceSensor", "device_sensor",
      {primary(text_col("T_sn", 256)), int_col("T_id"), text_col("T_name", 256),
       indexed(int_col("T_pid")), text_col("T_Class", 256), text_col("T_Notice", 256),
       indexed(not_null(int_col("T_datashow"), "0")), indexed(not_null(int_col("T_sort"), "0")),
       text_col("T_3dview", 256), int_col("T_Dattery"), text_col("T_Site", 200),
       indexed(int_col("T_type")), indexed(not_null(int_col("T_give"), "0")),
       indexed(int_col("T_monitor")), indexed(not_null(int_col("T_online"), "0")),
       indexed(not_null(int_col("T_online_s"), "0")), create_time(), update_time()});
  return decl;
}

const RecordDecl& DeviceSensorParameter() {
  static const RecordDecl decl =
      record("models/Device", "DeviceSensorParameter", "device_sensor_parameter",
             {id(),
              indexed(text_col("T_sn", 256)),
              indexed(int_col("T_id")),
              text_col("T_name", 256),
              real_col("T_Tlower"),
              real_col("T_Tupper"),
              real_col("T_RHlower"),
              real_col("T_RHupper"),
              not_null(int_col("T_enprel"), "0"),
              real_col("T_tprel"),
              real_col("T_tpreu"),
              real_col("T_hprel"),
              real_col("T_hpreu"),
              not_null(int_col("T_en"), "0"),
              not_null(int_col("T_free"), "0"),
              text_col("T_uuid", 256),
              not_null(bigint_col("T_Msid"), "0"),
              not_null(int_col("T_SendState"), "0"),
              not_null(int_col("T_State"), "0"),
              create_time(),
              update_time()});
  return decl;
}

}  // namespace schema
}  // namespace velmora::store
