/*
 * Writes the catalogue into the database and the parameter cache. seed goes from account to
 * devices to sensors, then gives each sensor its limit sets, its history and perhaps a cache
 * entry; every step first looks for what it would add, so a repeated run keeps existing data.
 * Limit sets come before readings because each reading row carries the id of its set.
 * append_live_readings relies on those rows: it finds the current set by its tag and adds one
 * reading per sensor of the demo company. Failures travel up as an Error that is true when set,
 * and the first one ends the call.
 */
#include "seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "catalog.hpp"
#include "console/console.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "models/gtime.hpp"
#include "store/db.hpp"

namespace velmora::demo {
namespace {

using store::Column;
using store::Param;
using store::Row;

constexpr std::string_view kDemoUser = "demo";
constexpr std::string_view kDemoName = "Demo Operator";
// Bounds the length of one INSERT statement while keeping the number of round trips low.
constexpr size_t kRowsPerInsert = 1000;
constexpr std::chrono::seconds kCacheLifetime{30 * 86400};

// For statements with bound values that return no rows: the column list is empty and the row
// callback does nothing.
Error run(std::string_view sql, std::initializer_list<Param> params) {
  return store::query(sql, params, {}, [](const Row&) {});
}

/// The first column of the first row as an integer, or nothing.
Error first_integer(std::string_view sql, std::initializer_list<Param> params,
                    std::optional<int64_t>& out) {
  // Cleared first, so that an empty result cannot be mistaken for a value left from an earlier
  // query. Later rows are ignored.
  out.reset();
  return store::query(sql, params, {Column::integer}, [&](const Row& r) {
    if (!out) out = r.integer(0);
  });
}

// Demo texts are ours; doubling quotes is enough and keeps them exact.
std::string sql_text(std::string_view s) {
  // The text O'B becomes 'O''B', with the outer quotes included.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// to_chars writes the shortest text that reads back as the same value and ignores the locale, so
// the decimal sign is always a point, as both SQL and JSON require. 5.3 gives "5.3" and 8.0 gives
// "8".
std::string number(double v) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc{} ? std::string(buf.data(), end) : std::string("0");
}

// Uses the process's time zone, the same one that reading_at follows, so the stored time agrees
// with the daily cycle of the values. The text takes 19 characters and a terminator.
std::string local_text(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

Error random_bytes(void* out, size_t n) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  // A short read also sets the stream's fail state, so the buffer is either filled completely or
  // reported as an error.
  if (!in.read(static_cast<char*>(out), static_cast<std::streamsize>(n))) {
    return {std::make_error_code(std::errc::io_error), "cannot read /dev/urandom"};
  }
  return {};
}

Error random_uuid(std::string& out) {
  std::array<unsigned char, 16> b{};
  if (Error e = random_bytes(b.data(), b.size())) return e;
  // These two lines set the version to 4 and the variant bits to 10, as a random UUID requires:
  // 0xab becomes 0x4b in byte 6, and 0xff becomes 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return {};
}

Error random_password(std::string& out) {
  // No look-alikes (0/O, 1/l/I), so it can be read off a terminal.
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  out.clear();
  // Rejected bytes can leave a batch short of 16 letters, so another one is drawn until the
  // password is complete.
  while (out.size() < 16) {
    std::array<unsigned char, 32> b{};
    if (Error e = random_bytes(b.data(), b.size())) return e;
    for (unsigned char c : b) {
      // Rejection keeps every letter equally likely.
      if (c < 256 - 256 % kAlphabet.size() && out.size() < 16)
        out.push_back(kAlphabet[c % kAlphabet.size()]);
    }
  }
  return {};
}

Error write_secret(const std::string& path, std::string_view text) {
  // The mode given here applies only when the file is created; the fchmod that follows covers a
  // file that already existed, before the text goes in.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {std::error_code(errno, std::system_category()), "cannot write " + path};
  ::fchmod(fd, 0600);
  std::string line(text);
  line.push_back('\n');
  // The result is judged after the close, so the descriptor is released on both paths. Fewer bytes
  // than asked for counts as failure.
  const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    return {std::error_code(errno, std::system_category()), "cannot write " + path};
  return {};
}

// Three outcomes: an existing account is left alone, an existing one gets a new password on
// request, and a missing one is created. A password from the options is used as given, and an
// empty one is replaced by a generated one.
Error ensure_admin(const SeedOptions& o) {
  std::optional<int64_t> id;
  if (Error e = first_integer("SELECT ID FROM admin WHERE t_user = ? AND t_pid = ?",
                              {kDemoUser, kDemoCompany}, id))
    return e;
  if (id && !o.reset_password) {
    console::out("demo account: user demo exists, password kept" +
                 (o.password_file.empty() ? std::string() : " (in " + o.password_file + ")"));
    return {};
  }
  std::string password = o.password;
  if (password.empty()) {
    if (Error e = random_password(password)) return e;
  }
  if (id) {
    if (Error e =
            run("UPDATE admin SET t_pass = ?, update_time = NOW() WHERE ID = ?", {password, *id}))
      return e;
  } else {
    std::string uuid;
    if (Error e = random_uuid(uuid)) return e;
    if (Error e = run("INSERT INTO admin (t_uuid, t_pid, t_pids, t_power, t_user, t_pass, t_name, "
                      "t_phone, t_mail, t_wx, t__state, create_time, update_time) "
                      "VALUES (?, ?, '', 0, ?, ?, ?, '', '', '', 1, NOW(), NOW())",
                      {uuid, kDemoCompany, kDemoUser, password, kDemoName}))
      return e;
  }
  // Written after the database has accepted the password, so a failed statement leaves the old
  // file as it was. If this write fails, the account has already changed.
  if (!o.password_file.empty()) {
    if (Error e = write_secret(o.password_file, password)) return e;
  }
  console::out(std::string("demo account: user demo ") + (id ? "password reset" : "created") +
               (o.password_file.empty() ? "" : ", password in " + o.password_file));
  return {};
}

// The declared key of device_sensor is the serial alone, which allows one
// sensor per device; the platform's writers key it by serial and number.
Error ensure_sensor_key() {
  std::vector<std::string> columns;
  if (Error e =
          store::query("SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE "
                       "TABLE_SCHEMA = DATABASE() "
                       "AND TABLE_NAME = 'device_sensor' AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY "
                       "ORDINAL_POSITION",
                       {}, {Column::text}, [&](const Row& r) { columns.emplace_back(r.text(0)); }))
    return e;
  // Acts only on a key that is exactly the serial. After the change the query returns two columns,
  // so later runs stop here, as they do for any other key.
  if (columns.size() != 1 || columns[0] != "t_sn") return {};
  console::out("device_sensor: primary key (t_sn, t_id), so a device can carry several sensors");
  // Key columns cannot be null, hence the change to t_id first. Doing it all in one statement
  // means the table is not left without a primary key in between.
  return store::exec(
      "ALTER TABLE device_sensor MODIFY t_id int NOT NULL, DROP PRIMARY KEY, ADD PRIMARY KEY "
      "(t_sn, t_id)");
}

// A device is recognised by its serial alone. An existing row is not updated, so later edits to
// the catalogue do not reach a database that was already seeded.
Error ensure_devices(SeedCounts& counts) {
  for (const DeviceSpec& d : devices()) {
    std::optional<int64_t> found;
    if (Error e = first_integer("SELECT 1 FROM device WHERE t_sn = ?", {d.sn}, found)) return e;
    if (found) continue;
    if (Error e =
            run("INSERT INTO device (t_sn, t_pid, t_dev_name, t__site, t_protocol, t_ist, t_ish, "
                "t_give, t_online, t_online_s, t__state, t_model, create_time, update_time) "
                "VALUES (?, ?, ?, ?, 1, 1, 1, 1, 1, 0, 1, 'TH-2', NOW(), NOW())",
                {d.sn, d.pid, d.name, d.site}))
      return e;
    ++counts.devices;
  }
  return {};
}

// Needs the wider key from ensure_sensor_key, since a second sensor with the same serial would
// otherwise be refused as a duplicate.
Error ensure_sensors(SeedCounts& counts) {
  for (const SensorSpec& s : sensors()) {
    std::optional<int64_t> found;
    if (Error e = first_integer("SELECT 1 FROM device_sensor WHERE t_sn = ? AND t_id = ?",
                                {s.sn, s.id}, found))
      return e;
    if (found) continue;
    if (Error e = run("INSERT INTO device_sensor (t_sn, t_id, t_name, t_pid, t__class, t__notice, "
                      "t_datashow, "
                      "t_sort, t_3dview, t__dattery, t__site, t_type, t_give, t_monitor, t_online, "
                      "t_online_s, create_time, update_time) "
                      "VALUES (?, ?, ?, ?, ?, '', 1, ?, '', ?, ?, 1, 1, 1, 0, 0, NOW(), NOW())",
                      {s.sn, s.id, s.name, s.pid, s.classes, s.sort, 70 + s.sort, s.site}))
      return e;
    ++counts.sensors;
  }
  return {};
}

// Gives texts such as "demo:VMCR240001|1:current", by which a limit set is found again on later
// runs and by the live mode. Changing the format would make existing sets look missing. The names
// are indexed by the enum's value, so their order must follow LimitSetAge.
std::string limit_tag(const SensorSpec& s, LimitSetAge age) {
  static constexpr std::array<const char*, 3> kAge = {"oldest", "middle", "current"};
  return "demo:" + s.sn + "|" + std::to_string(s.id) + ":" + kAge[static_cast<size_t>(age)];
}

constexpr std::array<LimitSetAge, 3> kAges = {LimitSetAge::oldest, LimitSetAge::middle,
                                              LimitSetAge::current};

/// Ids of the sensor's three limit sets, inserted when missing, by age.
Error ensure_limit_sets(const SensorSpec& s, int64_t end, std::array<int64_t, 3>& ids,
                        SeedCounts& counts) {
  // Existing sets are only looked up, so ids is filled for all three ages whether or not anything
  // was inserted. On an early error it is incomplete and must not be used.
  for (LimitSetAge age : kAges) {
    const std::string tag = limit_tag(s, age);
    std::optional<int64_t> id;
    if (Error e =
            first_integer("SELECT ID FROM device_sensor_parameter WHERE t_uuid = ?", {tag}, id))
      return e;
    if (!id) {
      const Limits l = limits_for(s, age);
      // Only the current set and a sent middle set are in force; the oldest
      // was withdrawn and an unsent middle one never reached the device.
      int64_t state = 1, send_state = 1;
      if (age == LimitSetAge::oldest) state = 0;
      if (age == LimitSetAge::middle) {
        state = 2;
        send_state = s.middle_unsent ? 0 : 1;
      }
      // Measured from this run's end and used only for a new row; sets from an earlier run keep
      // their dates.
      const int64_t created = end - created_before_end(age);
      const std::string when = local_text(created);
      // The second group of limits lies inside the first by 0.5 degrees and 5 points of humidity.
      // For a current cold room that is 2.5 to 7.5 within 2 to 8, and 45 to 80 within 40 to 85.
      // ensure_cache_entry repeats these margins, and both places must change together.
      if (Error e =
              run("INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__tlower, t__tupper, "
                  "t__r_hlower, t__r_hupper, t_enprel, t_tprel, t_tpreu, t_hprel, t_hpreu, t_en, "
                  "t_free, t_uuid, t__msid, t__send_state, t__state, create_time, update_time) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, 1, 0, ?, ?, ?, ?, ?, ?)",
                  {s.sn, s.id, s.name, l.t_lower, l.t_upper, l.rh_lower, l.rh_upper,
                   l.t_lower + 0.5, l.t_upper - 0.5, l.rh_lower + 5.0, l.rh_upper - 5.0, tag,
                   created, send_state, state, when, when}))
        return e;
      // The insert does not hand back the new id, so it is read again by the tag.
      if (Error e =
              first_integer("SELECT ID FROM device_sensor_parameter WHERE t_uuid = ?", {tag}, id))
        return e;
      if (!id)
        return {store::DbStatementErrc::no_row, "limit set " + tag + " vanished after its insert"};
      ++counts.limit_sets;
    }
    ids[static_cast<size_t>(age)] = *id;
  }
  return {};
}

// Each device has its own table. A table name cannot be bound as a parameter, so the serial goes
// into the statement text and must not contain a backtick.
std::string data_table(std::string_view sn) { return "z_device_data_" + std::string(sn); }

// Called for each sensor, so a device with three sensors gets here three times; IF NOT EXISTS
// makes the repeats harmless. The index begins with t_id, which serves the count in
// ensure_readings.
Error ensure_data_table(std::string_view sn) {
  const std::string t = data_table(sn);
  return store::exec(
      "CREATE TABLE IF NOT EXISTS `" + t +
      "` (`ID` int NOT NULL AUTO_INCREMENT PRIMARY KEY, `t_id` int DEFAULT NULL, "
      "`t_sp` int DEFAULT NULL, `t_t` decimal(6,1) DEFAULT NULL, `t_rh` double DEFAULT NULL, "
      "`t_site` varchar(200) DEFAULT NULL, `t_time` datetime DEFAULT NULL, "
      "KEY `id_time` (`t_id`, `t_time`)) DEFAULT CHARSET=utf8mb4");
}

// The last character tells whether a comma is needed: a head ends in "VALUES " and a finished row
// in ")". The head must therefore not be empty or end in a bracket. The order of the values must
// match the column list that both callers write.
void append_row(std::string& sql, const SensorSpec& s, int64_t sp, int64_t at) {
  const Reading r = reading_at(s, at);
  if (sql.back() == ')') sql.push_back(',');
  sql += '(';
  sql += std::to_string(s.id);
  sql += ',';
  sql += std::to_string(sp);
  sql += ',';
  sql += number(r.t);
  sql += ',';
  sql += number(r.rh);
  sql += ',';
  sql += sql_text(s.site);
  sql += ",'";
  sql += local_text(at);
  sql += "')";
}

Error ensure_readings(const SensorSpec& s, const std::array<int64_t, 3>& ids, int64_t end,
                      SeedCounts& counts) {
  if (Error e = ensure_data_table(s.sn)) return e;
  const std::string table = data_table(s.sn);
  std::optional<int64_t> have;
  if (Error e = first_integer("SELECT COUNT(*) FROM `" + table + "` WHERE t_id = ?", {s.id}, have))
    return e;
  // A single row is enough to skip the history, so a second run does not double it. Other sensors
  // in the same table do not count, because the query filters by t_id.
  if (have && *have > 0) return {};

  const std::string head =
      "INSERT INTO `" + table + "` (t_id, t_sp, t_t, t_rh, t_site, t_time) VALUES ";
  // Thirty days give 8640 readings, and the other company's single day gives 288.
  const int64_t n = s.history_days * 86400 / kReadingStepSeconds;
  std::string sql = head;
  size_t rows = 0;
  // Runs from the oldest reading to the newest, which falls exactly on end.
  for (int64_t j = n - 1; j >= 0; --j) {
    const int64_t at = end - j * kReadingStepSeconds;
    // Over thirty days each of the three sets covers 2880 readings: offsets down to 5760 steps
    // belong to the oldest, down to 2880 to the middle one, and the rest to the current.
    append_row(sql, s, ids[static_cast<size_t>(age_at(at, end))], at);
    // A full batch or the last reading sends the statement. 8640 rows make eight batches of 1000
    // and one of 640, which goes out through the j == 0 test.
    if (++rows == kRowsPerInsert || j == 0) {
      if (Error e = store::exec(sql)) return e;
      counts.readings += static_cast<int64_t>(rows);
      rows = 0;
      sql = head;
    }
  }
  return {};
}

Error ensure_cache_entry(const SensorSpec& s, int64_t end, SeedCounts& counts) {
  auto& cache = models::Device::redisCache_DeviceSensorParameter;
  // The cache is optional: without one, or for a sensor that is not flagged, this is a success and
  // not an error. The null test has to come before the call.
  if (!s.cached || !cache || !cache->available()) return {};
  const std::string key = s.sn + "|" + std::to_string(s.id);
  bool present = false;
  if (Error e = cache->exists(key, present)) return e;
  // An entry that is still there is neither rewritten nor given a new lifetime; one that has
  // expired is added again by the next run.
  if (present) return {};
  const Limits l = limits_for(s, LimitSetAge::current);
  models::Time created;
  created.unix_seconds = end - created_before_end(LimitSetAge::current);
  // The writers store the creation time as RFC 3339.
  const std::string doc =
      "{\"T_Tlower\":" + number(l.t_lower) + ",\"T_Tupper\":" + number(l.t_upper) +
      ",\"T_RHlower\":" + number(l.rh_lower) + ",\"T_RHupper\":" + number(l.rh_upper) +
      ",\"T_enprel\":1,\"T_tprel\":" + number(l.t_lower + 0.5) +
      ",\"T_tpreu\":" + number(l.t_upper - 0.5) + ",\"T_hprel\":" + number(l.rh_lower + 5.0) +
      ",\"T_hpreu\":" + number(l.rh_upper - 5.0) + ",\"T_en\":1,\"T_free\":0,\"T_time\":\"" +
      created.rfc3339() + "\"}";
  if (Error e = cache->put(key, doc, kCacheLifetime)) return e;
  ++counts.cache_entries;
  return {};
}

int64_t reading_end_now() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Rounds down to a multiple of five minutes, so 12:03:20 becomes 12:00:00 and the history lies
  // on an even grid.
  return now - now % kReadingStepSeconds;
}

}  // namespace

