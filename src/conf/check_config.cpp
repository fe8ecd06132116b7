/*
 * Works out the settings start-up would take and reports them with what is wrong. check_config()
 * applies the environment file, finds and parses the configuration file, settles the run mode,
 * resolves each entry of kSettings for that mode, then tests rules that span several keys and
 * looks for unknown keys. It collects lines in a ConfigReport and prints nothing;
 * run_check_config() prints them and derives the exit status from the problems alone. Values are
 * checked only as the chosen run mode sees them, while unknown keys are reported in every section.
 */
#include "conf/check_config.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "conf/config.hpp"
#include "conf/env_file.hpp"
#include "conf/ini.hpp"
#include "conf/settings.hpp"
#include "console/console.hpp"
#include "text/ascii.hpp"
#include "text/host_port.hpp"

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

// A run mode from the environment becomes part of a file name in config_path(), and any run mode
// names a section; a '/' or a blank is therefore refused, as is an empty name.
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

// Matches the words anywhere in the key and in any letter case, so a new setting whose name
// contains one of them is masked even without its secret flag.
bool secret_key(std::string_view key) {
  const std::string k = text::to_lower(key);
  for (const char* word : {"password", "passwd", "secret", "token", "credential"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

// Computes the edit distance to each setting with two rows of the usual table: row is filled from
// prev, then they are swapped, so prev holds the finished row after each letter of k. For
// "httpprt" against HTTPPort one insertion is enough, and the distance is 1.
std::string nearest_key(std::string_view key) {
  const std::string k = text::to_lower(key);
  std::string best;
  size_t best_distance = std::numeric_limits<size_t>::max();
  std::vector<size_t> row, prev;
  for (const Setting& setting : kSettings) {
    const std::string t = text::to_lower(setting.key);
    prev.resize(t.size() + 1);
    row.resize(t.size() + 1);
    for (size_t j = 0; j <= t.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= k.size(); ++i) {
      row[0] = i;
      for (size_t j = 1; j <= t.size(); ++j) {
        row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (k[i - 1] != t[j - 1])});
      }
      std::swap(row, prev);
    }
    // The strict comparison keeps the earlier entry of kSettings when two are equally near.
    if (prev[t.size()] < best_distance) {
      best_distance = prev[t.size()];
      best = std::string(setting.key);
    }
  }
  // Farther than this the key is something else, not a slip of the keyboard.
  const size_t near = std::max<size_t>(2, k.size() / 5);
  // Keys of up to 14 letters may differ by 2, one of 20 letters by 4. The second condition stops a
  // very short key from matching by having all its letters replaced: "ab" at distance 2 gets no
  // suggestion, and neither does an empty key.
  return best_distance <= near && best_distance < k.size() ? best : std::string();
}

ConfigReport check_config(const std::optional<std::string>& path) {
  return check_config(CheckOptions{.path = path});
}

ConfigReport check_config(const CheckOptions& options) {
  ConfigReport report;
  // This must come before config_path() and the parsing, since the run mode, the file's name and
  // the ${NAME} values all depend on the environment. A failure is noted and the check goes on.
  if (options.env_file) {
    EnvFile parsed;
    std::string error;
    if (!apply_env_file(*options.env_file, parsed, error)) {
      report.problems.push_back(error);
    }
    for (const std::string& line : parsed.ignored) {
      report.warnings.push_back(*options.env_file + ": " + line +
                                "; skipped, as the unit skips it");
    }
  }
  Ini ini;
  if (options.path) {
    report.path = *options.path;
  } else if (auto found = config_path()) {
    report.path = *found;
  }
  if (report.path.empty()) {
    // The check continues with an empty Ini, as load_from() does when no file is found, so the
    // defaults and the missing required keys are listed too.
    report.problems.push_back(
        "no configuration file in conf/ under the working directory or "
        "beside the executable");
  } else if (auto err = ini.parse_file(report.path)) {
    // Parsing stops at the first bad line with the earlier ones merged; a listing of that half
    // would mislead, so the report ends here with its run mode still empty.
    report.problems.push_back(err->message);
    return report;
  }

  report.run_mode = start_run_mode(ini);
  const std::string mode = report.run_mode;
  const std::string mode_section = text::to_lower(mode);
  if (!valid_run_mode(mode)) {
    report.problems.push_back("RunMode: " + quoted("RunMode", false, mode) +
                              " is not a name of letters, digits, '_', '-' or '.'");
  } else {
    bool other_sections = false;
    // A file with nothing but default keys serves any run mode. Once it has other sections, a mode
    // without one is probably misspelled: "prod" with only [dev] in the file is a problem.
    for (const auto& [name, keys] : ini.sections()) other_sections |= name != "default";
    if (other_sections && !ini.sections().contains(mode_section)) {
      report.problems.push_back("RunMode: no section [" + mode + "] in the file");
    }
  }

  // The ${NAME} without a fallback behind an empty value start-up takes.
  auto unset_variable = [&](std::string_view key) -> std::string {
    const std::string k = text::to_lower(key);
    std::string name;
    // The run mode's section goes last so that its variable overwrites the default section's, the
    // same preference the value lookup has.
    for (const std::string_view section :
         {std::string_view("default"), std::string_view(mode_section)}) {
      for (const Ini::UnsetEnv& u : ini.unset_env()) {
        if (u.section == section && u.key == k) name = u.name;
      }
    }
    return name;
  };

  // Behind Sentinels the master's address comes from them, not Redis_address.
  const Resolved sentinels = resolve(Key<Kind::list>("Redis_sentinels").setting(), ini, mode);

  // Lower-case names of all known settings, filled by the loop below and compared with the file's
  // keys at the end.
  std::set<std::string> listed;
  for (const Setting& setting : kSettings) {
    const std::string key(setting.key);
    listed.insert(text::to_lower(key));
    const Resolved r = resolve(setting, ini, mode);
    // What is written stands (a problem line says what start-up makes of
    // it); an unset key shows the default start-up takes.
    std::string line = key + " = ";
    // The mode in force is shown, not the written one, because the environment variable may
    // override the file's RunMode.
    if (setting.kind == Kind::run_mode) {
      line += r.text + (r.defaulted ? " (default)" : "");
    } else if (r.written.empty()) {
      line += default_text(setting);
    } else {
      line += shown(key, setting.secret, r.written);
    }
    report.settings.push_back(std::move(line));
    if (r.written.empty()) {
      const std::string variable = setting.kind == Kind::run_mode ? "" : unset_variable(key);
      const std::string because =
          variable.empty() ? "" : " (${" + variable + "} is unset or empty)";
      if (setting.required && !(key == "Redis_address" && !sentinels.items.empty())) {
        std::string line = key;
        line += ": not set";
        line += because;
        report.problems.push_back(std::move(line));
      } else if (!variable.empty() && !setting.secret) {
        // An optional secret left empty means none (no broker or Redis
        // password); another optional key was probably meant to get a value.
        const std::string fallback = default_text(setting);
        std::string line = key;
        line += ": not set";
        line += because;
        line += "; start-up uses ";
        line += fallback.empty() ? "nothing" : fallback;
        report.warnings.push_back(std::move(line));
      }
    } else if (!r.problem.empty()) {
      report.problems.push_back(key + ": " + quoted(key, setting.secret, r.written) + " " +
                                r.problem);
    }
  }

  // The broker link sends no password without a user name and does not connect.
  if (!ini.text("MqttServer_Password", mode).empty() &&
      ini.text("MqttServer_Username", mode).empty()) {
    report.problems.push_back(
        "MqttServer_Password: set without MqttServer_Username; the broker link does not connect");
  }

  if (!sentinels.items.empty()) {
    for (const std::string& item : sentinels.items) {
      text::HostPort hp;
      // resolve() splits a list but does not check its items, so each Sentinel address is parsed
      // here, and each bad one gets its own line.
      if (const std::error_code ec = text::parse_host_port(item, hp, {.empty_host = "127.0.0.1"})) {
        report.problems.push_back("Redis_sentinels: \"" + item + "\" " + ec.message() +
                                  "; every cache is unavailable");
      }
    }
    if (ini.text("Redis_masterName", mode).empty()) {
      report.problems.push_back(
          "Redis_masterName: not set while Redis_sentinels is; every cache is unavailable");
    }
  } else if (!ini.text("Redis_masterName", mode).empty()) {
    report.warnings.push_back(
        "Redis_masterName: set without Redis_sentinels; Redis_address is the server");
  }

  // The packaged unit keeps no capabilities, so its service cannot bind a
  // privileged port; run by root or with CAP_NET_BIND_SERVICE it can.
  if (const Resolved port = resolve(Key<Kind::number>("HTTPPort").setting(), ini, mode);
      port.problem.empty()) {
    // A port of 0 stands for 80 and so draws the warning as well. A port whose value is already
    // reported as a problem does not reach this point.
    const int64_t effective = port.number == 0 ? 80 : port.number;
    if (effective < 1024) {
      report.warnings.push_back(
          "HTTPPort: port " + std::to_string(effective) +
          " is below 1024: the packaged unit keeps no capabilities and cannot listen on it; "
          "use 1024 or above behind a reverse proxy");
    }
  }

  // Nothing else reads the file: the web layer gets its values from the
  // entry point, so a key not in the table is a misspelling or a leftover.
  for (const auto& [name, keys] : ini.sections()) {
    for (const auto& [key, value] : keys) {
      // Both sides are lower-case here; written_key() below brings back the file's spelling,
      // giving lines such as "[dev] HTTPPrt: unknown key, did you mean HTTPPort?".
      if (listed.contains(key)) continue;
      const std::string written = ini.written_key(key);
      std::string line;
      if (name != "default") {
        line += "[";
        line += name;
        line += "] ";
      }
      line += written;
      if (const std::string near = nearest_key(key); !near.empty()) {
        line += ": unknown key, did you mean " + near + "?";
      } else {
        line += ": unknown key; nothing reads it";
      }
      report.problems.push_back(std::move(line));
    }
  }
  return report;
}

int run_check_config(const CheckOptions& options) {
  const ConfigReport report = check_config(options);
  // Without a file the path is empty, and after a parse failure the run mode is; either way there
  // is nothing for the heading to name.
  if (!report.path.empty() && !report.run_mode.empty()) {
    console::out("# " + report.path + ", run mode " + report.run_mode);
  }
  for (const std::string& line : report.settings) console::out(line);
  for (const std::string& line : report.problems) console::err(line);
  for (const std::string& line : report.warnings) console::err("warning: " + line);
  return report.problems.empty() ? 0 : 1;
}

}  // namespace velmora::conf
