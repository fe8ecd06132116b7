/*
 * Builds the sensor directory of a company and writes its items as JSON.
 * Read_DeviceSensor_class_ALL_1() turns the filters into LIKE patterns, runs the page and count
 * statements concurrently over the same conditions, and then attaches a limit set to each sensor
 * by position. The first error is returned, but whatever was read successfully stays in the
 * result.
 */
#include "models/Device/device_sensor.hpp"

#include <string>

#include "conf/config.hpp"
#include "console/console.hpp"
#include "models/Device/device_data_json.hpp"
#include "store/db.hpp"

namespace velmora::models::Device {

// The two nested objects need key() before their own write_json(), since member() is used for
// plain values only.
void write_json(json::Writer& w, const DeviceSensor_R& r) {
  w.begin_object();
  w.member("T_sn", r.T_sn);
  w.member("T_id", r.T_id);
  w.member("T_name", r.T_name);
  w.member("T_3dview", r.T_3dview);
  w.member("T_sort", r.T_sort);
  w.member("T_Dattery", r.T_Dattery);
  w.member("T_Site", r.T_Site);
  w.member("T_monitor", r.T_monitor);
  w.member("T_online", r.T_online);
  w.member("T_datashow", r.T_datashow);
  w.key("T_DeviceSensorData");
  write_json(w, r.T_DeviceSensorData);
  w.key("T_DeviceSensorParameter");
  write_json(w, r.T_DeviceSensorParameter);
  w.end_object();
}

std::string contains_pattern(std::string_view filter) {
  std::string p;
  p.reserve(filter.size() + 2);
  p += '%';
  for (char c : filter) {
    // A backslash makes LIKE take the percent sign literally: "a%b" becomes "%a\%b%". An empty
    // filter gives "%%", which matches any value except NULL.
    if (c == '%') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

namespace {

// The directory item of one row, without its limit set.
DeviceSensor_R item_of(const DeviceSensor& r) {
  DeviceSensor_R out;
  out.T_sn = r.T_sn;
  out.T_id = r.T_id;
  out.T_name = r.T_name;
  out.T_Site = r.T_Site;
  out.T_Dattery = r.T_Dattery;
  out.T_monitor = r.T_monitor;
  out.T_3dview = r.T_3dview;
  out.T_sort = r.T_sort;
  out.T_datashow = r.T_datashow;
  return out;
}

}  // namespace

std::error_code Read_DeviceSensor_class_ALL_1(int64_t T_pid, int64_t T_Class_id, int64_t page,
                                              int64_t page_z, std::string_view T_sn,
                                              std::string_view T_name, std::string_view SN_type,
                                              DeviceSensorList& out) {
  out = DeviceSensorList{};
  // Zero selects the configured page size; a negative value is kept and later means no limit.
  if (page_z == 0) page_z = conf::Page_size;
  std::string class_filter;
  // The closing bar keeps class 1 from matching class 12, since "C1|" does not occur in "C12|".
  if (T_Class_id != 0) class_filter = "C" + std::to_string(T_Class_id) + "|";
  console::out("T_Class: " + class_filter);

  const std::string class_pattern = contains_pattern(class_filter);
  const std::string type_pattern = contains_pattern(SN_type);
  const std::string sn_pattern = contains_pattern(T_sn);
  const std::string name_pattern = contains_pattern(T_name);
  // Both statements share this text, so their parameters must follow the same order: company,
  // class, type, serial, name. Type and serial are both matched against t_sn.
  std::string where =
      " FROM device_sensor WHERE t_pid = ? AND t__class LIKE ? AND t_sn LIKE ? AND t_sn LIKE ? "
      "AND t_name LIKE ? AND t_datashow = 1";
  // A serial filter of six bytes or more also finds sensors not given out.
  if (T_sn.size() < 6) where += " AND t_give = 1";

  std::vector<DeviceSensor> rows;
  const auto on_row = [&](const store::Row& q) {
    kDeviceSensorDirectory.read(q, rows.emplace_back());
  };
  static const std::string kColumns = kDeviceSensorDirectory.columns();
  const std::string select = "SELECT " + kColumns + where + " ORDER BY t_sort, t_id";
  std::error_code err;
  const auto read_page = [&] {
    if (page_z < 0) {
      err = record::query(select, {T_pid, class_pattern, type_pattern, sn_pattern, name_pattern},
                          kDeviceSensorDirectory, on_row);
    } else {
      // Page 3 of 20 rows skips 40. If the product overflows, no statement runs and the page is
      // empty without an error.
      int64_t offset = 0;
      // An offset beyond the 64-bit range lies past every row.
      if (page <= 1 || !__builtin_mul_overflow(page_z, page - 1, &offset)) {
        err = record::query(
            select + " LIMIT ? OFFSET ?",
            {T_pid, class_pattern, type_pattern, sn_pattern, name_pattern, page_z, offset},
            kDeviceSensorDirectory, on_row);
      }
    }
    // Drops rows that arrived before the statement failed.
    if (err) rows.clear();
  };

  int64_t cnt = 0;
  std::error_code count_err;
  // Runs alongside read_page, so each closure writes only its own variables: cnt and count_err
  // here, rows and err there.
  const auto read_count = [&] {
    count_err = store::query(
        "SELECT COUNT(*)" + where, {T_pid, class_pattern, type_pattern, sn_pattern, name_pattern},
        {store::Column::integer}, [&](const store::Row& q) { cnt = q.integer(0); });
  };
  // The count needs nothing from the page: both go out at once.
  store::concurrently(read_count, read_page);
  out.cnt = count_err ? 0 : cnt;
  if (!err) err = count_err;

  out.list.reserve(rows.size());
  // The keys follow the order of the list, which lets sets[i] below belong to list[i].
  std::vector<SensorKey> keys;
  keys.reserve(rows.size());
  for (const DeviceSensor& r : rows) {
    out.list.push_back(item_of(r));
    keys.push_back({r.T_sn, r.T_id});
  }
  std::vector<DeviceSensorParameter_R> sets;
  std::error_code sets_err = read_limit_sets(keys, sets);
  for (size_t i = 0; i < sets.size(); ++i) out.list[i].T_DeviceSensorParameter = sets[i];
  if (!err) err = sets_err;
  return err;
}

}  // namespace velmora::models::Device
