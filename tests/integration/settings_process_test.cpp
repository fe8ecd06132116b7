// `velmora --check-config` and the service itself on one file: the figures
// the check says start-up uses instead of values it does not take are the
// ones the running service reports.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The figure after "start-up uses" in the check's line for `key`.
std::string figure_of(const std::string& err, const std::string& key) {
  std::smatch m;
  const std::regex line("(^|\n)" + key + ": [^\n]*; start-up uses ([0-9]+)");
  return std::regex_search(err, m, line) ? m[2].str() : "none";
}

TEST(SettingsProcess, CheckNamesTheFiguresTheServiceRunsWith) {
  VELMORA_REQUIRE_STACK();
  const std::string conf = testing::stack_app_conf(
      testing::stack().mysql_database,
      "HTTPMaxConnections = 0\nHTTPBodyMemoryMiB = 99999999\nShutdownDrainSeconds = soon\n");
  testing::ServiceDir dir(conf);

  testing::ChildProcess check({testing::velmora_binary(), "--check-config"}, dir.path());
  const testing::ProcessResult checked = check.wait(30s);
  EXPECT_EQ(checked.exit_code, 1);
  const std::string connections = figure_of(checked.err, "HTTPMaxConnections");
  const std::string mib = figure_of(checked.err, "HTTPBodyMemoryMiB");
  const std::string drain = figure_of(checked.err, "ShutdownDrainSeconds");
  EXPECT_EQ(connections, "10000") << checked.err;

  testing::ChildProcess service({testing::velmora_binary()}, dir.path());
  ASSERT_TRUE(service.wait_for_out("http server Running on", 60s)) << service.out();
  EXPECT_NE(service.out().find("http limits: " + connections + " connections, " + mib +
                               " MiB of request bodies in memory"),
            std::string::npos)
      << service.out();
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  // A normal stop also runs the sanitizer build's leak check: a leak would
  // end the process with a non-zero status.
  const testing::ProcessResult end = service.wait(30s);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.out.find("draining, up to " + drain + " s"), std::string::npos) << end.out;
}

}  // namespace
}  // namespace velmora
