/*
 * Checks that resolve() turns settings text into the value, problem text and defaulted mark
 * start-up relies on, and that the figure check_config() names is the one in use after load(). The
 * ResolveTest cases parse an Ini from a string and resolve one row of kSettings in run mode prod,
 * while the SettingsTable tests walk the table itself and hold its defaults against those of the
 * server and Redis structs. The tests built on StartUpTest write conf/app.conf in a temporary
 * working directory, call load(), and read back through the modules or the conf readers. They
 * depend on process-wide state (working directory, run mode, loaded settings), so the file has to
 * be written before load().
 */
#include "conf/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "conf/check_config.hpp"
#include "conf/config.hpp"
#include "conf/ini.hpp"
#include "controllers/lib/realtime_watch.hpp"
#include "store/cache.hpp"
#include "store/cache_settings.hpp"
#include "store/registration.hpp"
#include "text/ascii.hpp"
#include "web/server.hpp"

namespace velmora::conf {
namespace {

namespace fs = std::filesystem;

// Matches the key exactly, case included, and returns a reference into kSettings. An unknown key
// throws, so a misspelt key in a case fails its test instead of resolving some other row.
const Setting& row(std::string_view key) {
  for (const Setting& s : kSettings) {
    if (s.key == key) return s;
  }
  throw std::invalid_argument(std::string(key));
}

// One file text and one key go in, the other fields are what resolve() must give. A case that sets
// neither problem nor defaulted expects the value to be taken as written.
struct ResolveCase {
  std::string name;
  std::string file;
  std::string key;
  // The initialisers let a case name only the fields it cares about. Designated initialisers must
  // follow the order of declaration, so moving a field means reordering the cases.
  int64_t number = 0;
  double decimal = 0;
  std::vector<std::string> items = {};
  bool on = false;
  std::string problem = "";  // the whole problem text; empty: taken as written
  // True when the built-in default is used, whether the key is unset or its value was refused. It
  // is independent of problem: a list of only commas and blanks falls back without a problem,
  // while port 65536 has a problem and is still not defaulted.
  bool defaulted = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. It keeps failure messages to the key and the file text.
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.key << " in " << c.file; }

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, TakesWhatStartUpTakes) {
  const ResolveCase& c = GetParam();
  Ini ini;
  // parse() returns a value only on failure. Texts with a bad setting, such as 8e1, must still get
  // through here, because refusing them is the job of resolve().
  ASSERT_FALSE(ini.parse(c.file, "/nowhere").has_value());
  const Setting& s = row(c.key);
  // The mode selects the [prod] section, which comes before the top of the file. With HTTPPort =
  // 81 above and x in [prod], x is found and refused, giving the default 0 and not 81.
  // MysqlServer_MaxOpenConnections is looked up as an integer, so five in [prod] is passed over
  // and the 5 above it is used.
  const Resolved r = resolve(s, ini, "prod");
  EXPECT_EQ(r.problem, c.problem);
  EXPECT_EQ(r.defaulted, c.defaulted);
  // Only the member that belongs to the kind of the row is compared. Other kinds, such as the
  // addresses, are judged by problem and defaulted alone.
  if (s.kind == Kind::number) {
    EXPECT_EQ(r.number, c.number);
  } else if (s.kind == Kind::decimal) {
    EXPECT_DOUBLE_EQ(r.decimal, c.decimal);
  } else if (s.kind == Kind::flag) {
    EXPECT_EQ(r.on, c.on);
  } else if (s.kind == Kind::list) {
    EXPECT_EQ(r.items, c.items);
  }
}

// A value ends in one of three ways: taken, replaced by the default with a problem, or reported
// yet passed on (65536 as a port, -1 as a connection count). Exponents are no decimal numbers
// here: 8e1 would be 80, within 1 to 1000, yet 83.144 is used. The names become part of the test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTest,
    ::testing::Values(
        ResolveCase{.name = "DecimalDefault",
                    .file = "",
                    .key = "MKT_ActivationEnergy",
                    .decimal = 83.144,
                    .defaulted = true},
        ResolveCase{.name = "DecimalWithFraction",
                    .file = "MKT_ActivationEnergy = 100.5\n",
                    .key = "MKT_ActivationEnergy",
                    .decimal = 100.5},
        ResolveCase{.name = "DecimalWhole",
                    .file = "MKT_ActivationEnergy = 60\n",
                    .key = "MKT_ActivationEnergy",
                    .decimal = 60},
        ResolveCase{.name = "DecimalMalformed",
                    .file = "MKT_ActivationEnergy = 8e1\n",
                    .key = "MKT_ActivationEnergy",
                    .decimal = 83.144,
                    .problem = "is not a decimal number from 1 to 1000; start-up uses 83.144 "
                               "(default: kJ/mol)",
                    .defaulted = true},
        ResolveCase{.name = "DecimalOutOfBounds",
                    .file = "MKT_ActivationEnergy = 0.5\n",
                    .key = "MKT_ActivationEnergy",
                    .decimal = 83.144,
                    .problem = "is not a decimal number from 1 to 1000; start-up uses 83.144 "
                               "(default: kJ/mol)",
                    .defaulted = true},
        ResolveCase{.name = "LimitInRange",
                    .file = "HTTPMaxConnections = 500\n",
                    .key = "HTTPMaxConnections",
                    .number = 500},
        ResolveCase{.name = "LimitAtItsBounds",
                    .file = "HTTPMaxConnections = 1048576\n",
                    .key = "HTTPMaxConnections",
                    .number = 1048576},
        ResolveCase{.name = "LimitUnset",
                    .file = "",
                    .key = "HTTPMaxConnections",
                    .number = 10000,
                    .defaulted = true},
        ResolveCase{.name = "LimitZero",
                    .file = "HTTPMaxConnections = 0\n",
                    .key = "HTTPMaxConnections",
                    .number = 10000,
                    .problem = "is not a whole number from 1 to 1048576; start-up uses 10000 "
                               "(default)",
                    .defaulted = true},
        ResolveCase{.name = "LimitTooLarge",
                    .file = "HTTPBodyMemoryMiB = 99999999999999999999\n",
                    .key = "HTTPBodyMemoryMiB",
                    .number = 256,
                    .problem = "is not a whole number from 1 to 1048576; start-up uses 256 "
                               "(default)",
                    .defaulted = true},
        ResolveCase{.name = "LimitWithTrailingText",
                    .file = "HTTPBodyMemoryMiB = 12x\n",
                    .key = "HTTPBodyMemoryMiB",
                    .number = 256,
                    .problem = "is not a whole number from 1 to 1048576; start-up uses 256 "
                               "(default)",
                    .defaulted = true},
        ResolveCase{.name = "DrainZeroTaken",
                    .file = "ShutdownDrainSeconds = 0\n",
                    .key = "ShutdownDrainSeconds",
                    .number = 0},
        ResolveCase{.name = "PortWord",
                    .file = "HTTPPort = abc\n",
                    .key = "HTTPPort",
                    .number = 0,
                    .problem = "is not a whole number from 0 to 65535; start-up uses 0 (default: "
                               "port 80)",
                    .defaulted = true},
        ResolveCase{
            .name = "PortSigned", .file = "HTTPPort = +8080\n", .key = "HTTPPort", .number = 8080},
        ResolveCase{.name = "PortPassedOnToTheListener",
                    .file = "HTTPPort = 65536\n",
                    .key = "HTTPPort",
                    .number = 65536,
                    .problem = "is not a whole number from 0 to 65535; start-up uses 65536: the "
                               "listener refuses it and the process ends"},
        ResolveCase{.name = "PortReadWithTheTextLookup",
                    .file = "HTTPPort = 81\n[prod]\nHTTPPort = x\n",
                    .key = "HTTPPort",
                    .number = 0,
                    .problem = "is not a whole number from 0 to 65535; start-up uses 0 (default: "
                               "port 80)",
                    .defaulted = true},
        ResolveCase{.name = "CountReadWithTheIntegerLookup",
                    .file = "MysqlServer_MaxOpenConnections = 5\n[prod]\n"
                            "MysqlServer_MaxOpenConnections = five\n",
                    .key = "MysqlServer_MaxOpenConnections",
                    .number = 5},
        ResolveCase{.name = "NegativeCountPassedOn",
                    .file = "MysqlServer_MaxOpenConnections = -1\n",
                    .key = "MysqlServer_MaxOpenConnections",
                    .number = -1,
                    .problem = "is not a whole number 0 or more; start-up uses -1: the pool takes "
                               "it as 0, no limit"},
        ResolveCase{.name = "TimeoutZeroIsTheBuiltIn",
                    .file = "MysqlServer_ioTimeout = 0\n",
                    .key = "MysqlServer_ioTimeout",
                    .number = 30,
                    .problem = "is not a whole number from 1 to 86400; start-up uses 30 (default)",
                    .defaulted = true},
        ResolveCase{.name = "FlagOn",
                    .file = "Redis_ReconnectUnavailable = On\n",
                    .key = "Redis_ReconnectUnavailable",
                    .on = true},
        ResolveCase{.name = "FlagNo",
                    .file = "Redis_ReconnectUnavailable = no\n",
                    .key = "Redis_ReconnectUnavailable",
                    .on = false},
        ResolveCase{.name = "FlagWord",
                    .file = "Redis_ReconnectUnavailable = maybe\n",
                    .key = "Redis_ReconnectUnavailable",
                    .on = false,
                    .problem = "is not on or off; start-up uses off (default)",
                    .defaulted = true},
        ResolveCase{.name = "ListTrimmed",
                    .file = "HTTPTrustedProxies =  10.0.0.1 , ::1,,\n",
                    .key = "HTTPTrustedProxies",
                    .items = {"10.0.0.1", "::1"}},
        ResolveCase{.name = "ListOfNothingIsTheDefault",
                    .file = "HTTPTrustedProxies = \" , \"\n",
                    .key = "HTTPTrustedProxies",
                    .items = {"127.0.0.1", "::1"},
                    .defaulted = true},
        ResolveCase{.name = "DatabaseAddressThisHost",
                    .file = "MysqlServer_UrlPort = :3306\n",
                    .key = "MysqlServer_UrlPort"},
        ResolveCase{.name = "DatabaseAddressBareIpv6",
                    .file = "MysqlServer_UrlPort = ::1:3306\n",
                    .key = "MysqlServer_UrlPort",
                    .problem = "needs brackets around its IPv6 host ([::1]:port); start-up stops"},
        ResolveCase{.name = "DatabaseNodes",
                    .file = "MysqlServer_UrlPort = db1:3306, db2:3306,[::1]:3307\n",
                    .key = "MysqlServer_UrlPort"},
        ResolveCase{.name = "DatabaseNodeWithoutPort",
                    .file = "MysqlServer_UrlPort = db1:3306,db2,db3:3306\n",
                    .key = "MysqlServer_UrlPort",
                    .problem = "`db2` has no port; start-up stops"},
        ResolveCase{.name = "DatabaseNodesNone",
                    .file = "MysqlServer_UrlPort = \" , \"\n",
                    .key = "MysqlServer_UrlPort",
                    .problem = "is empty; start-up stops"},
        ResolveCase{.name = "RedisAddressWithPassword",
                    .file = "Redis_address = redis://pw@[::1]:6379\n",
                    .key = "Redis_address"},
        ResolveCase{.name = "RedisAddressWithoutPort",
                    .file = "Redis_address = pw@cache\n",
                    .key = "Redis_address",
                    .problem = "has no port; every cache is unavailable"},
        ResolveCase{.name = "BrokerPortZero",
                    .file = "MqttServer_Address = broker:0\n",
                    .key = "MqttServer_Address",
                    .problem = "has port 0; the broker link does not connect"},
        ResolveCase{.name = "OpsHostName",
                    .file = "OpsAddress = localhost:9464\n",
                    .key = "OpsAddress",
                    .problem = "has a host name, not an IP address (127.0.0.1:9464, "
                               "[::1]:9464); start-up stops"},
        ResolveCase{.name = "OpsAnyPort", .file = "OpsAddress = [::1]:0\n", .key = "OpsAddress"}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsTable, EveryDefaultIsTakenAsWritten) {
  std::set<std::string> keys;
  // Nothing is parsed into it, so every key counts as unset and resolve() has to use the default.
  const Ini none;
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(std::string(s.key));
    // Keys are compared in lower case, so two rows that differ only in case count as duplicates.
    EXPECT_TRUE(keys.insert(text::to_lower(s.key)).second) << "listed twice";
    EXPECT_TRUE(s.min <= s.max);
    // A secret setting must have an empty default, which keeps secret values out of the table.
    EXPECT_TRUE(!s.secret || s.fallback.empty());
    // An empty default gives no value to write, so such rows, and those of the run mode kind, get
    // only the checks above.
    if (s.kind == Kind::run_mode || s.fallback.empty()) continue;
    Ini ini;
    ASSERT_FALSE(
        ini.parse(std::string(s.key) + " = " + std::string(s.fallback) + "\n", "/").has_value());
    const Resolved written = resolve(s, ini, "prod");
    const Resolved unset = resolve(s, none, "prod");
    EXPECT_EQ(written.problem, "");
    // Holds only if the written value is not marked as defaulted and the unset one is. That mark
    // is the one difference allowed between the two results.
    EXPECT_FALSE(written.defaulted || !unset.defaulted);
    EXPECT_EQ(written.number, unset.number);
    EXPECT_EQ(written.on, unset.on);
    EXPECT_EQ(written.items, unset.items);
  }
}

