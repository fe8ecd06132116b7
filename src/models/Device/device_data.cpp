#include "models/Device/device_data.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "conf/config.hpp"
#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Device/device_sensor.hpp"
#include "store/db.hpp"
#include "text/integer.hpp"

namespace velmora::models::Device {

void write_json(json::Writer& w, const DeviceData_R& r) {
  w.begin_object();
  w.member("T_id", r.T_id);
  w.member("T_name", r.T_name);
  w.member("T_t", r.T_t);
  w.member("T_rh", r.T_rh);
  w.member("T_Site", r.T_Site);
  w.member("T_tl", r.T_tl);
  w.member("T_tu", r.T_tu);
  w.member("T_rhl", r.T_rhl);
  w.member("T_rhu", r.T_rhu);
  w.member("T_time", r.T_time);
  w.end_object();
}

std::string history_record_columns() {
  return kDeviceDataHistoryValues.columns() + ", DATE_FORMAT(t_time, '%Y-%m-%d %H:%i:%s')";
}

std::string summary_point_columns() { return kDeviceDataPointValues.columns() + ", t_time"; }

std::error_code Read_DeviceSensorParameter_Map_All(std::string_view T_sn, int64_t T_id,
                                                   LimitSetMap& maps) {
  static const std::string kSql =
      "SELECT " + kLimitSetMapColumns.columns() +
      " FROM device_sensor_parameter WHERE t_sn = ? AND t_id = ? "
      "AND (t__state = 1 OR (t__state = 2 AND t__send_state = 1)) ORDER BY ID DESC";
  maps.clear();
  DeviceSensorParameter row;
  std::error_code err =
      record::query(kSql, {T_sn, T_id}, kLimitSetMapColumns, [&](const store::Row& q) {
        kLimitSetMapColumns.read(q, row);
        DeviceSensorParameter_M& m = maps[row.Id];
        m.T_name = row.T_name;
        m.T_Tlower = row.T_Tlower;
        m.T_Tupper = row.T_Tupper;
        m.T_RHlower = row.T_RHlower;
        m.T_RHupper = row.T_RHupper;
      });
  if (err) maps.clear();
  return err;
}

LimitSetMap Read_DeviceSensorParameter_Map_All(std::string_view T_sn, int64_t T_id) {
  LimitSetMap maps;
  if (std::error_code err = Read_DeviceSensorParameter_Map_All(T_sn, T_id, maps)) {
    console::out("limit sets of " + std::string(T_sn) + " " + std::to_string(T_id) +
                 " read as none: " + err.message());
  }
  return maps;
}

DeviceData_R DeviceData_ToDeviceData_R(const DeviceData_& r, const LimitSetMap& maps) {
  DeviceData_R out;
  out.T_id = r.T_id;
  out.T_t = r.T_t;
  out.T_rh = r.T_rh;
  out.T_Site = r.T_Site;
  out.T_time = r.T_time.local_text();
  if (auto it = maps.find(r.T_sp); it != maps.end()) {
    out.T_name = it->second.T_name;
    out.T_tl = it->second.T_Tlower;
    out.T_tu = it->second.T_Tupper;
    out.T_rhl = it->second.T_RHlower;
    out.T_rhu = it->second.T_RHupper;
  }
  return out;
}

namespace {

__extension__ using Int128 = __int128;

std::string to_text(Int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  std::string s;
  while (v != 0) {
    const int digit = static_cast<int>(v % 10);
    s += static_cast<char>('0' + (digit < 0 ? -digit : digit));
    v /= 10;
  }
  if (negative) s += '-';
  std::reverse(s.begin(), s.end());
  return s;
}

// The time conditions of one sensor's statements. A bound of one byte or
// less is no bound. The database compares the column with the bound text; a
// text it cannot read as a DATETIME would compare as the zero date, so its
// CAST (NULL then) must also succeed and such a bound matches nothing.
struct Bounds {
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;

