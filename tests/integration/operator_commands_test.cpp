// The operator's commands on the binary: the check with the unit's
// environment file and --connect, and a first account that can sign in.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/http_harness.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class OperatorCommands : public ::testing::Test {
 protected:
  // Checked during set-up, so the test bodies need not repeat it.
  void SetUp() override { VELMORA_REQUIRE_STACK(); }

  // The binary with `args` in `dir`, standard input given by `input`.
  static testing::ProcessResult run(const testing::ServiceDir& dir, const std::string& args,
                                    const std::string& input = "") {
    // The input travels in a variable and through '%s', so quotes, backslashes and percent signs
    // in it stay as they are. The arguments are pasted into the command and split by the shell, so
    // they must be plain words. A pipeline's status is that of its last command, here the
    // binary's.
    testing::ChildProcess p({"/bin/sh", "-c", "printf '%s' \"$IN\" | \"$BIN\" " + args}, dir.path(),
                            {{"IN", input}, {"BIN", testing::velmora_binary()}});
    return p.wait(30s);
  }
};

TEST_F(OperatorCommands, CheckReadsTheUnitsEnvironmentFile) {
  // Both passwords refer to variables. The one for Redis is given no value in this test, yet the
  // second run must succeed, while the missing database password makes the first run fail.
  const std::string conf = testing::stack_app_conf(
      testing::stack().mysql_database,
      "MysqlServer_Password = ${VELMORA_T_DB_PASSWORD}\nRedis_password = ${VELMORA_T_NONE}\n"
      "HTTPPort = 80\n");
  testing::ServiceDir dir(conf);
  // The comment line and the single quotes test the reading of the file: quotes left in the value
  // would make the database login fail.
  std::ofstream(dir.path() + "/velmora.env") << "# as /etc/default/velmora\nVELMORA_T_DB_PASSWORD='"
                                             << testing::stack().mysql_password << "'\n";

  const testing::ProcessResult without = run(dir, "--check-config");
  EXPECT_EQ(without.exit_code, 1);
  EXPECT_NE(without.err.find("MysqlServer_Password: not set (${VELMORA_T_DB_PASSWORD} is unset"),
            std::string::npos)
      << without.err;

  // The file name is relative and found because the command runs in the service directory.
  const testing::ProcessResult with = run(dir, "--check-config --env-file velmora.env --connect");
  EXPECT_EQ(with.exit_code, 0) << with.err;
  // A warning does not change the exit status, which is still 0 for port 80.
  EXPECT_NE(with.err.find("warning: HTTPPort: port 80 is below 1024"), std::string::npos)
      << with.err;
  EXPECT_NE(with.out.find("HTTPAddress = (default: all interfaces)\n"), std::string::npos);
  for (const char* server : {"database", "redis", "broker"}) {
    // The server name has to start a line, which (^|\n) ensures, and [^ ]+ takes the address
    // whatever it is.
    EXPECT_TRUE(std::regex_search(
        with.out, std::regex(std::string("(^|\n)") + server + " [^ ]+: answered in [0-9]+ ms\n")))
        << server << "\n"
        << with.out;
  }
  // The report lists the settings, but the password taken from the environment must not be among
  // them.
  EXPECT_EQ(with.out.find(testing::stack().mysql_password), std::string::npos);
}

TEST_F(OperatorCommands, ConnectNamesTheServerThatDidNotAnswer) {
  const std::string down = "127.0.0.1:" + std::to_string(testing::unused_port());
  struct Case {
    std::string key, server;
  };
  // Each round sends one server's setting to the dead port and leaves the other two on the stack,
  // so exactly one failure is expected.
  for (const Case& c : {Case{"MysqlServer_UrlPort", "database"}, Case{"Redis_address", "redis"},
                        Case{"MqttServer_Address", "broker"}}) {
    SCOPED_TRACE(c.key);
    testing::ServiceDir dir(
        testing::stack_app_conf(testing::stack().mysql_database, c.key + " = " + down + "\n"));
    const testing::ProcessResult r = run(dir, "--check-config --connect");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(c.server + " " + down + ": .+ after [0-9]+ ms \\(" + c.key + "\\)\n")))
        << r.err;
    EXPECT_EQ(r.out.find(c.server + " " + down + ": answered"), std::string::npos);
    // The other two still answer.
    int answered = 0;
    // The search resumes one character after each match, since it would otherwise find the same
    // one forever.
    for (size_t at = 0; (at = r.out.find(": answered in ", at)) != std::string::npos; ++at) {
      ++answered;
    }
    EXPECT_EQ(answered, 2) << r.out;
  }
}

