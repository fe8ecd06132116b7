#include "models/Device/device_data_json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace velmora::models::Device {
namespace {

// "\n" and the indentation of `depth` levels, in one append.
void newline(std::string& out, size_t depth) {
  static constexpr std::string_view kBreak = "\n                                ";
  const size_t width = depth * 2;
  if (width < kBreak.size()) {
    out.append(kBreak.data(), width + 1);
    return;
  }
  out.push_back('\n');
  out.append(width, ' ');
}

// The members of `r` through the writer's own calls: the exact form that the
// fast path below must give too.
void write_members(json::Writer& w, const DeviceData_R& r) {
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

}  // namespace

void write_json(json::Writer& w, const DeviceData_R& r) {
  const float values[] = {r.T_t, r.T_rh, r.T_tl, r.T_tu, r.T_rhl, r.T_rhu};
  bool finite = true;
  for (float v : values) finite = finite && std::isfinite(v);
  // Exports write millions of these: one append run per record instead of a
  // writer call per member. Values the writer refuses go its own way.
  if (!w.indented() || !finite) {
    write_members(w, r);
    return;
  }
  const size_t depth = w.depth() + 1;
  std::string& out = w.begin_raw();
  const auto key = [&](std::string_view k, bool first) {
    if (!first) out.push_back(',');
    newline(out, depth);
    out.append(k);
  };
  out.push_back('{');
  key("\"T_id\": ", true);
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, r.T_id).ptr);
  key("\"T_name\": ", false);
  json::append_string(out, r.T_name);
  key("\"T_t\": ", false);
  (void)json::append_number(out, r.T_t);
  key("\"T_rh\": ", false);
  (void)json::append_number(out, r.T_rh);
  key("\"T_Site\": ", false);
  json::append_string(out, r.T_Site);
  // The limits repeat from record to record: their text is made once per set.
  // Compared bit for bit: 0 and -0 are written differently.
  thread_local uint32_t cached[4] = {0, 0, 0, 0};
  thread_local std::string limits_text;
  thread_local size_t cached_depth = SIZE_MAX;
  const uint32_t limits[4] = {std::bit_cast<uint32_t>(r.T_tl), std::bit_cast<uint32_t>(r.T_tu),
                              std::bit_cast<uint32_t>(r.T_rhl), std::bit_cast<uint32_t>(r.T_rhu)};
  if (cached_depth != depth || !std::equal(limits, limits + 4, cached)) {
    std::copy(limits, limits + 4, cached);
    cached_depth = depth;
    limits_text.clear();
    std::swap(out, limits_text);
    key("\"T_tl\": ", false);
    (void)json::append_number(out, r.T_tl);
    key("\"T_tu\": ", false);
    (void)json::append_number(out, r.T_tu);
    key("\"T_rhl\": ", false);
    (void)json::append_number(out, r.T_rhl);
    key("\"T_rhu\": ", false);
    (void)json::append_number(out, r.T_rhu);
    std::swap(out, limits_text);
  }
  out.append(limits_text);
  key("\"T_time\": ", false);
  json::append_string(out, r.T_time);
  newline(out, depth - 1);
  out.push_back('}');
  w.end_raw();
}

}  // namespace velmora::models::Device