// The modules keep defaults of their own for callers without settings (the
// tests); start-up's must be the same figures.
TEST(SettingsTable, DefaultsAreTheModulesOwn) {
  const Ini none;
  const auto number = [&](std::string_view key) { return resolve(row(key), none, "prod").number; };
  const web::ServerSettings server;
  EXPECT_EQ(number("HTTPMaxConnections"), static_cast<int64_t>(server.max_connections));
  // The setting counts MiB and the server bytes, hence the shift: 256 << 20 is 268435456.
  EXPECT_EQ(number("HTTPBodyMemoryMiB") << 20, static_cast<int64_t>(server.body_memory_budget));
  // Comparing durations converts both sides to a common unit, so the struct may keep its limit in
  // a finer unit than seconds.
  EXPECT_EQ(std::chrono::seconds(number("ShutdownDrainSeconds")), server.drain_limit);
  EXPECT_EQ(resolve(row("HTTPTrustedProxies"), none, "prod").items, server.trusted_proxies);
  const store::redis::Target redis;
  EXPECT_EQ(std::chrono::seconds(number("Redis_connectTimeout")), redis.connect_timeout);
  EXPECT_EQ(std::chrono::seconds(number("Redis_commandTimeout")), redis.command_timeout);
}

// A working directory with conf/app.conf, as start-up finds it.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-settings-XXXXXX").string();
    // mkdtemp() writes the generated name over the six X characters in place, so it needs the
    // string's own buffer, and tmpl holds the real path only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Must be read before the switch below, since TearDown() returns to it.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // A run mode inherited from the shell would select another section: with dev, HTTPPort in the
    // last test would start as 9091 and not 8081.
    unsetenv(kRunModeEnv);
  }
  void TearDown() override {
    // The process leaves the directory before it is removed, otherwise later tests would start in
    // a working directory that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string write(const std::string& content) {
    fs::create_directories(dir_ / "conf");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the path is returned. A second call replaces the content.
    std::ofstream(dir_ / "conf/app.conf") << content;
    return (dir_ / "conf/app.conf").string();
  }

  fs::path dir_;
  fs::path old_cwd_;
};

