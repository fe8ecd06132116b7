#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "error/kind.hpp"
#include "store/db.hpp"
#include "support/console_capture.hpp"
#include "support/galera.hpp"
#include "support/stack.hpp"

// The pool against a real three-node Galera cluster. The cases share the
// cluster and run one at a time; the one that kills a node starts it again.
namespace velmora::store {
namespace {

namespace vt = velmora::testing;
using namespace std::chrono_literals;

constexpr const char* kLocalState =
    "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME = 'wsrep_local_state'";

class GaleraNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_GALERA();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(vt::galera_sql(i, kLocalState), "4") << "node " << i;
    db_ = vt::unique_name("g");
    ASSERT_EQ(vt::galera_sql(1, "CREATE DATABASE " + db_), "");
    // A node outside the primary component still answers statements that
    // read no table; this one does.
    ASSERT_EQ(vt::galera_sql(1, "CREATE TABLE " + db_ + ".one (i int PRIMARY KEY)"), "");
    ASSERT_EQ(vt::galera_sql(1, "INSERT INTO " + db_ + ".one VALUES (1)"), "");
    // The other nodes apply the row a moment after node 1 commits it (reads
    // do not wait for that by default); a case must not start before.
    for (int i = 0; i < 3; ++i) {
      const std::string count = "SELECT COUNT(*) FROM " + db_ + ".one";
      for (int k = 0; k < 100 && vt::galera_sql(i, count) != "1"; ++k) {
        std::this_thread::sleep_for(50ms);
      }
      ASSERT_EQ(vt::galera_sql(i, count), "1") << "node " << i;
    }
  }
  void TearDown() override {
    if (!db_.empty()) vt::galera_sql(1, "DROP DATABASE IF EXISTS " + db_);
  }

  std::error_code open(std::string nodes) {
    vt::ConsoleCapture quiet(1);
    std::string detail;
    const std::error_code ec = open_pool(vt::galera_settings(std::move(nodes), db_), &detail);
    EXPECT_FALSE(ec) << detail;
    return ec;
  }

  // The port of the node that answered a statement.
  int served_by() {
    int64_t port = 0;
    const std::error_code ec = query("SELECT @@port FROM one", {}, {Column::integer},
                                     [&](const Row& row) { port = row.integer(0); });
    EXPECT_FALSE(ec) << ec.message();
    return static_cast<int>(port);
  }

  std::string db_;
};

// wsrep_desync=ON leaves the node answering but Donor/Desynced (2): it is
// skipped on connect, and a pool already on it leaves it at the next check.
TEST_F(GaleraNodes, NodeNotSyncedIsSkipped) {
  const std::string list = vt::galera_node(0) + "," + vt::galera_node(1);
  ASSERT_FALSE(open(list));
  EXPECT_EQ(served_by(), vt::galera_env()->ports[0]);

  ASSERT_EQ(vt::galera_sql(0, "SET GLOBAL wsrep_desync = ON"), "");
  struct Resync {
    ~Resync() { vt::galera_sql(0, "SET GLOBAL wsrep_desync = OFF"); }
  } resync;
  ASSERT_EQ(vt::galera_sql(0, kLocalState), "2");
  {
    vt::ConsoleCapture out(1);
    EXPECT_FALSE(ping_pool());
    EXPECT_NE(out.text().find("database node `" + vt::galera_node(0) +
                              "` cannot be used (not ready to serve (wsrep_ready ON, "
                              "wsrep_local_state 2)), using `" +
                              vt::galera_node(1) + "`"),
              std::string::npos)
        << out.text();
  }
  EXPECT_EQ(pool_stats().node, vt::galera_node(1));
  EXPECT_EQ(served_by(), vt::galera_env()->ports[1]);

  ASSERT_FALSE(open(list));
  EXPECT_EQ(pool_stats().node, vt::galera_node(1));
  EXPECT_EQ(served_by(), vt::galera_env()->ports[1]);
}

// A node cut off from the other two leaves the primary component and answers
// every statement with 1047: the pool's idle connection to it fails that way
// and the statement is answered by the next node.
TEST_F(GaleraNodes, NodeCutOffFromTheClusterIsLeft) {
  ASSERT_FALSE(open(vt::galera_node(0) + "," + vt::galera_node(1)));
  EXPECT_EQ(served_by(), vt::galera_env()->ports[0]);  // and kept idle

  ASSERT_EQ(vt::galera_sql(0, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'"), "");
  struct Rejoin {
    ~Rejoin() {
      vt::galera_sql(0, "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'");
      for (int i = 0; i < 300 && vt::galera_sql(0, kLocalState) != "4"; ++i) {
        std::this_thread::sleep_for(100ms);
      }
    }
  } rejoin;
  // The others give it up after the suspect time-out (3 s in galera.sh).
  std::string ready;
  for (int i = 0; i < 300 && ready != "OFF"; ++i) {
    std::this_thread::sleep_for(100ms);
    ready = vt::galera_sql(0,
                           "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                           "WHERE VARIABLE_NAME = 'wsrep_ready'");
  }
  ASSERT_EQ(ready, "OFF");
  // And the other two have formed their own view without it: before that
  // they too may not serve for a moment.
  std::string size;
  for (int i = 0; i < 300 && size != "2"; ++i) {
    size = vt::galera_sql(1,
                          "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                          "WHERE VARIABLE_NAME = 'wsrep_cluster_size'");
    if (size != "2") std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(size, "2");
  ASSERT_EQ(vt::galera_sql(1, kLocalState), "4");
  {
    vt::ConsoleCapture quiet(1);
    EXPECT_EQ(served_by(), vt::galera_env()->ports[1]);
  }
  EXPECT_EQ(pool_stats().node, vt::galera_node(1));
}

// kill -9 of the node in use while its rows stream: the statement fails as
// an outage, the next one is answered by the next node of the list.
TEST_F(GaleraNodes, NodeKilledMidStatement) {
  ASSERT_FALSE(open(vt::galera_node(2) + "," + vt::galera_node(0) + "," + vt::galera_node(1)));
  EXPECT_EQ(served_by(), vt::galera_env()->ports[2]);
  pid_t pid = 0;
  std::ifstream(vt::galera_env()->pid_files[2]) >> pid;
  ASSERT_GT(pid, 0);

  constexpr int64_t kRows = 5'000'000;
  int64_t rows = 0;
  std::error_code ec;
  {
    vt::ConsoleCapture quiet(1);
    ec = query("SELECT seq FROM seq_1_to_5000000", {}, {Column::integer}, [&](const Row&) {
      if (rows++ == 0) {
        EXPECT_EQ(::kill(pid, SIGKILL), 0);
      }
    });
  }
  EXPECT_TRUE(error::is_outage(ec)) << ec.message();
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, kRows);
  {
    vt::ConsoleCapture quiet(1);
    EXPECT_EQ(served_by(), vt::galera_env()->ports[0]);
  }
  EXPECT_EQ(pool_stats().node, vt::galera_node(0));

  // The node rejoins for the cases after this one.
  const std::string restart =
      std::string("tools/cluster/galera.sh start ") +
      std::filesystem::path(vt::galera_env()->pid_files[2]).parent_path().string() + " >/dev/null";
  EXPECT_EQ(std::system(restart.c_str()), 0);
}

}  // namespace
}  // namespace velmora::store
