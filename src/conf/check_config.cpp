#include "conf/check_config.hpp"

#include <set>
#include <utility>

#include "conf/config.hpp"
#include "conf/ini.hpp"
#include "conf/settings.hpp"
#include "console/console.hpp"
#include "text/ascii.hpp"

namespace velmora::conf {
namespace {

std::string shown(std::string_view key, bool secret, std::string_view value) {
  if (value.empty()) return {};
  if (secret || secret_key(key)) return "***";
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
std::string quoted(std::string_view key, bool secret, std::string_view value) {
  return "\"" + shown(key, secret, value) + "\"";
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
    report.problems.push_back("RunMode: " + quoted("RunMode", false, mode) +
                              " is not a name of letters, digits, '_', '-' or '.'");
  } else {
    bool other_sections = false;
    for (const auto& [name, keys] : ini.sections()) other_sections |= name != "default";
    if (other_sections && !ini.sections().contains(text::to_lower(mode))) {
      report.problems.push_back("RunMode: no section [" + mode + "] in the file");
    }
  }

  std::set<std::string> listed;
  for (const Setting& setting : kSettings) {
    const std::string key(setting.key);
    listed.insert(text::to_lower(key));
    const Resolved r = resolve(setting, ini, mode);
    // What is written stands (a problem line says what start-up makes of
    // it); an unset key shows the default start-up takes.
    std::string line = key + " = ";
    if (setting.kind == Kind::run_mode) {
      line += r.text + (r.defaulted ? " (default)" : "");
    } else if (r.written.empty()) {
      line += default_text(setting);
    } else {
      line += shown(key, setting.secret, r.written);
    }
    report.settings.push_back(std::move(line));
    if (r.written.empty()) {
      if (setting.required) report.problems.push_back(key + ": not set");
    } else if (!r.problem.empty()) {
      report.problems.push_back(key + ": " + quoted(key, setting.secret, r.written) + " " +
                                r.problem);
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
    report.settings.push_back(key + " = " + shown(key, false, ini.text(key, mode)));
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
