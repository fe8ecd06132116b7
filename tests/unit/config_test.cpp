/*
 * Checks how Ini turns setting text into values, and how load() fills the process-wide settings
 * from it. Table rows feed Ini::parse() small snippets, then look a key up as text and as integer
 * or compare the error message. Tests with real files build them in a scratch directory, because
 * includes and load() read from disk. LoadTest also moves the working directory there and clears
 * the run-mode variable, so both must be arranged before load() is called.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "conf/ini.hpp"

namespace velmora::conf {
namespace {

namespace fs = std::filesystem;

// One snippet and a single key looked up in it under run_mode. An integer of 0 stands both for an
// absent key and for text that is no number, so the text field tells those apart.
struct LookupCase {
  std::string name;
  std::string content;
  std::string run_mode;
  std::string key;
  std::string text;
  int64_t integer;
};

class LookupTest : public ::testing::TestWithParam<LookupCase> {
 protected:
  void SetUp() override {
    // The table needs a variable in three states: set, set but empty, and unset. The last argument
    // 1 overwrites a value inherited from the shell, which would otherwise change the expected
    // results.
    setenv("VELMORA_CONF_SET", "from-env", 1);
    setenv("VELMORA_CONF_EMPTY", "", 1);
    unsetenv("VELMORA_CONF_UNSET");
  }
};

TEST_P(LookupTest, FindsValue) {
  const LookupCase& c = GetParam();
  Ini ini;
  // No snippet here has an include line, so the directory given need not exist. A parse error
  // stops the test before the lookups.
  ASSERT_FALSE(ini.parse(c.content, "/nowhere").has_value());
  EXPECT_EQ(ini.text(c.key, c.run_mode), c.text);
  EXPECT_EQ(ini.integer(c.key, c.run_mode), c.integer);
}

// A key is sought in the run mode's section first, then among the lines before any section,
// separately for text and integer: with k = 5 on top and k = five under [prod], text gives "five"
// but integer gives 5. Quotes are trimmed from both ends only when the value starts with one, so
// ""x"y"" becomes x"y while closed" keeps its quote. An environment reference is replaced only
// when it makes up the whole value, after quotes are removed.
INSTANTIATE_TEST_SUITE_P(
    Snippets, LookupTest,
    ::testing::Values(
        LookupCase{"KeyCaseIgnored", "httpport = 8080\n", "prod", "HTTPPort", "8080", 8080},
        LookupCase{"SectionLowerCased", "[PROD]\nHTTPPort=81\n", "prod", "httpport", "81", 81},
        LookupCase{"SectionNameNotTrimmed", "[ prod ]\nHTTPPort=81\n", "prod", "HTTPPort", "", 0},
        LookupCase{"RunModeSectionWins", "HTTPPort=80\n[prod]\nHTTPPort=81\n", "prod", "HTTPPort",
                   "81", 81},
        LookupCase{"EmptyRunModeValueFallsBack", "HTTPPort=80\n[prod]\nHTTPPort=\n", "prod",
                   "HTTPPort", "80", 80},
        LookupCase{"OtherSectionIgnored", "HTTPPort=80\n[dev]\nHTTPPort=82\n", "prod", "HTTPPort",
                   "80", 80},
        LookupCase{"RunModeMatchedWithoutCase", "[dev]\nk=1\n", "DEV", "k", "1", 1},
        LookupCase{"SectionContinued", "[a]\nx=1\n[b]\ny=2\n[a]\nz=3\n", "a", "x", "1", 1},
        LookupCase{"LaterLineReplaces", "k=1\nk=2\n", "prod", "k", "2", 2},
        LookupCase{"BomCrLfAndBlanks", "\xEF\xBB\xBF  k = v w \r\n\r\n", "prod", "k", "v w", 0},
        LookupCase{"CommentLines", "# k=1\n; k=2\n  # k=3\nk=4\n", "prod", "k", "4", 4},
        LookupCase{"HashAfterValueBelongsToIt", "k = v # not a comment\n", "prod", "k",
                   "v # not a comment", 0},
        LookupCase{"SplitAtFirstEquals", "k = a=b\n", "prod", "k", "a=b", 0},
        LookupCase{"SurroundingQuotes", "k = \"quoted\"\n", "prod", "k", "quoted", 0},
        LookupCase{"LeadingQuoteOnly", "k = \"\"open\n", "prod", "k", "open", 0},
        LookupCase{"EveryEdgeQuote", "k = \"\"x\"y\"\"\n", "prod", "k", "x\"y", 0},
        LookupCase{"TrailingQuoteKept", "k = closed\"\n", "prod", "k", "closed\"", 0},
        LookupCase{"EnvValue", "k = ${VELMORA_CONF_SET}\n", "prod", "k", "from-env", 0},
        LookupCase{"EnvUnsetIsEmpty", "k = ${VELMORA_CONF_UNSET}\n", "prod", "k", "", 0},
        LookupCase{"EnvFallbackWhenUnset", "k = ${VELMORA_CONF_UNSET||9}\n", "prod", "k", "9", 9},
        LookupCase{"EnvFallbackWhenEmpty", "k = ${VELMORA_CONF_EMPTY||9}\n", "prod", "k", "9", 9},
        LookupCase{"EnvOverFallback", "k = ${VELMORA_CONF_SET||9}\n", "prod", "k", "from-env", 0},
        LookupCase{"EnvInsideQuotes", "k = \"${VELMORA_CONF_SET}\"\n", "prod", "k", "from-env", 0},
        LookupCase{"EnvNotWholeValue", "k = x${VELMORA_CONF_SET}\n", "prod", "k",
                   "x${VELMORA_CONF_SET}", 0},
        LookupCase{"TwoEnvReferencesLiteral", "k = ${VELMORA_CONF_SET}${VELMORA_CONF_SET}\n",
                   "prod", "k", "${VELMORA_CONF_SET}${VELMORA_CONF_SET}", 0},
        LookupCase{"IntegerWord", "k = ten\n", "prod", "k", "ten", 0},
        LookupCase{"IntegerSigned", "k = -12\n", "prod", "k", "-12", -12},
        LookupCase{"IntegerOutOfRangeIsNone", "k = 9223372036854775808\n", "prod", "k",
                   "9223372036854775808", 0},
        LookupCase{"IntegerFallsBackToDefault", "k = 5\n[prod]\nk = five\n", "prod", "k", "five",
                   5},
        LookupCase{"Absent", "other = 1\n", "prod", "k", "", 0}),
    [](const auto& info) { return info.param.name; });

struct BadLineCase {
  std::string name;
  std::string content;
  std::string message;
};

class BadLineTest : public ::testing::TestWithParam<BadLineCase> {};

TEST_P(BadLineTest, StopsWithMessage) {
  Ini ini;
  const auto err = ini.parse(GetParam().content, "/nowhere");
  ASSERT_TRUE(err.has_value());
  // The message is compared in full, and it quotes the line without its outer blanks: "  bare text
  // " is reported as "bare text".
  EXPECT_EQ(err->message, GetParam().message);
}

// Lines that resemble an include or a section but lack its exact form fall through to the key =
// val check, and so give the same message.
INSTANTIATE_TEST_SUITE_P(
    Snippets, BadLineTest,
    ::testing::Values(BadLineCase{"BareText", "k=1\n  bare text \n",
                                  "read the content error: \"bare text\", should key = val"},
                      BadLineCase{"IncludeWithThreeWords", "include a b\n",
                                  "read the content error: \"include a b\", should key = val"},
                      BadLineCase{"UnclosedSection", "[prod\n",
                                  "read the content error: \"[prod\", should key = val"}),
    [](const auto& info) { return info.param.name; });

// A scratch directory, made fresh for each test and removed after it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-conf-XXXXXX").string();
    // mkdtemp() writes the final name over the X characters, so it needs the string's own writable
    // buffer. dir_ is set only once the directory exists.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before a parser opens the file. Binary mode keeps the bytes as given.
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }

  fs::path dir_;
};

using IncludeTest = TempDirTest;

// Lines apply in reading order across files: b is main, then included, then after, and the last
// one stays. deeper.conf is found in sub/, beside the file that names it.
TEST_F(IncludeTest, MergesAtTheDirectiveRelativeToTheIncludingFile) {
  write("main.conf",
        "a = main\nb = main\ninclude \"sub/Extra.conf\"\nb = after\n[prod]\nc = prod\n");
  // The name is taken in lower case.
  write("sub/extra.conf", "a = included\nb = included\ninclude deeper.conf\n[prod]\nd = x\n");
  write("sub/deeper.conf", "e = deep\n");
  Ini ini;
  ASSERT_FALSE(ini.parse_file((dir_ / "main.conf").string()).has_value());
  EXPECT_EQ(ini.text("a", "prod"), "included");
  EXPECT_EQ(ini.text("b", "prod"), "after");
  EXPECT_EQ(ini.text("c", "prod"), "prod");
  EXPECT_EQ(ini.text("d", "prod"), "x");
  EXPECT_EQ(ini.text("e", "prod"), "deep");
}

TEST_F(IncludeTest, UnreadableIncludeIsAnErrorNamingIt) {
  write("main.conf", "include missing.conf\n");
  Ini ini;
  const auto err = ini.parse_file((dir_ / "main.conf").string());
  ASSERT_TRUE(err.has_value());
  // The scratch directory's name may hold capitals, so lower-casing must touch the name in the
  // directive and not the directory in front of it.
  EXPECT_NE(err->message.find((dir_ / "missing.conf").string()), std::string::npos);
  EXPECT_NE(err->message.find("No such file or directory"), std::string::npos);
}

// A file that includes itself has to come back with an error instead of recursing until the stack
// is gone.
TEST_F(IncludeTest, SelfIncludeEndsInAnError) {
  write("loop.conf", "k = 1\ninclude loop.conf\n");
  Ini ini;
  EXPECT_TRUE(ini.parse_file((dir_ / "loop.conf").string()).has_value());
}

// load() from a working directory holding conf/; each test starts with no
// run-mode variable and restores the working directory.
class LoadTest : public TempDirTest {
 protected:
  void SetUp() override {
    // The base class comes first because it creates dir_, which becomes the working directory two
    // lines below.
    TempDirTest::SetUp();
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    unsetenv(kRunModeEnv);
  }
  void TearDown() override {
    // Leaves the scratch directory before the base class deletes it; otherwise the process would
    // stand in a directory that no longer exists.
    fs::current_path(old_cwd_);
    unsetenv(kRunModeEnv);
    TempDirTest::TearDown();
  }

  fs::path old_cwd_;
};

// Under dev, HTTPPort is 8081 from [dev], not 80 from the top. "ten" is no number and leaves 0,
// and a setting named nowhere is empty.
TEST_F(LoadTest, FillsSettingsUnderTheFileRunMode) {
  write("conf/app.conf",
        "RunMode = dev\nHTTPPort = 80\nMysqlServer_UrlPort = db:3306\n"
        "MysqlServer_MaxIdleConnections = ten\nMysqlServer_MaxOpenConnections = 7\n"
        "[dev]\nHTTPPort = 8081\nRedis_address = cache:6379\nMysqlServer_MaxOpenConnections = 9\n"
        "[prod]\nHTTPPort = 9999\n");
  load();
  EXPECT_EQ(run_mode(), "dev");
  EXPECT_EQ(text("HTTPPort"), "8081");
  EXPECT_EQ(MysqlServer_UrlPort, "db:3306");
  EXPECT_EQ(Redis_address, "cache:6379");
  EXPECT_EQ(MysqlServer_MaxIdleConnections, 0);
  EXPECT_EQ(MysqlServer_MaxOpenConnections, 9);
  EXPECT_EQ(MqttServer_Address, "");
  // Changing the run mode needs no second load(): text() picks the section at the time of the
  // call, now [prod].
  set_run_mode("prod");
  EXPECT_EQ(text("HTTPPort"), "9999");
}

TEST_F(LoadTest, EnvironmentPicksRunModeAndFileName) {
  write("conf/app.conf", "HTTPPort = 1\n");
  write("conf/test.app.conf", "RunMode = dev\nHTTPPort = 2\n[test]\nHTTPPort = 3\n");
  // Set before load(), which takes from it both the file, test.app.conf instead of app.conf, and
  // the run mode, which beats RunMode = dev in that file. TearDown() removes it again.
  setenv(kRunModeEnv, "test", 1);
  load();
  EXPECT_EQ(run_mode(), "test");
  EXPECT_EQ(text("HTTPPort"), "3");
}

TEST_F(LoadTest, ProdWithoutRunMode) {
  write("conf/app.conf", "HTTPPort = 1\n[prod]\nHTTPPort = 2\n");
  load();
  EXPECT_EQ(run_mode(), "prod");
  EXPECT_EQ(text("HTTPPort"), "2");
}

// A missing file is no error. Values from an earlier load() in the same process must also be gone
// for these checks to hold.
TEST_F(LoadTest, NoFileGivesEmptySettings) {
  load();
  EXPECT_EQ(run_mode(), "prod");
  EXPECT_EQ(text("HTTPPort"), "");
  EXPECT_EQ(MysqlServer_Database, "");
  EXPECT_EQ(MysqlServer_MaxOpenConnections, 0);
}

TEST_F(LoadTest, BadLineEndsTheProcess) {
  write("conf/app.conf", "k = 1\nnot a setting\n");
  // load() exits the process, so EXPECT_EXIT runs it in a child and matches the pattern against
  // what the child writes to standard error.
  EXPECT_EXIT(load(), ::testing::ExitedWithCode(1),
              "read the content error: \"not a setting\", should key = val");
}

TEST_F(LoadTest, UnreadableFileEndsTheProcess) {
  // A directory where the file should be is present but cannot be read.
  fs::create_directories(dir_ / "conf/app.conf");
  EXPECT_EXIT(load(), ::testing::ExitedWithCode(1), "app.conf: Is a directory");
}

}  // namespace
}  // namespace velmora::conf
