/*
 * Holds the process's configuration: one Ini and one run mode, which load_from() fills and the
 * lookup functions read. The file is sought by a name that depends on the environment variable,
 * parsed, and the run mode settled; then the named globals are copied from it. number(), value()
 * and the other typed lookups go through resolve() and so get the table's defaults and bounds,
 * whereas text() and integer() read the Ini directly.
 */
#include "conf/config.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "conf/ini.hpp"
#include "conf/settings.hpp"
#include "console/console.hpp"

namespace velmora::conf {

namespace {

Ini& settings() {
  static Ini ini;
  return ini;
}

// Lookups made before load_from() has run use "prod".
std::string& mode() {
  static std::string m = "prod";
  return m;
}

// A path counts as present unless the file system says it does not exist:
// a file that is there but unreadable must stop start-up, not be skipped.
bool present(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

// readlink does not end its result with a zero byte, so the string is built from the returned
// length. "/opt/app/bin/server" gives "/opt/app/bin"; a failure gives empty text, and locate()
// then skips this place.
std::string executable_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string working_dir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

std::optional<std::string> locate(const std::string& name) {
  const std::string in_cwd = working_dir() + "/conf/" + name;
  if (present(in_cwd)) return in_cwd;
  const std::string exe_dir = executable_dir();
  if (!exe_dir.empty()) {
    const std::string beside = exe_dir + "/conf/" + name;
    if (present(beside)) return beside;
  }
  return std::nullopt;
}

std::string env_run_mode() {
  const char* env = std::getenv(kRunModeEnv);
  return env != nullptr ? env : "";
}

}  // namespace

// Only the environment can choose the file, because the RunMode key is not known until a file has
// been read: "dev" there selects conf/dev.app.conf.
std::optional<std::string> config_path() {
  const std::string env_mode = env_run_mode();
  return locate(env_mode.empty() ? "app.conf" : env_mode + ".app.conf");
}

std::string start_run_mode(const Ini& ini) {
  if (std::string env_mode = env_run_mode(); !env_mode.empty()) return env_mode;
  if (std::string file_mode = ini.text("RunMode", "default"); !file_mode.empty()) return file_mode;
  return "prod";
}

void load() {
  if (auto err = load_from(std::nullopt)) {
    console::err(err->message);
    std::exit(1);
  }
}

std::optional<IniError> load_from(const std::optional<std::string>& file) {
  Ini& ini = settings();
  // parse_file() merges into what is there, so a repeated load starts from an empty Ini lest keys
  // removed from the file live on. If parsing then fails, the globals and the run mode keep their
  // previous values.
  ini = Ini{};
  // Finding no file is not an error: every setting then takes its default.
  if (const auto path = file ? file : config_path()) {
    if (auto err = ini.parse_file(*path)) return err;
  }
  // The run mode must be set before the copies below, since each of them looks in that mode's
  // section first.
  mode() = start_run_mode(ini);

  MysqlServer_UrlPort = value("MysqlServer_UrlPort");
  MysqlServer_Database = value("MysqlServer_Database");
  MysqlServer_Username = value("MysqlServer_Username");
  MysqlServer_Password = value("MysqlServer_Password");
  MysqlServer_MaxIdleConnections = number("MysqlServer_MaxIdleConnections");
  MysqlServer_MaxOpenConnections = number("MysqlServer_MaxOpenConnections");
  Redis_address = value("Redis_address");
  Redis_password = value("Redis_password");
  // Passed on as written: the caches print it in their settings line.
  Redis_dbNum = text("Redis_dbNum");
  MqttServer_Address = value("MqttServer_Address");
  MqttServer_Username = value("MqttServer_Username");
  MqttServer_Password = value("MqttServer_Password");
  MqttServer_ClientID = value("MqttServer_ClientID");
  return std::nullopt;
}

Resolved resolve(const Setting& setting) { return resolve(setting, settings(), mode()); }

int64_t number(Key<Kind::number> key) { return resolve(key.setting()).number; }

double decimal(Key<Kind::decimal> key) { return resolve(key.setting()).decimal; }

bool flag(Key<Kind::flag> key) { return resolve(key.setting()).on; }

std::vector<std::string> list(Key<Kind::list> key) { return resolve(key.setting()).items; }

// An address that fails its check is still returned as written, because resolve() only adds a
// problem text to it.
std::string value(Key<Kind::text, Kind::host_port, Kind::host_port_list, Kind::host_opt_port,
                      Kind::redis_address, Kind::listen_address, Kind::host>
                      key) {
  return resolve(key.setting()).text;
}

std::string text(std::string_view key) { return settings().text(key, mode()); }

int64_t integer(std::string_view key) { return settings().integer(key, mode()); }

std::string run_mode() { return mode(); }

// Later lookups follow the new mode at once, but the globals keep the values load_from() copied
// for the old one.
void set_run_mode(std::string m) { mode() = std::move(m); }

}  // namespace velmora::conf