// The order matters: the key must be widened before the sensors go in, and a sensor's limit sets
// must exist before its readings. What was added before an error stays counted in counts.
Error seed(const SeedOptions& options, SeedCounts& counts) {
  if (Error e = ensure_admin(options)) return e;
  if (Error e = ensure_sensor_key()) return e;
  if (Error e = ensure_devices(counts)) return e;
  if (Error e = ensure_sensors(counts)) return e;
  // Taken once, so that all sensors share the same end even if seeding runs past the next
  // five-minute mark.
  const int64_t end = reading_end_now();
  if (!models::Device::redisCache_DeviceSensorParameter ||
      !models::Device::redisCache_DeviceSensorParameter->available()) {
    console::out("parameter cache unavailable: every limit set will come from the database");
  }
  for (const SensorSpec& s : sensors()) {
    std::array<int64_t, 3> ids{};
    if (Error e = ensure_limit_sets(s, end, ids, counts)) return e;
    if (Error e = ensure_readings(s, ids, end, counts)) return e;
    if (Error e = ensure_cache_entry(s, end, counts)) return e;
  }
  return {};
}

// Keeps the id of each current set between calls, so the lookup runs once per sensor and process.
// The map has no lock, so calls must not overlap; a set replaced while the program runs is not
// noticed.
Error append_live_readings(int& appended) {
  static std::map<std::pair<std::string, int64_t>, int64_t> current_set;
  appended = 0;
  // Not rounded, unlike the end of the history, as live readings may come every few seconds.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const SensorSpec& s : sensors()) {
    // The other company gets its history from seed but no live readings.
    if (s.pid != kDemoCompany) continue;
    auto it = current_set.find({s.sn, s.id});
    if (it == current_set.end()) {
      std::optional<int64_t> id;
      if (Error e = first_integer("SELECT ID FROM device_sensor_parameter WHERE t_uuid = ?",
                                  {limit_tag(s, LimitSetAge::current)}, id))
        return e;
      if (!id)
        return {store::DbStatementErrc::no_row,
                "no current limit set for " + s.sn + "; run without --live first"};
      it = current_set.emplace(std::make_pair(s.sn, s.id), *id).first;
    }
    std::string sql =
        "INSERT INTO `" + data_table(s.sn) + "` (t_id, t_sp, t_t, t_rh, t_site, t_time) VALUES ";
    append_row(sql, s, it->second, now);
    // Each sensor has its own statement. If one fails, the rows sent before it stay, and appended
    // tells how many there were.
    if (Error e = store::exec(sql)) return e;
    ++appended;
  }
  return {};
}

}  // namespace velmora::demo
