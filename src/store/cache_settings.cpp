#include "store/cache_settings.hpp"

#include <charconv>
#include <mutex>
#include <utility>

#include "conf/config.hpp"
#include "console/console.hpp"
#include "text/ascii.hpp"

namespace velmora::store {

CacheSettings cache_settings(std::string prefix) {
  CacheSettings settings;
  settings.prefix = std::move(prefix);
  settings.address = conf::Redis_address;
  settings.db_num = conf::Redis_dbNum;
  settings.password = conf::Redis_password;
  settings.connect_timeout = std::chrono::seconds(conf::integer("Redis_connectTimeout"));
  settings.command_timeout = std::chrono::seconds(conf::integer("Redis_commandTimeout"));
  const std::string reconnect = conf::text("Redis_ReconnectUnavailable");
  const std::optional<bool> on = switch_setting(reconnect);
  if (!on && !reconnect.empty()) {
    // Every cache reads the setting; one line says it was not understood.
    static std::once_flag said;
    std::call_once(said, [&] {
      console::out("Redis_ReconnectUnavailable \"" + reconnect +
                   "\" is not true/false/on/off/1/0: off");
    });
  }
  settings.reconnect_unavailable = on.value_or(false);
  return settings;
}

std::optional<bool> switch_setting(std::string_view text) {
  const std::string value = text::to_lower(text::trim_blanks(text));
  if (value == "true" || value == "on" || value == "1") return true;
  if (value == "false" || value == "off" || value == "0") return false;
  return std::nullopt;
}

}  // namespace velmora::store

namespace velmora::store::redis {
namespace {

constexpr std::string_view kScheme = "redis://";

}  // namespace

int64_t db_number(std::string_view setting) {
  std::string_view digits = setting;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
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
  std::string_view port;
  if (size_t colon = address.rfind(':'); colon != std::string::npos) {
    target.host = address.substr(0, colon);
    port = std::string_view(address).substr(colon + 1);
  } else {
    target.host = address;
  }
  if (target.host.size() >= 2 && target.host.front() == '[' && target.host.back() == ']') {
    target.host = target.host.substr(1, target.host.size() - 2);
  }
  // ":6379" means this host, as for the database address.
  if (target.host.empty()) target.host = "127.0.0.1";
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  target.port = (ec == std::errc() && end == port.data() + port.size()) ? value : 0;
  target.db = db_number(settings.db_num);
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
