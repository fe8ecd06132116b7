/*
 * Non-template helpers behind the record templates: one settles a field's column name, the others
 * copy one result column into the struct member of the matching type.
 */
#include "models/record.hpp"

#include "models/Device/device_values.hpp"

namespace velmora::models::record::detail {

// An explicit column wins, as "ID" does for the field "Id".
std::string column_of(std::string_view name, std::string_view column) {
  if (!column.empty()) return std::string(column);
  return store::column_name(name);
}

void read_integer(const store::Row& row, std::size_t i, int64_t& out) { out = row.integer(i); }

void read_real(const store::Row& row, std::size_t i, float& out) {
  out = Device::narrow_float(row.real(i));
}

void read_text(const store::Row& row, std::size_t i, std::string& out) { out = row.text(i); }

void read_time(const store::Row& row, std::size_t i, Time& out) {
  out = Time::from_local(row.datetime(i));
}

}  // namespace velmora::models::record::detail
