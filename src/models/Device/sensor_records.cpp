/*
 * Reads one sensor's measurement records newest first, each joined with the limits it was taken
 * under. Read_DeviceData_ById_List counts the matching rows, turns page and length into a window
 * and collects what read_records hands it. read_records passes each row of read_stored_records
 * through a RecordMaker, which adds the limits. Rows travel through these callbacks one at a time
 * in reused objects, so a visitor must copy whatever it keeps.
 */
#include "models/Device/sensor_records.hpp"

#include <string>

#include "conf/config.hpp"
#include "console/console.hpp"
#include "models/Device/device_values.hpp"
#include "models/gtime.hpp"
#include "text/escape.hpp"

namespace velmora::models::Device {
namespace {

// The page length that selects every record.
constexpr int64_t kAllRecords = 9999;

}  // namespace

std::string count_statement(std::string_view sn, const TimeBounds& b) {
  return "SELECT COUNT(ID) FROM " + measurement_table(sn) + b.where();
}

// `count` stays empty when the statement fails or yields no row, which keeps that apart from a
// counted zero.
std::error_code run_count(const std::string& sql, int64_t id, const TimeBounds& b,
                          std::optional<int64_t>& count) {
  count.reset();
  static constexpr store::Column kCount[] = {store::Column::integer};
  std::error_code err = query_measurements(sql, id, b, {}, kCount,
                                           [&](const store::Row& q) { count = q.integer(0); });
  if (err) count.reset();
  return err;
}

std::error_code count_records(std::string_view sn, int64_t id, const TimeBounds& b,
                              std::optional<int64_t>& count) {
  const std::string sql = count_statement(sn, b);
  console::out(sql);
  return run_count(sql, id, b, count);
}

// The result refers to `out_`, which the next call overwrites. The limit fields carry over from
// the previous record while T_sp stays the same; the other fields are set every time.
const DeviceData_R& RecordMaker::make(const StoredRecord& s) {
  // Rows of one sensor mostly share a limit set: look it up only on change.
  if (limits_ == nullptr || s.row.T_sp != last_sp_) {
    limits_ = &limits_of(maps_, s.row.T_sp);
    last_sp_ = s.row.T_sp;
    out_.T_name.assign(limits_->T_name);
    out_.T_tl = limits_->T_Tlower;
    out_.T_tu = limits_->T_Tupper;
    out_.T_rhl = limits_->T_RHlower;
    out_.T_rhu = limits_->T_RHupper;
  }
  out_.T_id = s.row.T_id;
  out_.T_t = s.row.T_t;
  out_.T_rh = s.row.T_rh;
  out_.T_Site.assign(s.row.T_Site);
  // The stored wall clock as it is: no zone conversion per row.
  assign_record_time(out_.T_time, s.time);
  return out_;
}

std::error_code read_stored_records(std::string_view sn, int64_t id, const TimeBounds& b,
                                    std::optional<RecordWindow> window,
                                    const std::function<void(const StoredRecord&)>& visit) {
  static const std::string kColumns = history_record_columns();
  // The id orders equal times, so that windows read by separate statements
  // neither repeat nor skip rows.
  std::string sql = "SELECT " + kColumns + " FROM " + measurement_table(sn) + b.where() +
                    " ORDER BY t_time DESC, ID DESC";
  if (window) sql += " LIMIT ? OFFSET ?";
  console::out(sql);
  static const std::vector<store::Column> kKinds = [] {
    std::vector<store::Column> k(kDeviceDataHistoryValues.kinds.begin(),
                                 kDeviceDataHistoryValues.kinds.end());
    // The time is no field of kDeviceDataHistoryValues, so its kind goes last, and the selected
    // columns must end with it too.
    k.push_back(store::Column::datetime);
    return k;
  }();
  StoredRecord stored;
  const auto on_row = [&](const store::Row& q) {
    kDeviceDataHistoryValues.read(q, stored.row);
    // With n fields at indexes 0 to n-1, the time sits at index n.
    stored.time = q.datetime(kDeviceDataHistoryValues.fields.size());
    visit(stored);
  };
  // The order matters: LIMIT and OFFSET are the last placeholders, so their values are bound after
  // the sensor number and the bounds.
  if (window)
    return query_measurements(sql, id, b, {window->limit, window->offset}, kKinds, on_row);
  return query_measurements(sql, id, b, {}, kKinds, on_row);
}

std::error_code read_records(std::string_view sn, int64_t id, const TimeBounds& b,
                             std::optional<RecordWindow> window, const LimitSetMap& maps,
                             const std::function<void(const DeviceData_R&)>& visit) {
  RecordMaker maker(maps);
  return read_stored_records(sn, id, b, window,
                             [&](const StoredRecord& s) { visit(maker.make(s)); });
}

std::error_code Read_DeviceData_ById_List(std::string_view SN, int64_t T_id,
                                          std::string_view Time_start_, std::string_view Time_end_,
                                          int64_t page, int64_t page_z,
                                          const LimitSetMap& SParamMap, DeviceDataList& out) {
  out = DeviceDataList{};
  // The serial becomes part of the table name inside the SQL text, where no placeholder can stand,
  // so it is checked before any statement is built.
  if (!acceptable_serial(SN)) {
    console::out("records of " + text::escape_controls(SN) +
                 " not read: the serial cannot name a measurement table");
    return {};
  }
  if (page_z == 0) page_z = conf::Page_size;
  const TimeBounds bounds(Time_start_, Time_end_);
  std::optional<int64_t> count;
  if (std::error_code err = count_records(SN, T_id, bounds, count)) return err;
  // Without a count the list stays empty and the call still reports success.
  if (!count) return {};
  // This counts all records within the bounds, not those of the page.
  out.count = *count;
  const auto collect = [&](const DeviceData_R& r) { out.list.push_back(r); };
  std::optional<RecordWindow> window;
  // A length of 9999 leaves the window unset, so no LIMIT is added and `page` is ignored.
  if (page_z != kAllRecords) {
    // Pages count from 1: page 3 of length 20 skips 40 rows, while page 1 or below starts at the
    // newest record.
    int64_t offset = 0;
    // A negative length or an offset beyond the 64-bit range selects no row.
    if (page_z < 0 || (page > 1 && __builtin_mul_overflow(page_z, page - 1, &offset))) {
      console::out("records of " + std::string(SN) + " " + std::to_string(T_id) + ": page " +
                   std::to_string(page) + " of length " + std::to_string(page_z) +
                   " selects no row");
      return {};
    }
    window = RecordWindow{page_z, offset};
  }
  std::error_code err = read_records(SN, T_id, bounds, window, SParamMap, collect);
  // A failing rows statement gives no rows; the count stands.
  if (err) out.list.clear();
  return err;
}

}  // namespace velmora::models::Device
