/*
 * Brings the database up to the declared records by adding what is missing. register_record()
 * collects the declarations, the *_sql functions turn them into statements, and sync_schema()
 * compares them with information_schema and runs what is needed. Existing columns are neither
 * changed nor dropped, and the first refused statement ends the run. What ran before it stays in
 * place, and a later run carries on from there.
 */
#include "store/schema.hpp"

#include <algorithm>

#include "store/db.hpp"

namespace velmora::store {
namespace {

const std::string kRule(50, '-');

// Defined by exclusion: a new FieldType counts as numeric, and its default goes unquoted, unless
// it is added here.
bool numeric(FieldType type) {
  return type != FieldType::text && type != FieldType::long_text && type != FieldType::datetime;
}

// " DEFAULT 0 " or " DEFAULT '' " for a NOT NULL plain column; nothing else.
std::string default_clause(const FieldDecl& f) {
  // A TEXT column takes no DEFAULT on every server version.
  if (f.nullable || f.key != Key::none || f.type == FieldType::datetime ||
      f.type == FieldType::long_text) {
    return {};
  }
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

// Built on first use, so records can be registered from static initialisers in whatever order
// those run.
std::vector<const RecordDecl*>& registry() {
  static std::vector<const RecordDecl*> records;
  return records;
}

}  // namespace

// "UserName" becomes "user_name" and "ID" becomes "i_d", since each capital gets its own
// underscore. Leading underscores add none ("_Id" gives "_id"), but a later one is doubled:
// "User_Name" gives "user__name". Existing columns are found by name, so a change to this rule
// would make sync_schema() add new columns.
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
      // `size` matters only for text: 32 gives varchar(32), 0 gives varchar(255).
      return "varchar(" + std::to_string(f.size > 0 ? f.size : 255) + ")";
    case FieldType::long_text:
      return "mediumtext";
    case FieldType::datetime:
      return "datetime";
  }
  return {};
}

// Table "users" and column "email" give "users_email". sync_schema() looks indexes up by this
// name, so another scheme would create second indexes beside the old ones.
std::string index_name(const RecordDecl& record, const FieldDecl& field) {
  return record.table + "_" + field.column;
}

// Key columns return early, so their `nullable` and default are ignored. A plain text column
// `name` of size 32 with an empty default gives "`name` varchar(32) NOT NULL DEFAULT '' ".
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
    // The comma goes before each column but the first, because SQL refuses one after the last.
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

// The declared order of `columns` is the order in the index, which decides the prefixes that
// lookups can use.
std::string create_unique_sql(const RecordDecl& record, const UniqueDecl& unique) {
  std::string out = "CREATE UNIQUE INDEX `" + unique.name + "` ON `" + record.table + "` (";
  for (size_t i = 0; i < unique.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + unique.columns[i] + "`";
  }
  return out + ");";
}

// In a table that already has rows, the DEFAULT is also the value those rows receive. Key
// attributes are not written here.
std::string add_column_sql(const RecordDecl& record, const FieldDecl& f) {
  std::string out = "ALTER TABLE `" + record.table + "` ADD COLUMN `" + f.column + "` ";
  out += column_type(f);
  if (!f.nullable) out += " NOT NULL";
  out += " ";
  return out + default_clause(f);
}

// Only the pointer is kept, so the record must outlive the registry. Registration order is the
// order in which sync_schema() goes through the tables.
void register_record(const RecordDecl& record) { registry().push_back(&record); }

const std::vector<const RecordDecl*>& registered_records() { return registry(); }

bool sync_schema(const std::vector<const RecordDecl*>& records, std::string_view engine,
                 const LineSink& sink) {
  std::vector<std::string> tables;
  // The callback collects the names; a true result is an error code, and without the list nothing
  // is created. The list is read once and not refreshed as tables are added.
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
      // If an index is refused here the table remains; the next run finds it present and adds the
      // missing indexes through the branch below.
      for (const FieldDecl& f : record->fields) {
        if (f.indexed && !run(create_index_sql(*record, f))) return false;
      }
      for (const UniqueDecl& u : record->unique) {
        if (!run(create_unique_sql(*record, u))) return false;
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
      // Compared by name alone, so a changed type, size or default in the declaration does not
      // reach an existing column.
      if (std::find(columns.begin(), columns.end(), f.column) != columns.end()) continue;
      sink("add column `" + record->qualified_name + "." + f.field + "` for table `" +
           record->table + "`");
      if (!run(add_column_sql(*record, f))) return false;
    }
    // A failing question counts as an absent index.
    auto index_present = [&](const std::string& name) {
      int64_t count = 0;
      std::error_code error = query(
          "SELECT COUNT(*) FROM information_schema.statistics "
          "WHERE table_schema = DATABASE() AND table_name = ? AND index_name = ?",
          {std::string_view(record->table), std::string_view(name)}, {Column::integer},
          [&](const Row& row) { count = row.integer(0); });
      // The statistics table has one row per indexed column, so an index over two columns counts
      // 2; hence the test for more than 0. After a failed question the CREATE is tried, and if the
      // index does exist the server refuses it and the run ends.
      return !error && count > 0;
    };
    // Indexes follow the column loop, since they may cover a column it has just added.
    for (const FieldDecl& f : record->fields) {
      if (!f.indexed) continue;
      const std::string name = index_name(*record, f);
      if (index_present(name)) continue;
      sink("create index `" + name + "` for table `" + record->table + "`");
      if (!run(create_index_sql(*record, f))) return false;
    }
    for (const UniqueDecl& u : record->unique) {
      if (index_present(u.name)) continue;
      sink("create index `" + u.name + "` for table `" + record->table + "`");
      // The server refuses a unique index while existing rows hold duplicates, which ends the run
      // before the remaining records.
      if (!run(create_unique_sql(*record, u))) return false;
    }
  }
  return true;
}

}  // namespace velmora::store