// What the module that uses a number setting takes after load(); main.cpp
// reads the others with conf::number().
int64_t taken_by_start_up(std::string_view key) {
  // Built once, but it holds functions and not values, so each call reads the settings as they are
  // at that moment. The transparent std::less<> lets find() take a string_view without building a
  // string.
  static const std::map<std::string, std::function<int64_t()>, std::less<>> kModules = {
      {"MysqlServer_MaxIdleConnections", [] { return store::database_settings().max_idle; }},
      {"MysqlServer_MaxOpenConnections", [] { return store::database_settings().max_open; }},
      {"MysqlServer_connectTimeout",
       [] { return static_cast<int64_t>(store::database_settings().connect_timeout.count()); }},
      {"MysqlServer_ioTimeout",
       [] { return static_cast<int64_t>(store::database_settings().io_timeout.count()); }},
      {"Redis_dbNum", [] { return store::redis::db_number(store::cache_settings("").db_num); }},
      {"Redis_connectTimeout",
       [] {
         // The setting is in whole seconds, so casting the timeout back to seconds makes the
         // figures comparable whatever unit the target keeps.
         return static_cast<int64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(
                 store::redis::target_of(store::cache_settings("")).connect_timeout)
                 .count());
       }},
      {"Redis_commandTimeout",
       [] {
         return static_cast<int64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(
                 store::redis::target_of(store::cache_settings("")).command_timeout)
                 .count());
       }},
      {"Realtime_MaxDevices",
       [] { return static_cast<int64_t>(controllers::lib::realtime_max_devices()); }},
  };
  if (const auto m = kModules.find(key); m != kModules.end()) return m->second();
  // No Ini is passed here, so this works on the loaded settings and load() must have run before.
  return resolve(row(key)).number;
}

