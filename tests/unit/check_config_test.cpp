/*
 * Runs check_config() on files written to a temporary directory and compares the problems,
 * warnings and settings it reports. CheckConfigTest supplies the directory, and the parameterised
 * cases append a few lines to a good file, so each shows only what it changes. Later tests cover
 * the environment file, from parsing alone to its effect on ${NAME} references, and the search for
 * the key nearest to a mistyped one. The process environment is state that tests share, which is
 * why setup and some tests unset variables.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "conf/check_config.hpp"
#include "conf/env_file.hpp"

namespace velmora::conf {
namespace {

namespace fs = std::filesystem;

// Complete enough to give neither problem nor warning, as the case Good checks. Each secret
// contains hunter2, so one search finds a leak of any of them. A line appended after this text
// replaces the value of the same key.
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
    "MqttServer_Password = hunter2-mqtt\n";

class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X's in place, so the template has to be a writable array; dir_
    // keeps its own copy.
    char tmpl[] = "/tmp/velmora-check-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // VELMORA_RUNMODE picks the section whose values apply, and the other two names must be unset
    // when a test begins. Loading an environment file leaves its variables set in the process, so
    // clearing them here keeps later tests independent.
    unsetenv("VELMORA_RUNMODE");
    unsetenv("VELMORA_CHECK_UNSET");
    unsetenv("VELMORA_CHECK_FROM_FILE");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the caller opens the path.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

// One variation of the good file and the lines it should give. The texts are prefixes, so a case
// can stop at the part that matters or spell out the whole message.
struct ProblemCase {
  std::string name;
  std::string extra;      // lines after the good file (later lines replace)
  std::string problem;    // a problem line starts with this; empty: no problem
  std::string warning{};  // a warning line starts with this; empty: no warning
};

class CheckConfigProblems : public CheckConfigTest,
                            public ::testing::WithParamInterface<ProblemCase> {};

// Warnings are checked first because a case without a problem returns early. The exact counts make
// sure that one mistake isn't reported twice.
TEST_P(CheckConfigProblems, ReportsOneLinePerProblem) {
  const ProblemCase& c = GetParam();
  const ConfigReport r = check_config(write("app.conf", kGood + c.extra));
  if (c.warning.empty()) {
    // The streamed message is evaluated only on failure, when the list has an element, so front()
    // is never called on an empty vector. Where exactly one line is expected, the list may be
    // empty on failure, hence the extra test in those messages.
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  } else {
    ASSERT_EQ(r.warnings.size(), 1u) << (r.warnings.empty() ? "" : r.warnings[0]);
    // rfind() with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.warnings[0].rfind(c.warning, 0), 0u) << r.warnings[0];
  }
  if (c.problem.empty()) {
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    return;
  }
  ASSERT_EQ(r.problems.size(), 1u) << (r.problems.empty() ? "" : r.problems[0]);
  EXPECT_EQ(r.problems[0].rfind(c.problem, 0), 0u) << r.problems[0];
}

// The port cases mark the edges: 65536 is a problem, 443 and an empty value (port 80) only warn,
// and 1024 passes silently. Messages also tell what start-up does with a bad value: abc becomes 0
// and so port 80, whereas 70000 is used as it is and refused by the listener. A bad value in
// [prod], the default mode, is reported, while an unset reference in [test] is not. The lambda
// makes each name part of a test name, so names must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Settings, CheckConfigProblems,
    ::testing::Values(
        ProblemCase{"Good", "", ""},
        ProblemCase{"PortNotANumber", "HTTPPort = abc\n", "HTTPPort: \"abc\""},
        ProblemCase{"PortTooLarge", "HTTPPort = 65536\n", "HTTPPort: \"65536\""},
        ProblemCase{"PortAbsentMeans80", "HTTPPort =\n", "", "HTTPPort: port 80 is below 1024"},
        ProblemCase{"PrivilegedPortOnlyWarns", "HTTPPort = 443\n", "",
                    "HTTPPort: port 443 is below 1024: the packaged unit keeps no capabilities"},
        ProblemCase{"PortFromWhereAnyoneMayListen", "HTTPPort = 1024\n", ""},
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
        ProblemCase{"ListenerOnLoopback", "HTTPAddress = 127.0.0.1\n", ""},
        ProblemCase{"ListenerOnIpv6", "HTTPAddress = ::1\n", ""},
        ProblemCase{"ListenerOnHostName", "HTTPAddress = web-1.internal\n", ""},
        ProblemCase{"ListenerInBrackets", "HTTPAddress = [::1]\n",
                    "HTTPAddress: \"[::1]\" is neither"},
        ProblemCase{"ListenerWithPort", "HTTPAddress = 127.0.0.1:80\n",
                    "HTTPAddress: \"127.0.0.1:80\" is neither an IP address"},
        ProblemCase{"UnknownKeyNamesTheNearest", "HTTPPrt = 8081\n",
                    "HTTPPrt: unknown key, did you mean HTTPPort?"},
        ProblemCase{"UnknownKeyIgnoresCase", "mysqlserver_pasword = x\n",
                    "mysqlserver_pasword: unknown key, did you mean MysqlServer_Password?"},
        ProblemCase{"UnknownKeyInASection", "[prod]\n[dev]\nRedis_adress = 127.0.0.1:6379\n",
                    "[dev] Redis_adress: unknown key, did you mean Redis_address?"},
        ProblemCase{"UnknownKeyFarFromAny", "appname = velmora\n",
                    "appname: unknown key; nothing reads it"},
        ProblemCase{"BrokerPasswordWithoutUser", "MqttServer_Username =\n",
                    "MqttServer_Password: set without MqttServer_Username"},
        ProblemCase{"DatabaseAddressThisHost", "MysqlServer_UrlPort = :3306\n", ""},
        ProblemCase{"FlagWord", "Redis_ReconnectUnavailable = sometimes\n",
                    "Redis_ReconnectUnavailable: \"sometimes\" is not on or off; start-up uses "
                    "off (default)"},
        ProblemCase{"DatabaseAddressWithoutPort", "MysqlServer_UrlPort = db.local\n",
                    "MysqlServer_UrlPort: \"db.local\""},
        ProblemCase{"DatabaseNodes", "MysqlServer_UrlPort = db1:3306, db2:3306\n", ""},
        ProblemCase{"DatabaseNodeWithoutPort", "MysqlServer_UrlPort = db1:3306,db2\n",
                    "MysqlServer_UrlPort: \"db1:3306,db2\" `db2` has no port; start-up stops"},
        ProblemCase{"DatabaseAddressMissing", "MysqlServer_UrlPort =\n",
                    "MysqlServer_UrlPort: not set"},
        ProblemCase{"BrokerHostAlone", "MqttServer_Address = 10.0.0.5\n", ""},
        ProblemCase{"BrokerBadPort", "MqttServer_Address = 10.0.0.5:0\n", "MqttServer_Address:"},
        ProblemCase{"RedisBadPortPasswordMasked", "Redis_address = pw@127.0.0.1:x\n",
                    "Redis_address: \"***@127.0.0.1:x\""},
        ProblemCase{"SentinelsTakeThePlaceOfTheAddress",
                    "Redis_address =\nRedis_sentinels = 10.0.0.1:26379, [::1]:26380\n"
                    "Redis_masterName = velmora\n",
                    ""},
        ProblemCase{"SentinelsWithoutMasterName", "Redis_sentinels = 10.0.0.1:26379\n",
                    "Redis_masterName: not set while Redis_sentinels is"},
        ProblemCase{"SentinelWithoutPort",
                    "Redis_sentinels = 10.0.0.1:26379,s2\nRedis_masterName = velmora\n",
                    "Redis_sentinels: \"s2\" has no port"},
        ProblemCase{"MasterNameWithoutSentinels", "Redis_masterName = velmora\n", "",
                    "Redis_masterName: set without Redis_sentinels"},
        ProblemCase{"OpsHostName", "OpsAddress = localhost:9464\n", "OpsAddress:"},
        ProblemCase{"OpsIpv6", "OpsAddress = [::1]:9464\n", ""},
        ProblemCase{"OpsOff", "OpsAddress =\n", ""},
        ProblemCase{"RunModeWithoutSection", "RunMode = staging\n[prod]\nHTTPPort = 81\n",
                    "RunMode: no section [staging]"},
        ProblemCase{"RunModeSectionPresent", "RunMode = dev\n[dev]\nHTTPPort = 8081\n", ""},
        ProblemCase{"RunModeSectionValueChecked", "[prod]\nHTTPPort = x\n", "HTTPPort: \"x\""},
        ProblemCase{"UnsetEnvironmentOnAnOptionalKey",
                    "MqttServer_ClientID = ${VELMORA_CHECK_UNSET}\n", "",
                    "MqttServer_ClientID: not set (${VELMORA_CHECK_UNSET} is unset or empty); "
                    "start-up uses (default: velmora_ and the HTTP port)"},
        ProblemCase{"UnsetEnvironmentOnARequiredKey",
                    "MysqlServer_Password = ${VELMORA_CHECK_UNSET}\n",
                    "MysqlServer_Password: not set (${VELMORA_CHECK_UNSET} is unset or empty)"},
        ProblemCase{"EmptyOptionalSecretsMeanNone",
                    "Redis_password = ${VELMORA_CHECK_UNSET}\nMqttServer_Password = "
                    "${VELMORA_CHECK_UNSET}\n",
                    ""},
        ProblemCase{"UnsetEnvironmentInAnotherSection",
                    "[prod]\n[test]\nMysqlServer_Password = ${VELMORA_CHECK_UNSET}\n", ""},
        ProblemCase{"EnvironmentWithFallback",
                    "MqttServer_Username = ${VELMORA_CHECK_UNSET||svc}\n", ""},
        ProblemCase{"BadLine", "just words here\n", "read the content error: \"just words here\""},
        ProblemCase{"MissingInclude", "include nothere.conf\n", "open "}),
    [](const auto& info) { return info.param.name; });

TEST_F(CheckConfigTest, SecretsAreMasked) {
  // The appended line replaces the broker password with nothing, so the output must show three
  // masked secrets and one empty value.
  const ConfigReport r = check_config(write("app.conf", kGood + "MqttServer_Password = \n"));
  ASSERT_TRUE(r.problems.empty());
  std::string all;
  for (const std::string& line : r.settings) all += line + "\n";
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_NE(all.find("MysqlServer_Password = ***\n"), std::string::npos);
  EXPECT_NE(all.find("Redis_address = redis://***@127.0.0.1:6379\n"), std::string::npos);
  EXPECT_NE(all.find("MqttServer_Password = \n"), std::string::npos);  // empty shows empty
  EXPECT_NE(all.find("HTTPPort = 8080\n"), std::string::npos);
}

TEST_F(CheckConfigTest, UnsetKeysShowTheDefaultStartUpTakes) {
  const ConfigReport r = check_config(write("app.conf", kGood));
  ASSERT_TRUE(r.problems.empty());
  // Defaults come in two forms: a value followed by (default), or only a description in brackets.
  // Keys set in the file carry neither. The lines must match in full.
  for (const char* line :
       {"RunMode = prod (default)", "HTTPMaxConnections = 10000 (default)",
        "HTTPAddress = (default: all interfaces)", "HTTPTrustedProxies = 127.0.0.1,::1 (default)",
        "MqttServer_ClientID = (default: velmora_ and the HTTP port)", "HTTPPort = 8080",
        "Redis_password = ***"}) {
    EXPECT_NE(std::find(r.settings.begin(), r.settings.end(), line), r.settings.end()) << line;
  }
}

TEST_F(CheckConfigTest, IncludedValuesAreTheEffectiveOnes) {
  write("ports.conf", "HTTPPort = 9090\n");
  // The include gives a bare file name, so it is looked up beside app.conf and not in the test's
  // working directory. Coming after HTTPPort = 8080, its value wins.
  const ConfigReport r = check_config(write("app.conf", kGood + "include ports.conf\n"));
  ASSERT_TRUE(r.problems.empty());
  EXPECT_NE(std::find(r.settings.begin(), r.settings.end(), "HTTPPort = 9090"), r.settings.end());
}

TEST_F(CheckConfigTest, UnreadableFileGivesTheSystemError) {
  const ConfigReport missing = check_config(dir_ + "/absent.conf");
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_NE(missing.problems[0].find(std::strerror(ENOENT)), std::string::npos);
  EXPECT_TRUE(missing.settings.empty());

  // Permission bits don't stop root, so only the first half can run there. For anyone else, mode 0
  // makes opening the file fail with EACCES.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files of any mode";
  const std::string locked = write("locked.conf", kGood);
  ::chmod(locked.c_str(), 0);
  const ConfigReport denied = check_config(locked);
  ASSERT_EQ(denied.problems.size(), 1u);
  EXPECT_NE(denied.problems[0].find(std::strerror(EACCES)), std::string::npos);
}

TEST_F(CheckConfigTest, RunModeFromTheEnvironment) {
  // The file sets no RunMode, so [test] applies only through this variable, and its 7070 replaces
  // the 8080 given before the sections. The variable is removed right after the call because the
  // whole process shares the environment.
  setenv("VELMORA_RUNMODE", "test", 1);
  const ConfigReport r = check_config(write("x.conf", kGood + "[test]\nHTTPPort = 7070\n"));
  unsetenv("VELMORA_RUNMODE");
  EXPECT_EQ(r.run_mode, "test");
  EXPECT_NE(std::find(r.settings.begin(), r.settings.end(), "HTTPPort = 7070"), r.settings.end());
}

TEST_F(CheckConfigTest, UnknownKeysAreNotShownAsSettings) {
  const ConfigReport r =
      check_config(write("app.conf", kGood + "Session_Secret = hunter2-other\n"));
  ASSERT_EQ(r.problems.size(), 1u);
  // The message gives the key without its value, which may be a secret, and the loop checks that
  // the settings don't show it either.
  EXPECT_EQ(r.problems[0], "Session_Secret: unknown key; nothing reads it");
  for (const std::string& line : r.settings) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

// The environment file the unit reads fills the ${NAME} values.
TEST_F(CheckConfigTest, EnvironmentFileFillsReferences) {
  const std::string conf =
      write("app.conf", kGood + "MysqlServer_Password = ${VELMORA_CHECK_FROM_FILE}\n");
  // This call must come first: reading the environment file sets the variable in the process,
  // where it stays until the next SetUp(), and the reference would then resolve without a file.
  const ConfigReport without = check_config(CheckOptions{.path = conf});
  ASSERT_EQ(without.problems.size(), 1u);
  EXPECT_EQ(without.problems[0],
            "MysqlServer_Password: not set (${VELMORA_CHECK_FROM_FILE} is unset or empty)");

  const std::string env =
      write("velmora.env", "# the unit's file\n\nVELMORA_CHECK_FROM_FILE = \"pw with blanks\"\n");
  const ConfigReport with = check_config(CheckOptions{.path = conf, .env_file = env});
  EXPECT_TRUE(with.problems.empty()) << with.problems.front();
  EXPECT_TRUE(with.warnings.empty()) << with.warnings.front();
  EXPECT_STREQ(std::getenv("VELMORA_CHECK_FROM_FILE"), "pw with blanks");

  const ConfigReport missing =
      check_config(CheckOptions{.path = conf, .env_file = dir_ + "/no.env"});
  ASSERT_FALSE(missing.problems.empty());
  EXPECT_NE(missing.problems[0].find(std::strerror(ENOENT)), std::string::npos);
}

TEST_F(CheckConfigTest, SkippedEnvironmentLinesAreWarnings) {
  const std::string env = write("velmora.env", "A_OK=1\nno equals sign\n2BAD=x\n");
  const ConfigReport r =
      check_config(CheckOptions{.path = write("app.conf", kGood), .env_file = env});
  EXPECT_TRUE(r.problems.empty()) << r.problems.front();
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_NE(r.warnings[0].find("line 2: no \"=\""), std::string::npos) << r.warnings[0];
  EXPECT_NE(r.warnings[1].find("line 3: \"2BAD\" is not a variable name"), std::string::npos);
  // Reading the file set this variable in the process, and SetUp() doesn't clear the name.
  unsetenv("A_OK");
}

// The expected values are an ordered list and not a map, so repeated names stay visible: A=1 and
// A=2 both appear, and applying them in order ends with 2.
struct EnvCase {
  std::string name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> values;
};

class EnvFileParse : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvFileParse, ReadsAsTheUnitDoes) {
  EXPECT_EQ(parse_env_file(GetParam().text).values, GetParam().values);
}

// Double quotes resolve a backslash before a quote or a dollar sign but keep it before n, so that
// pair stays two characters; single quotes keep the backslash as well. A backslash at the end of a
// line joins it to the next, giving xy, while a quoted value may span lines and keeps the newline.
// Lines starting with # or ; are comments, yet # inside a value is ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Lines, EnvFileParse,
    ::testing::Values(EnvCase{"Plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
                      EnvCase{"CommentsAndBlanks", "# x=1\n; y=2\n\n   \nA=1", {{"A", "1"}}},
                      EnvCase{"BlanksAroundTrimmed", "  A  =  one two  \r\n", {{"A", "one two"}}},
                      EnvCase{"HashInsideAValue", "A=x#y\n", {{"A", "x#y"}}},
                      EnvCase{"DoubleQuotes", "A=\" a \\\" \\$ \\n \"\n", {{"A", " a \" $ \\n "}}},
                      EnvCase{"SingleQuotesLiteral", "A=' a \\\" '\n", {{"A", " a \\\" "}}},
                      EnvCase{
                          "QuotedAcrossLines", "A=\"x\ny\"\nB=2\n", {{"A", "x\ny"}, {"B", "2"}}},
                      EnvCase{"Continuation", "A=x\\\ny\n", {{"A", "xy"}}},
                      EnvCase{"EmptyValue", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
                      EnvCase{"LaterWinsInOrder", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
                      EnvCase{"BadNamesSkipped", "1A=x\nA-B=y\nplain words\nC=3\n", {{"C", "3"}}}),
    [](const auto& info) { return info.param.name; });

TEST(NearestKey, OnlyNearEnoughToBeASlip) {
  EXPECT_EQ(nearest_key("HTTPPrt"), "HTTPPort");
  // Three letters more than Redis_dbNum is too far, while one missing letter still finds its key.
  // An empty result means there is nothing to suggest.
  EXPECT_EQ(nearest_key("redis_dbnumber"), "");
  EXPECT_EQ(nearest_key("MqttServer_Adress"), "MqttServer_Address");
  EXPECT_EQ(nearest_key("x"), "");
}

}  // namespace
}  // namespace velmora::conf
