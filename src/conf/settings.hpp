#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// Every setting the service reads, described once: start-up takes its values
// through resolve() and `--check-config` shows and judges them through the
// same call, so the two cannot disagree.
namespace velmora::conf {

enum class Kind {
  text,            // any text
  number,          // a decimal integer from `min` to `max`
  decimal,         // a decimal number, fraction allowed, from `min` to `max`
  flag,            // on/off, true/false, yes/no, 1/0 (any letter case)
  list,            // comma-separated items, blanks around them removed
  run_mode,        // the run mode: the environment, else the file, else the default
  host_port,       // host:port, port 1-65535; ":port" is this host
  host_port_list,  // comma-separated host_port items, in order, at least one
  host_opt_port,   // host or host:port (the broker's port 1883 when none)
  redis_address,   // [redis://][password@]host:port; ":port" is this host
  listen_address,  // an IP literal with a port 0-65535; empty: off
  host,            // an IP literal (IPv6 without brackets) or a host name; empty: the default
};

inline constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

/// One key of the configuration file and what start-up makes of it.
struct Setting {
  std::string_view key{};
  Kind kind = Kind::text;
  std::string_view fallback{};  // the default, written as in the file; "" when there is none
  int64_t min = 0;              // number, decimal: the bounds start-up takes
  int64_t max = kNoLimit;
  // What start-up does with a value of the wrong form or out of bounds when
  // it passes it on; empty: it uses the default instead.
  std::string_view refused{};
  bool required = false;  // unset is a problem for the check (start-up goes on)
  bool secret = false;    // never shown
  // Read like conf::integer(): a run-mode value that is no number gives way
  // to the default section's.
  bool integer_lookup = false;
  std::string_view note{};  // what the default stands for, shown beside it
};

// The settings in the order `--check-config` shows them; one line per key.
inline constexpr Setting kSettings[] = {
    {.key = "RunMode", .kind = Kind::run_mode, .fallback = "prod"},
    {.key = "HTTPPort",
     .kind = Kind::number,
     .fallback = "0",
     .max = 65535,
     .refused = "the listener refuses it and the process ends",
     .note = "port 80"},
    {.key = "HTTPAddress",
     .kind = Kind::host,
     .refused = "the listener cannot bind it and the process ends",
     .note = "all interfaces"},
    {.key = "OpsAddress", .kind = Kind::listen_address, .refused = "start-up stops", .note = "off"},
    {.key = "ShutdownDrainSeconds", .kind = Kind::number, .fallback = "10", .max = 86400},
    {.key = "HTTPMaxConnections",
     .kind = Kind::number,
     .fallback = "10000",
     .min = 1,
     .max = 1 << 20},
    {.key = "HTTPBodyMemoryMiB", .kind = Kind::number, .fallback = "256", .min = 1, .max = 1 << 20},
    {.key = "HTTPTrustedProxies", .kind = Kind::list, .fallback = "127.0.0.1,::1"},
    {.key = "HTTPHeadTimeoutSeconds",
     .kind = Kind::number,
     .fallback = "10",
     .min = 1,
     .max = 3600},
    {.key = "HTTPIdleTimeoutSeconds",
     .kind = Kind::number,
     .fallback = "75",
     .min = 1,
     .max = 86400},
    {.key = "HTTPMinBodyBytesPerSecond",
     .kind = Kind::number,
     .fallback = "1024",
     .max = 1 << 30,
     .note = "0 is off"},
    {.key = "LogColor", .fallback = "auto", .note = "colour codes only on a terminal"},
    {.key = "MysqlServer_UrlPort",
     .kind = Kind::host_port_list,
     .refused = "start-up stops",
     .required = true},
    {.key = "MysqlServer_Database", .required = true},
    {.key = "MysqlServer_Username", .required = true},
    // Required: a database account reached over TCP without a password is
    // one anybody on the host can use.
    {.key = "MysqlServer_Password", .required = true, .secret = true},
    {.key = "MysqlServer_MaxIdleConnections",
     .kind = Kind::number,
     .fallback = "0",
     .refused = "the pool takes it as 0 and keeps none idle",
     .integer_lookup = true,
     .note = "none kept"},
    {.key = "MysqlServer_MaxOpenConnections",
     .kind = Kind::number,
     .fallback = "0",
     .refused = "the pool takes it as 0, no limit",
     .integer_lookup = true,
     .note = "no limit"},
    {.key = "MysqlServer_connectTimeout",
     .kind = Kind::number,
     .fallback = "10",
     .min = 1,
     .max = 86400,
     .integer_lookup = true},
    {.key = "MysqlServer_ioTimeout",
     .kind = Kind::number,
     .fallback = "30",
     .min = 1,
     .max = 86400,
     .integer_lookup = true},
    {.key = "Redis_address",
     .kind = Kind::redis_address,
     .refused = "every cache is unavailable",
     .required = true},
    {.key = "Redis_password", .secret = true},
    {.key = "Redis_dbNum",
     .kind = Kind::number,
     .fallback = "0",
     .refused = "the server refuses SELECT and every cache is unavailable"},
    {.key = "Redis_connectTimeout",
     .kind = Kind::number,
     .fallback = "3",
     .min = 1,
     .max = 86400,
     .integer_lookup = true},
    {.key = "Redis_commandTimeout",
     .kind = Kind::number,
     .fallback = "5",
     .min = 1,
     .max = 86400,
     .integer_lookup = true},
    {.key = "Redis_ReconnectUnavailable", .kind = Kind::flag, .fallback = "off"},
    {.key = "Redis_sentinels",
     .kind = Kind::list,
     .refused = "every cache is unavailable",
     .note = "none: Redis_address is the server"},
    {.key = "Redis_masterName"},
    {.key = "Redis_sentinelPassword", .secret = true},
    {.key = "MqttServer_Address",
     .kind = Kind::host_opt_port,
     .refused = "the broker link does not connect",
     .required = true},
    {.key = "MqttServer_Username"},
    {.key = "MqttServer_Password", .secret = true},
    {.key = "MqttServer_ClientID", .note = "velmora_ and the HTTP port"},
    {.key = "MqttServer_Reconnect", .kind = Kind::flag, .fallback = "off"},
    {.key = "Realtime_MaxDevices",
     .kind = Kind::number,
     .fallback = "10000",
     .min = 1,
     .integer_lookup = true},
    {.key = "History_SpoolAbove",
     .kind = Kind::number,
     .fallback = "10000",
     .min = 1,
     .max = 1000000000},
    {.key = "History_MaxSensors",
     .kind = Kind::number,
     .fallback = "1000",
     .min = 1,
     .max = 1000000},
    {.key = "MKT_ActivationEnergy",
     .kind = Kind::decimal,
     .fallback = "83.144",
     .min = 1,
     .max = 1000,
     .note = "kJ/mol"},
    {.key = "Status_OfflineMinutes",
     .kind = Kind::number,
     .fallback = "60",
     .min = 1,
     .max = 525600},
};

/// A setting as start-up takes it.
struct Resolved {
  std::string written;             // the text the file gives under the lookup rule; "" when unset
  std::string text;                // what start-up takes: `written`, or the default
  int64_t number = 0;              // number
  double decimal = 0;              // decimal
  bool on = false;                 // flag
  std::vector<std::string> items;  // list
  bool defaulted = false;          // unset or not taken: the default stands
  // Why `written` is not taken as it stands, with what start-up does
  // instead ("is not ...; start-up uses 10000 (default)"); empty when it is.
  std::string problem;
};

class Ini;

/// `setting` under `run_mode` in `ini` (RunMode: `run_mode` itself).
Resolved resolve(const Setting& setting, const Ini& ini, std::string_view run_mode);

/// `setting` in the configuration load() read, under the current run mode.
Resolved resolve(const Setting& setting);

/// The default as the check shows it: "10000 (default)", "0 (default: port
/// 80)", "(default: off)"; empty when the setting has none.
std::string default_text(const Setting& setting);

void unknown_setting_key();      // never defined: naming a key not in kSettings does not compile
void setting_of_another_kind();  // the same for a reader of the wrong kind

/// A key of kSettings checked when the program is compiled, for the readers
/// below: `conf::number("HTTPMaxConnections")`.
template <Kind... Kinds>
class Key {
 public:
  consteval Key(const char* name) {  // NOLINT(google-explicit-constructor): written as a literal
    const std::string_view wanted(name);
    size_t found = std::size(kSettings);
    for (size_t i = 0; i < std::size(kSettings); ++i) {
      if (kSettings[i].key == wanted) found = i;
    }
    if (found == std::size(kSettings)) unknown_setting_key();
    if (((kSettings[found].kind != Kinds) && ...)) setting_of_another_kind();
    index_ = found;
  }
  const Setting& setting() const { return kSettings[index_]; }

 private:
  size_t index_ = 0;  // an index, not a pointer: g++ 12 cannot compare the latter in consteval
};

/// The number start-up takes for a number setting.
int64_t number(Key<Kind::number> key);

/// The number start-up takes for a decimal setting.
double decimal(Key<Kind::decimal> key);

/// The state start-up takes for a flag setting.
bool flag(Key<Kind::flag> key);

/// The items start-up takes for a list setting.
std::vector<std::string> list(Key<Kind::list> key);

/// The text start-up takes for a text or address setting.
std::string value(Key<Kind::text, Kind::host_port, Kind::host_port_list, Kind::host_opt_port,
                      Kind::redis_address, Kind::listen_address, Kind::host>
                      key);

}  // namespace velmora::conf