struct AgreeCase {
  std::string key;
  std::string written;
};

void PrintTo(const AgreeCase& c, std::ostream* os) { *os << c.key << " = " << c.written; }

// StartUpTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class CheckAgreesWithStartUp : public StartUpTest,
                               public ::testing::WithParamInterface<AgreeCase> {};

// For every number setting, values start-up does not take as written: the
// figure the check names is the one start-up ends up with.
TEST_P(CheckAgreesWithStartUp, OnTheFigureStartUpUses) {
  const AgreeCase& c = GetParam();
  const std::string path = write(c.key + " = " + c.written + "\n");
  // The check gets the file by its path, while load() finds it through the working directory. Both
  // must see the same text for the comparison to mean anything.
  const ConfigReport report = check_config(path);
  std::string problem;
  for (const std::string& line : report.problems) {
    // The colon and blank are part of the match, so a key that is the beginning of a longer one
    // does not pick up the other's line.
    if (line.starts_with(c.key + ": ")) problem = line;
  }
  std::smatch m;
  // Captures the figure with its sign: "; start-up uses -1: the pool takes it as 0, no limit"
  // gives -1. The match keeps iterators into problem, which must stay unchanged until m[1] is read
  // below.
  ASSERT_TRUE(std::regex_search(problem, m, std::regex("; start-up uses (-?[0-9]+)")))
      << "no figure in \"" << problem << "\"";
  load();
  EXPECT_EQ(std::to_string(taken_by_start_up(c.key)), m[1].str()) << problem;
}

