// The audit trail written by several service processes at once, and the
// command that verifies it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "account_fixture.hpp"
#include "models/Audit/audit.hpp"
#include "support/http_harness.hpp"
#include "support/process.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace audit = models::Audit;

// Configurations built here name the fixture's own database and Redis number, so the child
// processes and the test's direct store calls work on the same rows.
class AuditProcesses : public account_test::AccountStack {
 protected:
  // The fixture's own database, where its pool points.
  static std::string database_name() {
    // A failed query records a failure and leaves the name empty; ASSERT cannot be used in a
    // function that returns a value.
    std::string name;
    EXPECT_FALSE(store::query("SELECT DATABASE()", {}, {store::Column::text},
                              [&](const store::Row& row) { name = row.text(0); }));
    return name;
  }

  std::string app_conf(int port) const {
    // The port goes into the MQTT client ID because a broker drops the earlier connection when a
    // second client arrives with the same ID, and two services run side by side here.
    std::string conf = testing::stack_app_conf(
        database_name(), "Redis_dbNum = " + std::to_string(redis_db()) + "\n" +
                             "MqttServer_ClientID = audit_" + std::to_string(port) + "\n");
    const std::string key = "HTTPPort = ";
    // The value starts right after the key and ends with its line: for port 9123, "HTTPPort =
    // 8080" becomes "HTTPPort = 9123". The configuration must contain the key.
    const size_t at = conf.find(key) + key.size();
    conf.replace(at, conf.find('\n', at) - at, std::to_string(port));
    return conf;
  }
};

TEST_F(AuditProcesses, TwoServicesAppendToOneChain) {
  seed(alice());
  constexpr int kEach = 30;
  // Members are destroyed in reverse order, so the process goes before the directory it was
  // started in.
  struct Instance {
    int port = testing::unused_port();
    std::unique_ptr<testing::ServiceDir> dir;
    std::unique_ptr<testing::ChildProcess> process;
  };
  Instance instances[2];
  for (Instance& in : instances) {
    in.dir = std::make_unique<testing::ServiceDir>(app_conf(in.port));
    in.process = std::make_unique<testing::ChildProcess>(std::vector{testing::velmora_binary()},
                                                         in.dir->path());
    ASSERT_TRUE(in.process->wait_for_out("http server Running on", 60s)) << in.process->out();
  }
  const std::string body = "vorn_username=alice&vorn_password=pw-alice";
  // Without a Connection: close header the connection stays open, so each client sends its 30
  // sign-ins over a single one.
  const std::string request =
      "POST /Login_verification HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::thread> clients;
  std::atomic<int> signed_in{0};
  for (const Instance& in : instances) {
    clients.emplace_back([&, port = in.port] {
      testing::Connection c(static_cast<uint16_t>(port));
      for (int i = 0; i < kEach; ++i) {
        if (c.roundtrip(request).status == 200) ++signed_in;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(signed_in.load(), 2 * kEach);
  // Each sign-in must leave one row, 60 in all, with the links unbroken although two processes
  // appended at once. The failure message is evaluated only when the check fails, so First_broken
  // is not dereferenced for an intact chain.
  audit::ChainCheck check;
  ASSERT_FALSE(audit::Read_Audit_Verify(alice().T_pid, check));
  EXPECT_EQ(check.Rows, 2 * kEach);
  EXPECT_TRUE(check.intact()) << *check.First_broken;
}

struct VerifyCase {
  const char* name;
  std::vector<std::string> args;
  const char* tamper;  // on rows 1..3 of company 3; empty: none
  int exit_code;
  const char* out;
};

class VerifyAuditCommand : public AuditProcesses,
                           public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyAuditCommand, PrintsTheCheckAndExitsWithIt) {
  for (int i = 0; i < 3; ++i) {
    audit::AuditEvent e;
    e.T_pid = 3;
    e.T_event = "sign_in";
    ASSERT_FALSE(audit::Add_Audit_Event(e));
  }
  const VerifyCase& c = GetParam();
  if (*c.tamper != '\0') {
    ASSERT_FALSE(store::exec(c.tamper));
  }
  testing::ServiceDir dir(app_conf(testing::unused_port()));
  std::vector<std::string> argv{testing::velmora_binary(), "--verify-audit"};
  // The case's arguments follow the option; an empty list leaves the option without a company.
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  testing::ChildProcess p(argv, dir.path());
  const testing::ProcessResult r = p.wait(60s);
  EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  EXPECT_EQ(r.out, c.out) << r.err;
}

// The exit code separates three outcomes: 0 for an intact chain, 1 for a broken one, 64 with
// nothing on standard output for a missing or non-numeric company. A company without rows counts
// as intact.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyAuditCommand,
    ::testing::Values(
        VerifyCase{"intact", {"3"}, "", 0, "{\"Rows\":3,\"Intact\":true,\"First_broken\":null}\n"},
        VerifyCase{"edited",
                   {"3"},
                   "UPDATE velmora_audit SET t_event = 'sign_out' WHERE t_pid = 3 AND t_seq = 2",
                   1,
                   "{\"Rows\":3,\"Intact\":false,\"First_broken\":2}\n"},
        VerifyCase{
            "other_company", {"4"}, "", 0, "{\"Rows\":0,\"Intact\":true,\"First_broken\":null}\n"},
        VerifyCase{"not_a_company", {"three"}, "", 64, ""},
        VerifyCase{"no_company", {}, "", 64, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