TEST_F(OperatorCommands, FirstAccountSignsIn) {
  // A database of its own, so the row counts at the end depend on this test alone.
  testing::TestDatabase db;
  testing::ServiceDir dir(testing::stack_app_conf(db.name(), "HTTPAddress = 127.0.0.1\n"));

  // The password is the input line without its line end. The inner space has to survive, as the
  // stored row and the later sign-in show.
  const testing::ProcessResult made =
      run(dir, "--create-operator --company 7 ops", "s3cret pass\n");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string uuid = made.out.substr(0, made.out.find('\n'));
  // Accepts only a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b.
  // This is fatal on failure because the text is pasted into the SQL below.
  ASSERT_TRUE(
      std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                        "[0-9a-f]{12}")))
      << made.out;
  EXPECT_EQ(db.admin().rows("SELECT t_pid, t_user, t_pass, t__state, t_power FROM admin WHERE "
                            "t_uuid = '" +
                            uuid + "'"),
            (std::vector<std::vector<std::string>>{{"7", "ops", "s3cret pass", "1", "0"}}));

  // Refused: each leaves the table as it was.
  const bool folds_case =
      db.admin().value("SELECT COUNT(*) FROM admin WHERE t_user = 'OPS'") == "1";
  // A status of 1 means that a value was refused, and 64 that the command line itself was wrong.
  struct Refusal {
    std::string args, input;
    int status;
    std::string says;
  };
  // An empty line and no input at all are told apart by their messages. So are 3x, which is no
  // number, and 9999999999, which is all digits but beyond 32 bits.
  const Refusal refusals[] = {
      {"--create-operator --company 7 ops", "other\n", 1, "an account with this user name exists"},
      {"--create-operator --company 0 bob", "pw\n", 1, "company \"0\" is not a positive"},
      {"--create-operator --company 3x bob", "pw\n", 1, "company \"3x\" is not a positive"},
      {"--create-operator --company 9999999999 bob", "pw\n", 1, "company id is not a whole number"},
      {"--create-operator --company 7 bob", "\n", 1, "the password is empty"},
      {"--create-operator --company 7 bob", "", 1, "no password on standard input"},
      {"--create-operator bob", "pw\n", 64, "usage: velmora --create-operator"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args);
    const testing::ProcessResult p = run(dir, r.args, r.input);
    EXPECT_EQ(p.exit_code, r.status);
    EXPECT_NE(p.err.find(r.says), std::string::npos) << p.err;
    // A refusal prints nothing on standard output, so a script that reads the new id from there
    // gets none.
    EXPECT_TRUE(p.out.empty()) << p.out;
  }
  // Whether OPS counts as the same name as ops depends on the database's collation, which the
  // query above has found out, so both results are allowed for.
  const testing::ProcessResult upper = run(dir, "--create-operator --company 7 OPS", "pw\n");
  EXPECT_EQ(upper.exit_code, folds_case ? 1 : 0) << upper.err;
  // The total also proves that none of the refused commands left a row: one account if case is
  // folded, otherwise two.
  EXPECT_EQ(db.admin().value("SELECT COUNT(*) FROM admin"), folds_case ? "1" : "2");

  // The service signs the account in, listening on loopback only.
  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  // The line appears once the server is running, so the connection below does not come too early.
  ASSERT_TRUE(service.wait_for_out("http server Running on http://127.0.0.1:", 60s))
      << service.out();
  std::ifstream conf(dir.path() + "/conf/app.conf");
  std::smatch m;
  const std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  // The port is taken from the configuration the service was started with. The match has to
  // succeed before its group is turned into a number.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("HTTPPort = ([0-9]+)")));
  testing::Connection c(static_cast<uint16_t>(std::stoi(m[1].str())));
  // In a form body a plus sign stands for a space, so the service must decode this to "s3cret
  // pass" before it compares.
  const std::string body = "vorn_username=ops&vorn_password=s3cret+pass";
  const testing::Response r = c.roundtrip(
      "POST /Login_verification HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200);
  // The body carries a result code of its own, so the HTTP status alone would not prove the
  // sign-in. The cookie is checked for the same reason.
  EXPECT_NE(r.body.find("\"Code\": 200"), std::string::npos) << r.body;
  EXPECT_NE(r.header("set-cookie").find("User_tokey="), std::string::npos);
}

TEST_F(OperatorCommands, UnreachableDatabaseIsStatusTwo) {
  testing::ServiceDir dir(testing::stack_app_conf(
      testing::stack().mysql_database,
      "MysqlServer_UrlPort = 127.0.0.1:" + std::to_string(testing::unused_port()) + "\n"));
  // The arguments and the password are valid, so the unreachable database is the only cause left.
  // Its status, 2, differs from the 1 of a refused value.
  const testing::ProcessResult r = run(dir, "--create-operator --company 7 ops", "pw\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("create-operator: cannot reach the database 127.0.0.1:"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace velmora