  Bounds(std::string_view s, std::string_view e) {
    if (s.size() > 1) start = s;
    if (e.size() > 1) end = e;
  }

  std::string where() const {
    std::string w = " WHERE t_id = ?";
    if (start) w += " AND t_time >= ? AND CAST(? AS DATETIME) IS NOT NULL";
    if (end) w += " AND t_time <= ? AND CAST(? AS DATETIME) IS NOT NULL";
    return w;
  }
};

std::string table_of(std::string_view sn) {
  std::string t = "`z_device_data_";
  t += sn;
  t += '`';
  return t;
}

// Runs `sql` with the sensor number, the bounds that are set and then
// `extra`, in that order.
template <class... Extra>
std::error_code run_with_bounds(const std::string& sql, int64_t id, const Bounds& b,
                                std::span<const store::Column> columns,
                                const std::function<void(const store::Row&)>& on_row,
                                Extra... extra) {
  if (b.start && b.end) {
    const store::Param p[] = {id, *b.start, *b.start, *b.end, *b.end, store::Param(extra)...};
    return store::query_list(sql, p, columns, on_row);
  }
  if (b.start || b.end) {
    const std::string_view bound = b.start ? *b.start : *b.end;
    const store::Param p[] = {id, bound, bound, store::Param(extra)...};
    return store::query_list(sql, p, columns, on_row);
  }
  const store::Param p[] = {id, store::Param(extra)...};
  return store::query_list(sql, p, columns, on_row);
}

// The count statement of one sensor; `count` stays empty when it fails or
// yields no row.
std::error_code count_rows(std::string_view sn, int64_t id, const Bounds& b,
                           std::optional<int64_t>& count) {
  const std::string sql = "SELECT COUNT(ID) FROM " + table_of(sn) + b.where();
  console::out(sql);
  count.reset();
  static constexpr store::Column kCount[] = {store::Column::integer};
  std::error_code err =
      run_with_bounds(sql, id, b, kCount, [&](const store::Row& q) { count = q.integer(0); });
  if (err) count.reset();
  return err;
}

constexpr std::string_view kZeroTimeText = "0001-01-01 00:00:00";

// The rows statement of one sensor, newest first; `limit` and `offset` only
// when `windowed`. Returns the statement's failure. One record is reused for
// every row, so `visit` must copy what it keeps.
std::error_code read_rows(std::string_view sn, int64_t id, const Bounds& b, bool windowed,
                          int64_t limit, int64_t offset, const LimitSetMap& maps,
                          const std::function<void(const DeviceData_R&)>& visit) {
  static const std::string kColumns = history_record_columns();
  std::string sql =
      "SELECT " + kColumns + " FROM " + table_of(sn) + b.where() + " ORDER BY t_time DESC, ID DESC";
  // The id orders equal times, so that windows read by separate statements
  // neither repeat nor skip rows.
  if (windowed) sql += " LIMIT ? OFFSET ?";
  console::out(sql);
  static const std::vector<store::Column> kKinds = [] {
    std::vector<store::Column> k(kDeviceDataHistoryValues.kinds.begin(),
                                 kDeviceDataHistoryValues.kinds.end());
    k.push_back(store::Column::text);
    return k;
  }();
  static const DeviceSensorParameter_M kNoLimits;
  // Rows of one sensor mostly share a limit set: look it up only on change.
  int64_t last_sp = 0;
  const DeviceSensorParameter_M* limits = nullptr;
  DeviceData_ row;
  DeviceData_R out;
  const auto on_row = [&](const store::Row& q) {
    kDeviceDataHistoryValues.read(q, row);
    const int64_t sp = row.T_sp;
    if (limits == nullptr || sp != last_sp) {
      const auto it = maps.find(sp);
      limits = it != maps.end() ? &it->second : &kNoLimits;
      last_sp = sp;
      out.T_name.assign(limits->T_name);
      out.T_tl = limits->T_Tlower;
      out.T_tu = limits->T_Tupper;
      out.T_rhl = limits->T_RHlower;
      out.T_rhu = limits->T_RHupper;
    }
    out.T_id = row.T_id;
    out.T_t = row.T_t;
    out.T_rh = row.T_rh;
    out.T_Site.assign(row.T_Site);
    // The database formatted the local wall clock, so no zone conversion is
    // needed; NULL and texts that are no wall-clock time (the zero date) show
    // the zero time.
    const std::string_view time = q.text(kDeviceDataHistoryValues.fields.size());
    if (is_wall_clock_text(time)) {
      out.T_time.assign(time);
    } else {
      out.T_time.assign(kZeroTimeText);
    }
    visit(out);
  };
  return windowed ? run_with_bounds(sql, id, b, kKinds, on_row, limit, offset)
                  : run_with_bounds(sql, id, b, kKinds, on_row);
}

// The limit sets of one sensor for its records; only an outage is returned,
// any other failure leaves the records without limits.
std::error_code limit_sets(std::string_view sn, int64_t id, LimitSetMap& maps) {
  if (std::error_code err = Read_DeviceSensorParameter_Map_All(sn, id, maps)) {
    if (error::is_outage(err)) return err;
    console::out("limit sets of " + std::string(sn) + " " + std::to_string(id) +
                 " read as none: " + err.message());
  }
  return {};
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Whether company `pid` owns sensor (sn, id), asked once per distinct pair.
// Requests naming many pairs compare them with the company's sensors read in
// one statement, and ask the database only where its collation might equate
// texts that differ in bytes.
class Ownership {
 public:
  Ownership(int64_t pid, size_t candidates) : pid_(pid) {
    if (candidates > kDirectLimit) prefetch();
  }

  bool owns(std::string_view sn, int64_t id) {
    if (prefetched_) {
      if (exact_.count(make_key(sn, id)) != 0) return true;
      if (!irregular_ && folded_.count(make_key(fold(sn), id)) == 0) return false;
    }
    std::string key = make_key(sn, id);
    if (auto it = asked_.find(key); it != asked_.end()) return it->second;
    const bool owned = ask(sn, id);
    asked_.emplace(std::move(key), owned);
    return owned;
  }

  /// The first outage met; a question that failed so is answered false.
  const std::error_code& error() const { return error_; }

 private:
  static constexpr size_t kDirectLimit = 16;

  static std::string make_key(std::string_view sn, int64_t id) {
    std::string k(sn);
    k += '\0';
    k += std::to_string(id);
    return k;
  }

  static std::string fold(std::string_view s) {
    std::string f(s);
    for (char& c : f)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return f;
  }

  bool ask(std::string_view sn, int64_t id) {
    bool found = false;
    std::error_code err = store::query(
        "SELECT 1 FROM device_sensor WHERE t_sn = ? AND t_id = ? AND t_pid = ? LIMIT 1",
        {sn, id, pid_}, {store::Column::integer}, [&](const store::Row&) { found = true; });
    if (error::is_outage(err) && !error_) error_ = err;
    return !err && found;
  }

  void prefetch() {
    static constexpr auto kPairs =
        record::select(kDeviceSensorTable, &DeviceSensor::T_sn, &DeviceSensor::T_id);
    static const std::string kSql =
        "SELECT " + kPairs.columns() + " FROM device_sensor WHERE t_pid = ? AND t_id IS NOT NULL";
    DeviceSensor row;
    std::error_code err = record::query(kSql, {pid_}, kPairs, [&](const store::Row& q) {
      kPairs.read(q, row);
      if (!acceptable_serial(row.T_sn)) irregular_ = true;
      exact_.insert(make_key(row.T_sn, row.T_id));
      folded_.insert(make_key(fold(row.T_sn), row.T_id));
    });
    // Without the company's list every pair is asked on its own.
    prefetched_ = !err;
    if (error::is_outage(err)) error_ = err;
  }

  int64_t pid_;
  bool prefetched_ = false;
  bool irregular_ = false;
  std::unordered_set<std::string> exact_;
  std::unordered_set<std::string> folded_;
  std::unordered_map<std::string, bool> asked_;
  std::error_code error_;
};

// Calls `f(serial, number text)` for every piece of `T_snid` that has exactly
// two parts at ",".
template <class F>
void for_each_pair(std::string_view T_snid, F&& f) {
  size_t pos = 0;
  while (true) {
    const size_t bar = T_snid.find('|', pos);
    const std::string_view piece =
        T_snid.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    const size_t comma = piece.find(',');
    if (comma != std::string_view::npos && piece.find(',', comma + 1) == std::string_view::npos) {
      f(piece.substr(0, comma), piece.substr(comma + 1));
    }
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
}

}  // namespace

std::error_code Read_DeviceData_ById_List(std::string_view SN, int64_t T_id,
                                          std::string_view Time_start_, std::string_view Time_end_,
                                          int64_t page, int64_t page_z,
                                          const LimitSetMap& SParamMap, DeviceDataList& out) {
  out = DeviceDataList{};
  if (!acceptable_serial(SN)) return {};
  if (page_z == 0) page_z = conf::Page_size;
  const Bounds bounds(Time_start_, Time_end_);
  std::optional<int64_t> count;
  if (std::error_code err = count_rows(SN, T_id, bounds, count)) return err;
  if (!count) return {};
  out.count = *count;
  const auto collect = [&](const DeviceData_R& r) { out.list.push_back(r); };
  std::error_code err;
  if (page_z == kExportPageLength) {
    err = read_rows(SN, T_id, bounds, false, 0, 0, SParamMap, collect);
  } else {
    int64_t offset = 0;
    // A negative length or an offset beyond the 64-bit range selects no row.
    if (page_z < 0 || (page > 1 && __builtin_mul_overflow(page_z, page - 1, &offset))) return {};
    err = read_rows(SN, T_id, bounds, true, page_z, offset, SParamMap, collect);
  }
  // A failing rows statement gives no rows; the count stands.
  if (err) out.list.clear();
  return err;
}

DeviceDataList Read_DeviceData_ById_List(std::string_view SN, int64_t T_id,
                                         std::string_view Time_start_, std::string_view Time_end_,
                                         int64_t page, int64_t page_z,
                                         const LimitSetMap& SParamMap) {
  DeviceDataList out;
  if (std::error_code err = Read_DeviceData_ById_List(SN, T_id, Time_start_, Time_end_, page,
                                                      page_z, SParamMap, out)) {
    console::out("records of " + std::string(SN) + " " + std::to_string(T_id) +
                 " read as none: " + err.message());
  }
  return out;
}

DeviceDataHistory DeviceDataHistory::load(int64_t T_pid, std::string_view T_snid,
                                          std::string_view Time_start_,
                                          std::string_view Time_end_) {
  DeviceDataHistory h;
  h.time_start_ = Time_start_;
  h.time_end_ = Time_end_;
  size_t candidates = 0;
  for_each_pair(T_snid, [&](std::string_view sn, std::string_view) {
    if (acceptable_serial(sn)) ++candidates;
  });
  if (candidates == 0) return h;

  Ownership ownership(T_pid, candidates);
  const Bounds bounds(Time_start_, Time_end_);
  for_each_pair(T_snid, [&](std::string_view sn, std::string_view number) {
    if (h.error_ || !acceptable_serial(sn)) return;
    const int64_t id = text::to_int64(number);
    const bool owned = ownership.owns(sn, id);
    if (ownership.error()) {
      h.error_ = ownership.error();
      return;
    }
    if (!owned) return;
    std::optional<int64_t> count;
    if (std::error_code err = count_rows(sn, id, bounds, count); error::is_outage(err)) {
      h.error_ = err;
      return;
    }
    // A sensor whose count failed has no table to read rows from.
    Sensor s{sn, id, count.value_or(0), count.has_value()};
    console::out("加载数据： " + std::string(sn) + " " + std::string(number) + " " +
                 std::to_string(s.count));
    h.total_ = saturating_add(h.total_, s.count);
    h.sensors_.push_back(s);
  });
  return h;
}

std::error_code DeviceDataHistory::page(int64_t page, int64_t page_z,
                                        std::vector<DeviceData_R>& out) const {
  out.clear();
  const Int128 offset =
      page > 1 ? static_cast<Int128>(page_z) * (static_cast<Int128>(page) - 1) : 0;
  const Int128 end_wanted = offset + page_z;
  console::out("总数据： " + std::to_string(total_) + "  截取 " + to_text(offset) + " " +
               to_text(end_wanted));

  const Int128 end = std::min<Int128>(total_, end_wanted);
  const Int128 start = std::max<Int128>(0, std::min(offset, end));
  if (end <= start) return {};

  const Bounds bounds(time_start_, time_end_);
  Int128 first = 0;  // joined position of the current sensor's newest record
  for (const Sensor& s : sensors_) {
    const Int128 last = first + s.count;
    const Int128 from = std::max(start, first);
    const Int128 to = std::min(end, last);
    if (from < to) {
      LimitSetMap maps;
      std::error_code err = limit_sets(s.sn, s.id, maps);
      if (err) return err;
      err = read_rows(s.sn, s.id, bounds, true, static_cast<int64_t>(to - from),
                      static_cast<int64_t>(from - first), maps,
                      [&](const DeviceData_R& r) { out.push_back(r); });
      // A rejected rows statement (the table went away) gives no rows.
      if (error::is_outage(err)) return err;
    }
    first = last;
    if (first >= end) break;
  }
  return {};
}

namespace {

// Records handed from the thread that fetches them to the one that formats
// them, in batches, with a bound on what is held between the two.
class RecordPipe {
 public:
  static constexpr size_t kBatch = 512;
  static constexpr size_t kBatchesHeld = 8;

  /// Producer side: queues `r`, waiting while the bound is reached. Nothing
  /// is kept once the consumer has gone.
  void push(const DeviceData_R& r) {
    filling_.push_back(r);
    if (filling_.size() >= kBatch) flush();
  }

  /// Producer side: the last records and the end of the stream.
  void finish() {
    flush();
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  /// Consumer side: the next batch into `out`; false at the end.
  bool pop(std::vector<DeviceData_R>& out) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty() || finished_; });
    if (full_.empty()) return false;
    out = std::move(full_.front());
    full_.pop_front();
    changed_.notify_all();
    return true;
  }

  /// Consumer side: stops taking records.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    full_.clear();
    changed_.notify_all();
  }

