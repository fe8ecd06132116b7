/*
 * Turns the process configuration into the settings of a Redis cache, and those settings into the
 * target a connection uses. Values are first copied as written; the address and database number
 * are parsed only when a target is made from them. When Sentinels are configured, one master
 * object is created on first use and handed to the settings of the caches that ask for it. The
 * text helpers at the end produce the line shown for a cache, with a password inside the address
 * masked.
 */
#include "store/cache_settings.hpp"

#include <charconv>
#include <mutex>
#include <utility>

#include "conf/config.hpp"
#include "conf/settings.hpp"
#include "console/console.hpp"
#include "store/cache.hpp"
#include "store/redis_master.hpp"
#include "text/ascii.hpp"
#include "text/host_port.hpp"

namespace velmora::store {

CacheSettings cache_settings(std::string prefix) {
  CacheSettings settings = cache_server_settings(std::move(prefix));
  settings.master = sentinel_master();
  return settings;
}

// Reads configuration only: it neither creates the shared master nor prints its start line, so
// master stays null here.
CacheSettings cache_server_settings(std::string prefix) {
  CacheSettings settings;
  settings.prefix = std::move(prefix);
  settings.address = conf::Redis_address;
  settings.db_num = conf::Redis_dbNum;
  settings.password = conf::Redis_password;
  // The setting counts whole seconds and converts to the field's milliseconds, so 3 is stored as
  // 3000.
  settings.connect_timeout = std::chrono::seconds(conf::number("Redis_connectTimeout"));
  settings.command_timeout = std::chrono::seconds(conf::number("Redis_commandTimeout"));
  settings.reconnect_unavailable = conf::flag("Redis_ReconnectUnavailable");
  return settings;
}

std::vector<text::HostPort> sentinel_list(std::span<const std::string> items,
                                          std::error_code& error, std::string* bad) {
  std::vector<text::HostPort> out;
  error.clear();
  for (const std::string& item : items) {
    text::HostPort hp;
    if ((error = text::parse_host_port(item, hp, {.empty_host = "127.0.0.1"}))) {
      if (bad != nullptr) *bad = item;
      // One bad entry also discards those parsed before it, so callers get the whole list or
      // nothing.
      out.clear();
      break;
    }
    out.push_back(std::move(hp));
  }
  return out;
}

std::optional<redis::SentinelSettings> sentinel_settings(std::string* bad) {
  const std::vector<std::string> items = conf::list("Redis_sentinels");
  if (items.empty()) return std::nullopt;
  redis::SentinelSettings s;
  std::error_code error;
  std::string item;
  // No usable list still means Sentinels: the caches fail as outages rather
  // than fall back to a server nobody named.
  s.sentinels = sentinel_list(items, error, &item);
  // Written only on failure, so a caller that passes an empty string can tell a bad list by its no
  // longer being empty.
  if (error && bad != nullptr) *bad = "Redis_sentinels \"" + item + "\" " + error.message();
  s.master_name = conf::value("Redis_masterName");
  s.password = conf::value("Redis_sentinelPassword");
  s.timeout = std::chrono::seconds(conf::number("Redis_connectTimeout"));
  return s;
}

std::shared_ptr<redis::Master> sentinel_master() {
  static std::once_flag once;
  static std::shared_ptr<redis::Master> master;
  std::call_once(once, [] {
    std::string bad;
    std::optional<redis::SentinelSettings> s = sentinel_settings(&bad);
    // Returning here still completes the call_once, so the null result is final for the process
    // and a later configuration change is not seen.
    if (!s) return;
    if (!bad.empty()) console::out(bad);
    std::string line = "redis sentinels";
    // Uses the items as written, because the parsed list is empty after a bad entry.
    for (const std::string& item : conf::list("Redis_sentinels")) line += " " + item;
    console::out(line + ", master \"" + s->master_name + "\"");
    master = std::make_shared<redis::Master>(std::move(*s));
  });
  return master;
}

}  // namespace velmora::store

namespace velmora::store::redis {
namespace {

constexpr std::string_view kScheme = "redis://";

}  // namespace

int64_t db_number(std::string_view setting) {
  std::string_view digits = setting;
  // std::from_chars accepts a leading minus but no plus, so "+5" needs its sign removed to read as
  // 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check rejects trailing text: "12x" stops at the x and gives 0, not 12. A value too
  // large for int64_t also gives 0.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

Target target_of(const CacheSettings& settings) {
  Target target;
  std::string address = settings.address;
  if (size_t scheme = address.find(kScheme); scheme != std::string::npos) {
    address.erase(scheme, kScheme.size());
  }
  target.password = settings.password;
  if (size_t at = address.find('@'); at != std::string::npos) {
    target.password = address.substr(0, at);
    address.erase(0, at + 1);
  }
  // ":6379" means this host, as for the database address; an address that
  // does not parse keeps port 0, so connecting fails and says so.
  text::HostPort parsed;
  // A returned error code converts to true, so this branch is the failure.
  if (text::parse_host_port(address, parsed, {.empty_host = "127.0.0.1"})) {
    target.host = address;
    target.port = 0;
  } else {
    target.host = std::move(parsed.host);
    target.port = parsed.port;
  }
  target.db = db_number(settings.db_num);
  target.master = settings.master;
  // Zero or less leaves the default that Target already holds.
  if (settings.connect_timeout.count() > 0) target.connect_timeout = settings.connect_timeout;
  if (settings.command_timeout.count() > 0) target.command_timeout = settings.command_timeout;
  return target;
}

std::string masked_address(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t scheme = address.find(kScheme);
  bool scheme_first = scheme != std::string_view::npos && scheme < at;
  // Everything before the "@" except the removed scheme is the password.
  size_t secret = scheme_first ? at - kScheme.size() : at;
  if (secret == 0) return std::string(address);
  std::string shown = scheme_first ? std::string(kScheme) : std::string();
  shown += "***";
  shown += address.substr(at);
  return shown;
}

std::string settings_line(const CacheSettings& settings) {
  // Inserted without escaping, as the platform's other services print it.
  std::string line = R"({"key":")";
  line += settings.prefix;
  line += R"(","conn":")";
  line += masked_address(settings.address);
  line += R"(","dbNum":")";
  line += settings.db_num;
  line += R"("})";
  return line;
}

}  // namespace velmora::store::redis
