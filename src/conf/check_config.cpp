#include "conf/check_config.hpp"

#include <arpa/inet.h>

#include <functional>
#include <set>

#include "conf/config.hpp"
#include "conf/ini.hpp"
#include "console/console.hpp"
#include "text/ascii.hpp"
#include "text/integer.hpp"

namespace velmora::conf {
namespace {

enum class Form {
  text,
  secret,
  port,           // 0-65535; absent: the HTTP layer's port 80
  count,          // a non-negative integer; absent: 0
  host_port,      // required host:port
  host_opt_port,  // required host or host:port
  redis_address,  // required [redis://][password@]host:port
  listen,         // empty, or an IP literal with a port
  run_mode,
};

struct Known {
  const char* key;
  Form form;
  bool required = false;
};

// Every key the service reads, in the order the settings are shown.
const Known kKnown[] = {
    {"RunMode", Form::run_mode},
    {"HTTPPort", Form::port},
    {"OpsAddress", Form::listen},
    {"ShutdownDrainSeconds", Form::count},
    {"HTTPMaxConnections", Form::count},
    {"HTTPBodyMemoryMiB", Form::count},
    {"HTTPMinBodyBytesPerSecond", Form::count},
    {"HTTPTrustedProxies", Form::text},
    {"MysqlServer_UrlPort", Form::host_port, true},
    {"MysqlServer_Database", Form::text, true},
    {"MysqlServer_Username", Form::text, true},
    {"MysqlServer_Password", Form::secret},
    {"MysqlServer_MaxIdleConnections", Form::count},
    {"MysqlServer_MaxOpenConnections", Form::count},
    {"MysqlServer_connectTimeout", Form::count},
    {"MysqlServer_ioTimeout", Form::count},
    {"Redis_address", Form::redis_address, true},
    {"Redis_password", Form::secret},
    {"Redis_dbNum", Form::count},
    {"Redis_connectTimeout", Form::count},
    {"Redis_commandTimeout", Form::count},
    {"MqttServer_Address", Form::host_opt_port, true},
    {"MqttServer_Username", Form::text},
    {"MqttServer_Password", Form::secret},
    {"MqttServer_ClientID", Form::text},
    {"Realtime_MaxDevices", Form::count},
};

bool is_port(std::string_view s, bool zero_ok) {
  const auto n = text::parse_int64(s, false);
  return n && !s.starts_with('+') && !s.starts_with('-') && *n >= (zero_ok ? 0 : 1) && *n <= 65535;
}

bool is_ip(std::string_view host) {
  unsigned char buf[16];
  const std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool split_host_port(std::string_view s, std::string_view& host, std::string_view& port) {
  if (s.starts_with('[')) {
    const size_t close = s.find("]:");
    if (close == std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return true;
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return true;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (c <= ' ' || c == '/' || c == '@' || c == '"' || c == 0x7f) return false;
  }
  return true;
}

// Why `value` does not have `form`; empty when it does.
std::string form_problem(Form form, std::string_view value) {
  std::string_view host, port;
  switch (form) {
    case Form::text:
    case Form::secret:
    case Form::run_mode:
      return {};
    case Form::port:
      return is_port(value, true) ? "" : "is not a port number 0-65535 (start-up would use 80)";
    case Form::count: {
      const auto n = text::parse_int64(value, false);
      return n && *n >= 0 ? "" : "is not a whole number 0 or more (start-up would use 0)";
    }
    case Form::host_port:
      if (!split_host_port(value, host, port) || !valid_host(host) || !is_port(port, false)) {
        return "is not host:port";
      }
      return {};
    case Form::host_opt_port:
      if (!split_host_port(value, host, port)) return valid_host(value) ? "" : "is not host[:port]";
      return valid_host(host) && is_port(port, false) ? "" : "is not host[:port]";
    case Form::redis_address: {
      std::string_view rest = value;
      if (rest.starts_with("redis://")) rest.remove_prefix(8);
      if (const size_t at = rest.find('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
      if (!split_host_port(rest, host, port) || !valid_host(host) || !is_port(port, false)) {
        return "is not [redis://][password@]host:port";
      }
      return {};
    }
    case Form::listen:
      if (!split_host_port(value, host, port) || !is_ip(host) || !is_port(port, true)) {
        return "is not an IP address with a port (127.0.0.1:9464, [::1]:9464)";
      }
      return {};
  }
  return {};
}

std::string shown(std::string_view key, std::string_view value) {
  if (value.empty()) return {};
  if (secret_key(key)) return "***";
  // A password may ride in the Redis address: redis://secret@host:port.
  std::string v(value);
  const size_t at = v.find('@');
  if (at != std::string::npos) {
    const size_t start = v.starts_with("redis://") ? 8 : 0;
    if (at > start) v.replace(start, at - start, "***");
  }
  return v;
}

// The value as problem lines show it: quoted, secrets masked.
std::string quoted(std::string_view key, std::string_view value) {
  return "\"" + shown(key, value) + "\"";
}

bool valid_run_mode(std::string_view mode) {
  if (mode.empty()) return false;
  for (const char c : mode) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool secret_key(std::string_view key) {
  const std::string k = text::to_lower(key);
  for (const char* word : {"password", "passwd", "secret", "token", "credential"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

ConfigReport check_config(const std::optional<std::string>& path) {
  ConfigReport report;
  Ini ini;
  if (path) {
    report.path = *path;
  } else if (auto found = config_path()) {
    report.path = *found;
  }
  if (report.path.empty()) {
    report.problems.push_back(
        "no configuration file in conf/ under the working directory or "
        "beside the executable");
  } else if (auto err = ini.parse_file(report.path)) {
    report.problems.push_back(err->message);
    return report;
  }

  report.run_mode = start_run_mode(ini);
  const std::string mode = report.run_mode;
  if (!valid_run_mode(mode)) {
    report.problems.push_back("RunMode: " + quoted("RunMode", mode) +
                              " is not a name of letters, digits, '_', '-' or '.'");
  } else {
    bool other_sections = false;
    for (const auto& [name, keys] : ini.sections()) other_sections |= name != "default";
    if (other_sections && !ini.sections().contains(text::to_lower(mode))) {
      report.problems.push_back("RunMode: no section [" + mode + "] in the file");
    }
  }

  std::set<std::string> listed;
  for (const Known& k : kKnown) {
    listed.insert(text::to_lower(k.key));
    const std::string value = k.form == Form::run_mode ? mode : ini.text(k.key, mode);
    report.settings.push_back(std::string(k.key) + " = " + shown(k.key, value));
    if (value.empty()) {
      if (k.required) report.problems.push_back(std::string(k.key) + ": not set");
      continue;
    }
    if (std::string why = form_problem(k.form, value); !why.empty()) {
      report.problems.push_back(std::string(k.key) + ": " + quoted(k.key, value) + " " + why);
    }
  }
  // Keys of the HTTP layer and others the service does not read itself.
  std::set<std::string> others;
  for (const auto& [name, keys] : ini.sections()) {
    for (const auto& [key, value] : keys) {
      if (!listed.contains(key)) others.insert(key);
    }
  }
  for (const std::string& key : others) {
    report.settings.push_back(key + " = " + shown(key, ini.text(key, mode)));
  }

  for (const Ini::UnsetEnv& u : ini.unset_env()) {
    report.problems.push_back("[" + u.section + "] " + u.key + ": ${" + u.name +
                              "} names an unset or empty environment variable");
  }
  return report;
}

int run_check_config(const std::optional<std::string>& path) {
  const ConfigReport report = check_config(path);
  if (!report.path.empty() && !report.run_mode.empty()) {
    console::out("# " + report.path + ", run mode " + report.run_mode);
  }
  for (const std::string& line : report.settings) console::out(line);
  for (const std::string& line : report.problems) console::err(line);
  return report.problems.empty() ? 0 : 1;
}

}  // namespace velmora::conf
