#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The tables the service declares: one declaration per record, the column
// naming rule and the statement texts that create or extend them.
namespace velmora::store {

// long_text: a text too long for a varchar beside the row's other columns.
enum class FieldType { integer, bigint, real, text, long_text, datetime };

enum class Key { none, primary, primary_auto_increment };

struct FieldDecl {
  std::string field;   // record field, e.g. "T_State"
  std::string column;  // e.g. "t__state"
  FieldType type = FieldType::integer;
  int size = 0;  // varchar length
  bool nullable = true;
  std::string default_value;  // for NOT NULL non-key, non-datetime columns
  Key key = Key::none;
  bool indexed = false;
};

/// A unique index over several columns, e.g. one sequence per company.
struct UniqueDecl {
  std::string name;                  // the index name
  std::vector<std::string> columns;  // in index order
};

struct RecordDecl {
  std::string qualified_name;  // e.g. "vorn_server/models/Device.DeviceSensor"
  std::string table;
  std::vector<FieldDecl> fields;  // in field order
  std::vector<UniqueDecl> unique;
};

/// The column derived from a field name: an underscore before every inner
/// capital that follows a non-underscore character, then lower case.
std::string column_name(std::string_view field);

/// The column type text, e.g. "varchar(256)" or "double precision".
std::string column_type(const FieldDecl& field);

/// "<table>_<column>": the name of a column's single-column index.
std::string index_name(const RecordDecl& record, const FieldDecl& field);

/// One column line of CREATE TABLE (without indentation).
std::string column_definition(const FieldDecl& field);

/// The commented CREATE TABLE statement with `engine` as the table engine.
std::string create_table_sql(const RecordDecl& record, std::string_view engine);

std::string create_index_sql(const RecordDecl& record, const FieldDecl& field);

std::string create_unique_sql(const RecordDecl& record, const UniqueDecl& unique);

std::string add_column_sql(const RecordDecl& record, const FieldDecl& field);

/// Adds `record` to the synchronised records, after those registered before.
void register_record(const RecordDecl& record);

/// The registered records in registration order.
const std::vector<const RecordDecl*>& registered_records();

/// Receives each printed line (or a statement's indented lines).
using LineSink = std::function<void(std::string_view)>;

/// Creates the missing tables, columns and indexes of `records` in the current
/// database of the pool, printing every step to `sink`; the first failing
/// statement or listing query ends it silently. Returns false then.
bool sync_schema(const std::vector<const RecordDecl*>& records, std::string_view engine,
                 const LineSink& sink);

}  // namespace velmora::store
