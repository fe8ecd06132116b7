#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Settings of the installation, read once at start from conf/app.conf.
namespace velmora::conf {

// Process-wide values named like their keys; written once by load(), read-only
// afterwards. Names are fixed by the configuration file's keys.
inline std::string MysqlServer_UrlPort;
inline std::string MysqlServer_Database;
inline std::string MysqlServer_Username;
inline std::string MysqlServer_Password;
inline int64_t MysqlServer_MaxIdleConnections = 0;
inline int64_t MysqlServer_MaxOpenConnections = 0;
inline std::string Redis_address;
inline std::string Redis_password;
inline std::string Redis_dbNum;
inline std::string MqttServer_Address;
inline std::string MqttServer_Username;
inline std::string MqttServer_Password;
inline std::string MqttServer_ClientID;

/// The built-in page length used when a request gives 0 or none.
inline constexpr int64_t Page_size = 10;

/// Name of the environment variable that selects the run mode and the file.
inline constexpr const char* kRunModeEnv = "VELMORA_RUNMODE";

/// Locates and parses the configuration file, sets the run mode and fills the
/// values above. On a file that cannot be read or parsed, writes the error to
/// standard error and ends the process with status 1.
void load();

struct IniError;

/// load() from `path` (the file load() would read when not given), with the
/// file's failure returned instead of ending the process.
[[nodiscard]] std::optional<IniError> load_from(const std::optional<std::string>& path);

/// Value of `key` under the lookup rule, or empty text.
std::string text(std::string_view key);

/// Value of `key` parsed as a decimal integer under the lookup rule, or 0.
int64_t integer(std::string_view key);

/// The run mode whose section lookups prefer.
std::string run_mode();
void set_run_mode(std::string mode);

class Ini;

/// The file load() reads: conf/<name> under the working directory, else
/// beside the executable; nothing when neither is present.
std::optional<std::string> config_path();

/// The run mode load() starts with for `ini`: the environment variable, else
/// the file's RunMode, else "prod".
std::string start_run_mode(const Ini& ini);

}  // namespace velmora::conf
