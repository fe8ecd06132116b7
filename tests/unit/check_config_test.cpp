#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conf/check_config.hpp"

namespace velmora::conf {
namespace {

namespace fs = std::filesystem;

const std::string kGood =
    "HTTPPort = 8080\n"
    "OpsAddress = 127.0.0.1:9464\n"
    "MysqlServer_UrlPort = 127.0.0.1:3306\n"
    "MysqlServer_Database = velmora\n"
    "MysqlServer_Username = velmora\n"
    "MysqlServer_Password = hunter2-db\n"
    "MysqlServer_MaxIdleConnections = 10\n"
    "MysqlServer_MaxOpenConnections = 50\n"
    "Redis_address = redis://hunter2-url@127.0.0.1:6379\n"
    "Redis_password = hunter2-redis\n"
    "Redis_dbNum = 0\n"
    "MqttServer_Address = broker.local\n"
    "MqttServer_Username = svc\n"
    "MqttServer_Password = hunter2-mqtt\n"
    "Session_Secret = hunter2-other\n";

class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-check-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    unsetenv("VELMORA_RUNMODE");
    unsetenv("VELMORA_CHECK_UNSET");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

struct ProblemCase {
  std::string name;
  std::string extra;    // lines after the good file (later lines replace)
  std::string problem;  // a problem line starts with this; empty: no problem
};

class CheckConfigProblems : public CheckConfigTest,
                            public ::testing::WithParamInterface<ProblemCase> {};

TEST_P(CheckConfigProblems, ReportsOneLinePerProblem) {
  const ProblemCase& c = GetParam();
  const ConfigReport r = check_config(write("app.conf", kGood + c.extra));
  if (c.problem.empty()) {
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    return;
  }
  ASSERT_EQ(r.problems.size(), 1u) << (r.problems.empty() ? "" : r.problems[0]);
  EXPECT_EQ(r.problems[0].rfind(c.problem, 0), 0u) << r.problems[0];
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CheckConfigProblems,
    ::testing::Values(
        ProblemCase{"Good", "", ""},
        ProblemCase{"PortNotANumber", "HTTPPort = abc\n", "HTTPPort: \"abc\""},
        ProblemCase{"PortTooLarge", "HTTPPort = 65536\n", "HTTPPort: \"65536\""},
        ProblemCase{"PortAbsentMeans80", "HTTPPort =\n", ""},
        ProblemCase{"CountNegative", "MysqlServer_MaxOpenConnections = -1\n",
                    "MysqlServer_MaxOpenConnections: \"-1\""},
        ProblemCase{"CountWord", "ShutdownDrainSeconds = ten\n", "ShutdownDrainSeconds: \"ten\""},
        ProblemCase{"LimitZeroNamesTheDefault", "HTTPMaxConnections = 0\n",
                    "HTTPMaxConnections: \"0\" is not a whole number from 1 to 1048576; start-up "
                    "uses 10000 (default)"},
        ProblemCase{"PortTooLargeEndsTheProcess", "HTTPPort = 70000\n",
                    "HTTPPort: \"70000\" is not a whole number from 0 to 65535; start-up uses "
                    "70000: the listener refuses it and the process ends"},
        ProblemCase{"PortWordIsPort80", "HTTPPort = abc\n",
                    "HTTPPort: \"abc\" is not a whole number from 0 to 65535; start-up uses 0 "
                    "(default: port 80)"},
        ProblemCase{"DatabaseAddressThisHost", "MysqlServer_UrlPort = :3306\n", ""},
        ProblemCase{"FlagWord", "Redis_ReconnectUnavailable = sometimes\n",
                    "Redis_ReconnectUnavailable: \"sometimes\" is not on or off; start-up uses "
                    "off (default)"},
        ProblemCase{"DatabaseAddressWithoutPort", "MysqlServer_UrlPort = db.local\n",
                    "MysqlServer_UrlPort: \"db.local\""},
        ProblemCase{"DatabaseAddressMissing", "MysqlServer_UrlPort =\n",
                    "MysqlServer_UrlPort: not set"},
        ProblemCase{"BrokerHostAlone", "MqttServer_Address = 10.0.0.5\n", ""},
        ProblemCase{"BrokerBadPort", "MqttServer_Address = 10.0.0.5:0\n", "MqttServer_Address:"},
        ProblemCase{"RedisBadPortPasswordMasked", "Redis_address = pw@127.0.0.1:x\n",
                    "Redis_address: \"***@127.0.0.1:x\""},
        ProblemCase{"OpsHostName", "OpsAddress = localhost:9464\n", "OpsAddress:"},
        ProblemCase{"OpsIpv6", "OpsAddress = [::1]:9464\n", ""},
        ProblemCase{"OpsOff", "OpsAddress =\n", ""},
        ProblemCase{"RunModeWithoutSection", "RunMode = staging\n[prod]\nHTTPPort = 81\n",
                    "RunMode: no section [staging]"},
        ProblemCase{"RunModeSectionPresent", "RunMode = dev\n[dev]\nHTTPPort = 81\n", ""},
        ProblemCase{"RunModeSectionValueChecked", "[prod]\nHTTPPort = x\n", "HTTPPort: \"x\""},
        ProblemCase{"UnsetEnvironment", "MqttServer_Username = ${VELMORA_CHECK_UNSET}\n",
                    "[default] mqttserver_username: ${VELMORA_CHECK_UNSET}"},
        ProblemCase{"EnvironmentWithFallback",
                    "MqttServer_Username = ${VELMORA_CHECK_UNSET||svc}\n", ""},
        ProblemCase{"BadLine", "just words here\n", "read the content error: \"just words here\""},
        ProblemCase{"MissingInclude", "include nothere.conf\n", "open "}),
    [](const auto& info) { return info.param.name; });

TEST_F(CheckConfigTest, SecretsAreMasked) {
  const ConfigReport r = check_config(write("app.conf", kGood + "MqttServer_Password = \n"));
  ASSERT_TRUE(r.problems.empty());
  std::string all;
  for (const std::string& line : r.settings) all += line + "\n";
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_NE(all.find("MysqlServer_Password = ***\n"), std::string::npos);
  EXPECT_NE(all.find("Redis_address = redis://***@127.0.0.1:6379\n"), std::string::npos);
  EXPECT_NE(all.find("MqttServer_Password = \n"), std::string::npos);  // empty shows empty
  EXPECT_NE(all.find("session_secret = ***\n"), std::string::npos);
  EXPECT_NE(all.find("HTTPPort = 8080\n"), std::string::npos);
}

TEST_F(CheckConfigTest, UnsetKeysShowTheDefaultStartUpTakes) {
  const ConfigReport r = check_config(write("app.conf", kGood));
  ASSERT_TRUE(r.problems.empty());
  for (const char* line : {"RunMode = prod (default)", "HTTPMaxConnections = 10000 (default)",
                           "HTTPTrustedProxies = 127.0.0.1,::1 (default)",
                           "MqttServer_ClientID = (default: velmora_ and the HTTP port)",
                           "HTTPPort = 8080", "Redis_password = ***"}) {
    EXPECT_NE(std::find(r.settings.begin(), r.settings.end(), line), r.settings.end()) << line;
  }
}

TEST_F(CheckConfigTest, IncludedValuesAreTheEffectiveOnes) {
  write("ports.conf", "HTTPPort = 9090\n");
  const ConfigReport r = check_config(write("app.conf", kGood + "include ports.conf\n"));
  ASSERT_TRUE(r.problems.empty());
  EXPECT_NE(std::find(r.settings.begin(), r.settings.end(), "HTTPPort = 9090"), r.settings.end());
}

TEST_F(CheckConfigTest, UnreadableFileGivesTheSystemError) {
  const ConfigReport missing = check_config(dir_ + "/absent.conf");
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_NE(missing.problems[0].find(std::strerror(ENOENT)), std::string::npos);
  EXPECT_TRUE(missing.settings.empty());

  if (::geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
  const std::string locked = write("locked.conf", kGood);
  ::chmod(locked.c_str(), 0);
  const ConfigReport denied = check_config(locked);
  ASSERT_EQ(denied.problems.size(), 1u);
  EXPECT_NE(denied.problems[0].find(std::strerror(EACCES)), std::string::npos);
}

TEST_F(CheckConfigTest, RunModeFromTheEnvironment) {
  setenv("VELMORA_RUNMODE", "test", 1);
  const ConfigReport r = check_config(write("x.conf", kGood + "[test]\nHTTPPort = 7070\n"));
  unsetenv("VELMORA_RUNMODE");
  EXPECT_EQ(r.run_mode, "test");
  EXPECT_NE(std::find(r.settings.begin(), r.settings.end(), "HTTPPort = 7070"), r.settings.end());
}

}  // namespace
}  // namespace velmora::conf