 private:
  void flush() {
    if (filling_.empty()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return full_.size() < kBatchesHeld || abandoned_; });
    if (!abandoned_) full_.push_back(std::move(filling_));
    filling_.clear();
    filling_.reserve(kBatch);
    changed_.notify_all();
  }

  std::vector<DeviceData_R> filling_;  // producer only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<DeviceData_R>> full_;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace

std::error_code DeviceDataHistory::export_rows(
    const std::function<void(const DeviceData_R&)>& visit) const {
  console::out("总数据： " + std::to_string(total_) + "  导出");
  // Fetching and formatting overlap: the rows are read on a thread of their
  // own while the caller formats the records already read.
  RecordPipe pipe;
  std::error_code err;
  std::thread fetcher([&] {
    const Bounds bounds(time_start_, time_end_);
    for (const Sensor& s : sensors_) {
      if (!s.counted) continue;
      LimitSetMap maps;
      if ((err = limit_sets(s.sn, s.id, maps))) break;
      std::error_code rows_err = read_rows(s.sn, s.id, bounds, false, 0, 0, maps,
                                           [&](const DeviceData_R& r) { pipe.push(r); });
      if (error::is_outage(rows_err)) {
        err = rows_err;
        break;
      }
    }
    pipe.finish();
  });
  {
    // Joins the fetcher on every path, also when `visit` throws.
    struct Join {
      RecordPipe& pipe;
      std::thread& fetcher;
      bool done = false;
      ~Join() {
        if (!done) pipe.abandon();
        fetcher.join();
      }
    } join{pipe, fetcher};
    std::vector<DeviceData_R> batch;
    while (pipe.pop(batch)) {
      for (const DeviceData_R& r : batch) visit(r);
    }
    join.done = true;
  }
  return err;
}

std::error_code Read_DeviceData_By_T_snid_List(int64_t T_pid, std::string_view T_snid,
                                               std::string_view Time_start_,
                                               std::string_view Time_end_, int64_t page,
                                               int64_t page_z, DeviceDataPage& out) {
  out = DeviceDataPage{};
  const DeviceDataHistory h = DeviceDataHistory::load(T_pid, T_snid, Time_start_, Time_end_);
  if (h.error()) return h.error();
  out.total = h.total();
  std::error_code err;
  if (page_z == kExportPageLength) {
    err = h.export_rows([&](const DeviceData_R& r) { out.list.push_back(r); });
    out.any = !out.list.empty();
  } else {
    err = h.page(page, page_z, out.list);
    out.any = out.total > 0 || !out.list.empty();
  }
  if (err) out = DeviceDataPage{};
  return err;
}

DeviceDataPage Read_DeviceData_By_T_snid_List(int64_t T_pid, std::string_view T_snid,
                                              std::string_view Time_start_,
                                              std::string_view Time_end_, int64_t page,
                                              int64_t page_z) {
  DeviceDataPage out;
  if (std::error_code err = Read_DeviceData_By_T_snid_List(T_pid, T_snid, Time_start_, Time_end_,
                                                           page, page_z, out)) {
    console::out("history read as none: " + err.message());
  }
  return out;
}

std::error_code accepted_sensors(int64_t T_pid, std::string_view T_snid,
                                 std::vector<SensorKey>& out) {
  out.clear();
  size_t candidates = 0;
  for_each_pair(T_snid, [&](std::string_view sn, std::string_view) {
    if (acceptable_serial(sn)) ++candidates;
  });
  if (candidates == 0) return {};
  Ownership ownership(T_pid, candidates);
  for_each_pair(T_snid, [&](std::string_view sn, std::string_view number) {
    if (ownership.error() || !acceptable_serial(sn)) return;
    const int64_t id = text::to_int64(number);
    if (ownership.owns(sn, id) && !ownership.error()) out.push_back({sn, id});
  });
  if (ownership.error()) out.clear();
  return ownership.error();
}

std::error_code read_points_oldest_first(std::string_view SN, int64_t T_id,
                                         std::string_view Time_start_, std::string_view Time_end_,
                                         const std::function<void(const DeviceDataPoint&)>& visit) {
  if (!acceptable_serial(SN)) return std::make_error_code(std::errc::invalid_argument);
  const Bounds bounds(Time_start_, Time_end_);
  static const std::string kColumns = summary_point_columns();
  static const std::vector<store::Column> kKinds = [] {
    std::vector<store::Column> k(kDeviceDataPointValues.kinds.begin(),
                                 kDeviceDataPointValues.kinds.end());
    k.push_back(store::Column::datetime);
    return k;
  }();
  const std::string sql =
      "SELECT " + kColumns + " FROM " + table_of(SN) + bounds.where() + " ORDER BY t_time, ID";
  console::out(sql);
  DeviceData_ row;
  DeviceDataPoint p;
  return run_with_bounds(sql, T_id, bounds, kKinds, [&](const store::Row& q) {
    kDeviceDataPointValues.read(q, row);
    p.T_sp = row.T_sp;
    p.T_t = row.T_t;
    p.T_rh = row.T_rh;
    p.T_time = q.datetime(kDeviceDataPointValues.fields.size());
    visit(p);
  });
}

}  // namespace velmora::models::Device