// Gives each number row a word and, where the range has an end, the value just outside it. A range
// of 1 to 1048576 yields many, 0 and 1048577. The cases come from the table alone, so a new number
// row is covered without an edit here.
std::vector<AgreeCase> agree_cases() {
  std::vector<AgreeCase> cases;
  for (const Setting& s : kSettings) {
    if (s.kind != Kind::number) continue;
    const std::string key(s.key);
    cases.push_back({key, "many"});
    // Subtracting 1 from the lowest int64_t would overflow, and that value has no smaller one to
    // try.
    if (s.min > std::numeric_limits<int64_t>::min()) {
      cases.push_back({key, std::to_string(s.min - 1)});
    }
    // A row with kNoLimit as its maximum has no value above its range, so it gets no upper case.
    if (s.max < kNoLimit) cases.push_back({key, std::to_string(s.max + 1)});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryNumber, CheckAgreesWithStartUp, ::testing::ValuesIn(agree_cases()),
                         [](const auto& info) {
                           std::string name = info.param.key + "_" + info.param.written;
                           for (char& ch : name) {
                             // GoogleTest accepts only letters, digits and underscores in names,
                             // so a key written as -1 ends in two underscores and a 1. The cast is
                             // needed because isalnum() is undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(StartUpTest, ReadersTakeTheTypedValues) {
  write(
      "HTTPPort = 8081\nHTTPTrustedProxies = 10.0.0.1\nRedis_ReconnectUnavailable = yes\n"
      "OpsAddress = 127.0.0.1:9464\n[dev]\nHTTPPort = 9091\n");
  load();
  EXPECT_EQ(number("HTTPPort"), 8081);
  // Absent from the file, so the reader has to supply the default.
  EXPECT_EQ(number("HTTPMaxConnections"), 10000);
  EXPECT_EQ(list("HTTPTrustedProxies"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(flag("Redis_ReconnectUnavailable"));
  EXPECT_EQ(value("OpsAddress"), "127.0.0.1:9464");
  // Read when asked: after the switch to dev, the dev section's value.
  set_run_mode("dev");
  EXPECT_EQ(number("HTTPPort"), 9091);
}

}  // namespace
}  // namespace velmora::conf
