/*
 * Finds the limit set of a sensor, first in the cache and then in the table. Cached documents are
 * decoded by a tolerant JSON reader driven by a member table, and table rows are converted to the
 * same result type. Read_V2DeviceSensorParameter() serves one sensor and read_limit_sets() a whole
 * list with few statements; both build their cache keys with parameter_key(). A cache failure is
 * noted and the table is asked instead, so only table errors reach the caller.
 */
#include "models/Device/device_sensor_parameter.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "json/members.hpp"
#include "models/Device/device_values.hpp"
#include "models/cache_failure.hpp"
#include "store/db.hpp"
#include "text/ascii.hpp"

namespace velmora::models::Device {

void write_json(json::Writer& w, const DeviceSensorParameter_R& r) {
  w.begin_object();
  w.member("T_Tlower", r.T_Tlower);
  w.member("T_Tupper", r.T_Tupper);
  w.member("T_RHlower", r.T_RHlower);
  w.member("T_RHupper", r.T_RHupper);
  w.member("T_enprel", r.T_enprel);
  w.member("T_tprel", r.T_tprel);
  w.member("T_tpreu", r.T_tpreu);
  w.member("T_hprel", r.T_hprel);
  w.member("T_hpreu", r.T_hpreu);
  w.member("T_en", r.T_en);
  w.member("T_free", r.T_free);
  w.member("T_time", r.T_time.local_text());
  w.end_object();
}

namespace {

using R = DeviceSensorParameter_R;

// The decodable members in field order; exactly one of the pointers is set
// unless the member is the time.
struct Member {
  std::string_view name;
  float R::*real = nullptr;
  int64_t R::*integer = nullptr;
};

constexpr std::array<Member, 12> kMembers{{
    {"T_Tlower", &R::T_Tlower, nullptr},
    {"T_Tupper", &R::T_Tupper, nullptr},
    {"T_RHlower", &R::T_RHlower, nullptr},
    {"T_RHupper", &R::T_RHupper, nullptr},
    {"T_enprel", nullptr, &R::T_enprel},
    {"T_tprel", &R::T_tprel, nullptr},
    {"T_tpreu", &R::T_tpreu, nullptr},
    {"T_hprel", &R::T_hprel, nullptr},
    {"T_hpreu", &R::T_hpreu, nullptr},
    {"T_en", nullptr, &R::T_en},
    {"T_free", nullptr, &R::T_free},
    {"T_time", nullptr, nullptr},
}};

using text::iequals;

// Exact names are tried over the whole table before case is ignored, so "T_en" matches at once and
// "t_en" only in the second pass.
const Member* find_member(std::string_view name) {
  for (const Member& m : kMembers)
    if (m.name == name) return &m;
  for (const Member& m : kMembers)
    if (iequals(m.name, name)) return &m;
  return nullptr;
}

using Value = json::MemberValue;

// Accepts any numeric kind and leaves out untouched on failure. 1e39 is refused because the
// largest float is about 3.4e38; the negated comparison also refuses NaN, for which every ordering
// test is false.
bool read_real(const Value& v, float& out) {
  double d = 0;
  if (v.kind == Value::Kind::int64) {
    d = static_cast<double>(v.i);
  } else if (v.kind == Value::Kind::uint64) {
    d = static_cast<double>(v.u);
  } else if (v.kind == Value::Kind::real) {
    d = v.d;
  } else {
    return false;
  }
  // A number beyond the float range does not fit the field.
  if (!(std::fabs(d) <= static_cast<double>(FLT_MAX))) return false;
  out = static_cast<float>(d);
  return true;
}

// The conditions that select a sensor's limit sets in force or once sent; a
// statement adds its own column list, order and limit.
constexpr std::string_view kLimitSetFrom =
    " FROM device_sensor_parameter WHERE t_sn = ? AND t_id = ? "
    "AND (t__state = 1 OR (t__state = 2 AND t__send_state = 1))";

}  // namespace

DeviceSensorParameter_R decode_DeviceSensorParameter_R(std::string_view document) {
  // Written by other encoders: strings need not be valid UTF-8 and nesting
  // may go deep in members this service ignores.
  json::ReadOptions options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  const auto members = json::top_level_members(document, options);
  // A document that cannot be read as an object's members gives a default set.
  if (!members) return {};

  R r;
  for (const json::Member& member : *members) {
    const Member* m = find_member(member.key);
    if (m == nullptr) continue;
    const Value& v = member.value;
    // A null leaves the field at its current value, as a missing member does.
    if (v.kind == Value::Kind::null) continue;
    if (m->real != nullptr) {
      // A number that does not fit discards the members already read: the result is a default set,
      // not a partial one.
      if (!read_real(v, r.*(m->real))) return {};
    } else if (m->integer != nullptr) {
      // Integer fields take only the int64 kind; a value delivered as real or uint64 rejects the
      // document.
      if (v.kind != Value::Kind::int64) return {};
      r.*(m->integer) = v.i;
    } else {
      std::optional<Time> t;
      if (v.kind == Value::Kind::text) {
        t = Time::parse_rfc3339(v.s);
        // The text that JsonTime itself writes is read back as that time.
        if (!t) t = Time::parse_local_text(v.s);
      }
      // An unreadable time differs from a bad number: the members read so far are kept, the time
      // is reset and the rest of the document is not looked at.
      if (!t) {
        r.T_time = Time{};
        return r;
      }
      r.T_time = *t;
    }
  }
  return r;
}

std::pair<DeviceSensorParameter_R, bool> Redis_DeviceSensorParameter_Get(std::string_view key) {
  const auto& cache = redisCache_DeviceSensorParameter;
  if (!cache) return {R{}, false};
  bool exists = false;
  std::optional<std::string> bytes;
  std::error_code err = cache->exists(key, exists);
  // The entry can expire between the two calls; bytes is then empty and counts as a miss below.
  if (!err && exists) err = cache->get(key, bytes);
  // The table answers instead.
  if (err) note_cache_failure("parameter cache", err);
  if (err || !bytes) return {R{}, false};
  return {decode_DeviceSensorParameter_R(*bytes), true};
}

DeviceSensorParameter_R DeviceSensorParameterTo_DeviceSensorParameter_R(
    const DeviceSensorParameter& r) {
  R out;
  out.T_Tlower = r.T_Tlower;
  out.T_Tupper = r.T_Tupper;
  out.T_RHlower = r.T_RHlower;
  out.T_RHupper = r.T_RHupper;
  out.T_enprel = r.T_enprel;
  out.T_tprel = r.T_tprel;
  out.T_tpreu = r.T_tpreu;
  out.T_hprel = r.T_hprel;
  out.T_hpreu = r.T_hpreu;
  out.T_en = r.T_en;
  out.T_free = r.T_free;
  // The time shown to clients is the row's creation time, although the newest row is chosen by
  // update_time.
  out.T_time = r.CreateTime;
  return out;
}

std::error_code Read_V2DeviceSensorParameter(std::string_view T_sn, int64_t T_id,
                                             DeviceSensorParameter_R& set, bool& found) {
  set = R{};
  found = false;
  // A cache hit ends the lookup here without touching the table.
  if (auto cached = Redis_DeviceSensorParameter_Get(parameter_key(T_sn, T_id)); cached.second) {
    set = cached.first;
    found = true;
    return {};
  }

  // Built once, on the first call that misses the cache. Of several matching rows the most
  // recently updated one wins.
  static const std::string kSql = "SELECT " + kDeviceSensorParameterLimits.columns() +
                                  std::string(kLimitSetFrom) + " ORDER BY update_time DESC LIMIT 1";
  DeviceSensorParameter row;
  std::error_code err =
      record::query(kSql, {T_sn, T_id}, kDeviceSensorParameterLimits, [&](const store::Row& q) {
        kDeviceSensorParameterLimits.read(q, row);
        found = true;
      });
  // A row may have been delivered before the statement failed; resetting found keeps it out of the
  // result, and set stays at its defaults.
  if (err) found = false;
  if (found) set = DeviceSensorParameterTo_DeviceSensorParameter_R(row);
  return err;
}

// Joins serial and id with a bar: "AB" and 7 give "AB|7". The single and the list lookup must
// build the same key to find the same entry.
std::string parameter_key(std::string_view T_sn, int64_t T_id) {
  std::string key(T_sn);
  key += '|';
  key += std::to_string(T_id);
  return key;
}

std::error_code read_limit_sets(std::span<const SensorKey> sensors,
                                std::vector<DeviceSensorParameter_R>& sets) {
  // One default set per sensor in input order; a sensor found neither in the cache nor in the
  // table keeps it.
  sets.assign(sensors.size(), R{});
  if (sensors.empty()) return {};
  std::vector<std::string> keys;
  keys.reserve(sensors.size());
  for (const SensorKey& s : sensors) keys.push_back(parameter_key(s.T_sn, s.T_id));
  std::vector<std::optional<std::string>> cached;
  if (const auto& cache = redisCache_DeviceSensorParameter) {
    // The table answers instead, for every sensor of the page.
    if (std::error_code err = cache->get_many(keys, cached)) {
      note_cache_failure("parameter cache", err);
      cached.clear();
    }
  }
  // Holds positions in sensors, not the sensors themselves. With no cache, or after its failure,
  // cached is empty and every position lands here.
  std::vector<size_t> missing;
  for (size_t i = 0; i < sensors.size(); ++i) {
    if (i < cached.size() && cached[i]) {
      sets[i] = decode_DeviceSensorParameter_R(*cached[i]);
    } else {
      missing.push_back(i);
    }
  }

  // One statement per chunk of missing sensors: each part is the
  // one-sensor query, tagged with the sensor's position so that a row is
  // never matched to a sensor by its (collation-compared) serial.
  constexpr size_t kChunk = 500;
  std::error_code first_err;
  std::vector<store::Param> params;
  std::vector<store::Column> kinds;
  // 1200 missing sensors take three statements, of 500, 500 and 200 parts.
  for (size_t from = 0; from < missing.size(); from += kChunk) {
    const size_t to = std::min(missing.size(), from + kChunk);
    std::string sql;
    params.clear();
    for (size_t m = from; m < to; ++m) {
      if (m != from) sql += " UNION ALL ";
      // The parentheses bind ORDER BY and LIMIT to this part; without them they could not pick one
      // row per sensor. The position is a number made here, so it can stand in the text, while
      // serial and id go in as parameters.
      sql += "(SELECT ";
      sql += std::to_string(missing[m]);
      sql += ", ";
      sql += kDeviceSensorParameterLimits.columns();
      sql += kLimitSetFrom;
      sql += " ORDER BY update_time DESC LIMIT 1)";
      params.emplace_back(sensors[missing[m]].T_sn);
      params.emplace_back(sensors[missing[m]].T_id);
    }
    // The position tag is the first result column, so its kind comes before those of the limit
    // columns.
    kinds.assign(1, store::Column::integer);
    kinds.insert(kinds.end(), kDeviceSensorParameterLimits.kinds.begin(),
                 kDeviceSensorParameterLimits.kinds.end());
    std::vector<std::pair<size_t, DeviceSensorParameter>> rows;
    std::error_code err = store::query_list(sql, params, kinds, [&](const store::Row& q) {
      const int64_t at = q.integer(0);
      // Guards the index into sets that is made from this value.
      if (at < 0 || static_cast<size_t>(at) >= sensors.size()) return;
      DeviceSensorParameter row;
      // Reading starts at column 1, behind the tag.
      kDeviceSensorParameterLimits.read(q, row, 1);
      rows.emplace_back(static_cast<size_t>(at), std::move(row));
    });
    if (err) {
      if (!first_err) first_err = err;
      // A failed chunk leaves its sensors at the default set and the following chunks still run;
      // only the first error is reported.
      continue;
    }
    // Rows are applied only after the whole statement succeeded, so a chunk that fails midway
    // changes nothing.
    for (const auto& [at, row] : rows)
      sets[at] = DeviceSensorParameterTo_DeviceSensorParameter_R(row);
  }
  return first_err;
}

}  // namespace velmora::models::Device
