/*
 * Runs the store's query, exec and open_pool against a real MariaDB and compares the results with
 * what the server itself reports. The pool is state of the whole process, and a test replaces it
 * by opening it with its own settings, so the tests cannot share the process at the same time.
 * Failures come back as a std::error_code that is true on error, and rows arrive through a
 * callback while query runs. Connection ids, pool_stats and the server's process list show whether
 * a connection was reused, replaced or closed. The last test runs a server of its own, because it
 * has to restart it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/db.hpp"
#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora::store {
namespace {

using testing::TestDatabase;

// Must run before any test opens the pool.
TEST(PoolBeforeRegistration, QueryAnswersNotRegistered) {
  // The callback sets this flag, so the test also proves that no row is delivered when the call
  // fails.
  bool called = false;
  std::error_code error =
      query("SELECT 1", {}, {Column::integer}, [&](const Row&) { called = true; });
  EXPECT_EQ(error.message(), "database not registered");
  EXPECT_FALSE(called);
  EXPECT_EQ(exec("SELECT 1").message(), "database not registered");
}

// db_ is optional so that the database is made in SetUp, after the check for the stack, and not
// when the fixture is constructed.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    db_.emplace();
  }

  // Connections of this test's database as the server counts them.
  int server_connections() {
    // Counts over a separate admin connection, so that counting neither takes a pooled connection
    // nor opens another one in the pool.
    testing::AdminConnection admin;
    return std::stoi(admin.value(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + db_->name() + "'"));
  }

  // Gives the server's id of the connection that ran the statement. Two equal ids mean the same
  // connection; with a pool of one, a different id means that it was replaced. The result stays -1
  // when the query fails.
  int64_t connection_id() {
    int64_t id = -1;
    std::error_code error = query("SELECT CONNECTION_ID()", {}, {Column::integer},
                                  [&](const Row& row) { id = row.integer(0); });
    EXPECT_FALSE(error) << error.message();
    return id;
  }

  std::optional<TestDatabase> db_;
};

TEST_F(Pool, ParametersAndColumnsRoundTrip) {
  db_->open_pool();
  ASSERT_FALSE(exec("CREATE TABLE v (i bigint, d double, s varchar(64), t datetime, l longtext)"));
  // Two sizes, because a value may or may not fit the buffer a column is first fetched into:
  // 100000 bytes do not and need a second step.
  const std::string long_text(100000, 'x');
  const std::string medium_text(3000, 'm');
  struct Insert {
    Param i, d, s, t, l;
  };
  // The first integer is close to the lower end of int64_t and would lose digits if it passed
  // through a double. The text with a NUL inside needs its length 3 spelled out, since a plain
  // literal would end at the NUL.
  const std::vector<Insert> inserts = {
      {int64_t{-9000000000000000000}, 1.5, std::string_view("Grüße 🧊"),
       std::string_view("2024-03-10 02:30:05"), std::string_view("short")},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {int64_t{42}, -0.25, std::string_view(""), std::string_view("1999-12-31 23:59:59"),
       std::string_view(long_text)},
      {int64_t{7}, 0.0, std::string_view("a\0b", 3), std::string_view("2000-01-01 00:00:00"),
       std::string_view(medium_text)},
  };
  for (const Insert& in : inserts) {
    // An INSERT returns no rows, so both the column list and the callback are empty.
    std::error_code error =
        query("INSERT INTO v VALUES (?, ?, ?, ?, ?)", {in.i, in.d, in.s, in.t, in.l}, {}, {});
    ASSERT_FALSE(error) << error.message();
  }

  struct Read {
    bool null;
    int64_t i;
    double d;
    std::string s;
    DateTime t;
    size_t l;
  };
  std::vector<Read> rows;
  std::error_code error =
      query("SELECT i, d, s, t, l FROM v ORDER BY i IS NULL, i", {},
            {Column::integer, Column::real, Column::text, Column::datetime, Column::text},
            [&](const Row& r) {
              // Text is copied into std::string, so the rows stay usable after query has returned;
              // for the long column the length is enough.
              rows.push_back({r.is_null(0), r.integer(0), r.real(1), std::string(r.text(2)),
                              r.datetime(3), r.text(4).size()});
            });
  ASSERT_FALSE(error) << error.message();
  // The rows come back as -9000000000000000000, 7, 42 and then NULL, because "i IS NULL" is 0 for
  // the numbers and 1 for the last. This differs from the order of insertion, and the NULL row is
  // read right after the long text.
  ASSERT_EQ(rows.size(), 4u);

  EXPECT_EQ(rows[0].i, -9000000000000000000);
  EXPECT_EQ(rows[0].d, 1.5);
  EXPECT_EQ(rows[0].s, "Grüße 🧊");
  EXPECT_EQ(rows[0].l, 5u);
  // Local wall clock both ways: no zone conversion, even at a DST-like hour.
  const DateTime& t = rows[0].t;
  EXPECT_FALSE(t.null);
  EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
            std::vector<int>({2024, 3, 10, 2, 30, 5}));

  EXPECT_EQ(rows[1].i, 7);
  // The comparison covers all three bytes, so a text cut at the NUL would fail here.
  EXPECT_EQ(rows[1].s, std::string("a\0b", 3));
  EXPECT_EQ(rows[1].l, medium_text.size());

  EXPECT_EQ(rows[2].i, 42);
  EXPECT_EQ(rows[2].l, long_text.size());  // longer than the first fetch buffer
  EXPECT_EQ(rows[2].t.hour, 23);

  // NULL reads as zero, empty and a null DateTime.
  EXPECT_TRUE(rows[3].null);
  EXPECT_EQ(rows[3].i, 0);
  EXPECT_EQ(rows[3].d, 0.0);
  EXPECT_EQ(rows[3].s, "");
  EXPECT_TRUE(rows[3].t.null);
  EXPECT_EQ(rows[3].l, 0u);

  std::string text_after_long;
  // A short value read after the long one must come back with its own length and nothing left
  // over.
  ASSERT_FALSE(query("SELECT s FROM v WHERE i = ?", {int64_t{7}}, {Column::text},
                     [&](const Row& r) { text_after_long = r.text(0); }));
  EXPECT_EQ(text_after_long, std::string("a\0b", 3));
}

TEST_F(Pool, DatetimeWrittenByTheServerReadsAsItsText) {
  db_->open_pool();
  ASSERT_FALSE(exec("CREATE TABLE d (t datetime)"));
  // Written through the admin connection as a literal, so the pool's own parameter encoding plays
  // no part in the stored value.
  ASSERT_EQ(db_->admin().exec("INSERT INTO d VALUES ('2023-07-01 00:15:00')"), "");
  std::string text;
  DateTime t;
  // The same value is read twice, once as a decoded DateTime and once as text formatted by the
  // server. A shift by a time zone would make the two differ.
  ASSERT_FALSE(query("SELECT t, DATE_FORMAT(t, '%Y-%m-%d %H:%i:%s') FROM d", {},
                     {Column::datetime, Column::text}, [&](const Row& r) {
                       t = r.datetime(0);
                       text = r.text(1);
                     }));
  char formatted[32];
  std::snprintf(formatted, sizeof formatted, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month,
                t.day, t.hour, t.minute, t.second);
  EXPECT_EQ(formatted, text);
  EXPECT_EQ(text, "2023-07-01 00:15:00");

  // Other writers may store the zero date; it means no time, like NULL.
  ASSERT_EQ(db_->admin().exec("SET SESSION sql_mode = ''"), "");
  // The zero date is accepted because the statement before it cleared sql_mode, a session setting,
  // so both have to run on the same admin connection.
  ASSERT_EQ(db_->admin().exec("UPDATE d SET t = '0000-00-00 00:00:00'"), "");
  ASSERT_FALSE(
      query("SELECT t FROM d", {}, {Column::datetime}, [&](const Row& r) { t = r.datetime(0); }));
  // t still held the date from 2023 before this read, so a true flag can only come from the zero
  // date.
  EXPECT_TRUE(t.null);
}

TEST_F(Pool, StatementErrorsAreReturnedAndKeepTheConnection) {
  // With one connection in the pool, an equal id before and after proves that the errors in
  // between did not cost the connection.
  db_->open_pool(1);
  const int64_t before = connection_id();
  std::error_code syntax = exec("SELEC 1");
  // 1064 is the server's number for a syntax error and 1146 the one for a missing table; the error
  // code carries them unchanged.
  EXPECT_EQ(syntax.value(), 1064);
  EXPECT_FALSE(syntax.message().empty());
  std::error_code missing = query("SELECT * FROM nowhere", {}, {Column::integer}, {});
  EXPECT_EQ(missing.value(), 1146);
  // One marker without a value, and below two result columns with one type given: both mismatches
  // must be reported as errors instead of being read past the end.
  std::error_code params = query("SELECT ?", {}, {Column::integer}, {});
  EXPECT_TRUE(params);
  std::error_code columns = query("SELECT 1, 2", {}, {Column::integer}, {});
  EXPECT_TRUE(columns);
  EXPECT_FALSE(query("SELECT 1", {}, {Column::integer}, {}));
  // Server-side refusals leave the pooled connection in use.
  EXPECT_EQ(connection_id(), before);
}

TEST_F(Pool, LostConnectionIsRetriedOnAFreshOne) {
  db_->open_pool(1);
  const int64_t first = connection_id();
  // The kill comes from outside, so the pool still takes the connection for a good one when it
  // hands it out next.
  ASSERT_EQ(db_->admin().exec("KILL " + std::to_string(first)), "");
  // The helper expects its query to succeed, so the retry has to happen inside query, unseen by
  // the caller.
  int64_t second = connection_id();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  // The server closing an idle connection by its own timeout.
  ASSERT_FALSE(exec("SET SESSION wait_timeout = 1"));
  // 2500 ms is well past the one-second timeout set for this session, so the server has closed the
  // connection by the time it is used again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int64_t third = connection_id();
  EXPECT_GT(third, 0);
  EXPECT_NE(third, second);
}

TEST_F(Pool, OpenLimitMakesCallersWait) {
  // An open limit below the idle limit lowers the idle limit too.
  db_->open_pool(/*max_idle=*/5, /*max_open=*/2);
  std::atomic<int> failures{0};
  std::atomic<bool> running{true};
  // A plain int is enough: the watcher thread alone writes it, and it is read after the join.
  int most = 0;
  std::thread watcher([&] {
    while (running) {
      // Samples every 5 ms, while a sleep holds its connection for 200 ms, so a third open
      // connection would be seen many times.
      most = std::max<int>(most, static_cast<int>(pool_stats().open));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&] {
      if (query("SELECT SLEEP(0.2)", {}, {Column::integer}, {})) ++failures;
    });
  }
  for (auto& t : callers) t.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The watcher is stopped after the last caller has finished, so it covers the whole run; without
  // this flag the join would never return.
  running = false;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, 2);
  // Six sleeps two at a time take three rounds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(550));
  // Both connections stay idle, so the lowered idle limit is 2. The server's own count confirms
  // the figures of the pool.
  EXPECT_EQ(pool_stats().open, 2);
  EXPECT_EQ(pool_stats().idle, 2);
  EXPECT_EQ(server_connections(), 2);
}

TEST_F(Pool, IdleLimitClosesTheSurplus) {
  struct Case {
    int64_t max_idle;
    int64_t kept;
  };
  // With a limit of 1 one connection is kept and the surplus closed; 0 keeps none, and a negative
  // limit counts as 0.
  for (Case c : {Case{1, 1}, Case{0, 0}, Case{-3, 0}}) {
    SCOPED_TRACE(c.max_idle);
    db_->open_pool(c.max_idle, 0);
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back(
          [] { EXPECT_FALSE(query("SELECT SLEEP(0.1)", {}, {Column::integer}, {})); });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(pool_stats().idle, c.kept);
    EXPECT_EQ(pool_stats().open, c.kept);
    // The server notices closed connections a moment later.
    int seen = -1;
    for (int i = 0; i < 100 && seen != c.kept; ++i) {
      seen = server_connections();
      if (seen != c.kept) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(seen, c.kept);
  }
}

// A list of addresses: the first that answers is used, a plain server (no
// Galera status) counts as ready, and when none answers each is named.
TEST_F(Pool, NodeListUsesTheFirstThatAnswers) {
  const std::string closed = "127.0.0.1:" + std::to_string(testing::unused_port());
  const std::string live = "127.0.0.1:" + std::to_string(testing::stack().mysql_port);
  PoolSettings s = db_->settings();
  s.connect_timeout = std::chrono::seconds(1);
  // The space after the comma is allowed; the list further down has none.
  s.host_port = closed + ", " + live;
  std::string detail;
  ASSERT_FALSE(open_pool(s, &detail)) << detail;
  EXPECT_EQ(pool_stats().node, live);
  int64_t port = 0;
  ASSERT_FALSE(query("SELECT @@port", {}, {Column::integer},
                     [&](const Row& row) { port = row.integer(0); }));
  // Asks the server for its port, so the proof does not rest on the pool's own statement about the
  // node.
  EXPECT_EQ(port, testing::stack().mysql_port);

  const std::string closed_too = "127.0.0.1:" + std::to_string(testing::unused_port());
  s.host_port = closed + "," + closed_too;
  // The pool's error is one code for the whole list; the detail names the nodes in list order,
  // joined by "; ". The node shown is then the first of the list.
  const std::error_code down = open_pool(s, &detail);
  EXPECT_EQ(down, DbConnectionErrc::connect_failed);
  EXPECT_NE(detail.find(closed + ": "), std::string::npos) << detail;
  EXPECT_NE(detail.find("; " + closed_too + ": "), std::string::npos) << detail;
  EXPECT_EQ(pool_stats().node, closed);

  // The list is checked as a whole before it is used: the first address would answer, yet the
  // second one without a port makes the call fail.
  s.host_port = live + ",db2";
  EXPECT_EQ(open_pool(s, &detail), DbConnectionErrc::bad_address);
  EXPECT_EQ(detail, "address `db2` has no port");
}

// A MariaDB server of the test's own on a fixed port, so that it can be
// restarted under a live pool.
class PrivateMariaDb {
 public:
  // A constructor cannot return a failure, so it stops at the first step that goes wrong and
  // leaves installed_ false. A test must ask ready() before it uses the server.
  PrivateMariaDb() : port_(testing::unused_port()) {
    char dir[] = "/tmp/velmora-mariadb-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    // MariaDB refuses to run as root unless it is told so by name, which matters in containers.
    const std::string root_user = ::getuid() == 0 ? " --user=root" : "";
    const std::string install = "mariadb-install-db --no-defaults --datadir=" + dir_ + "/data" +
                                root_user +
                                " --auth-root-authentication-method=socket --skip-test-db"
                                " >" +
                                dir_ + "/install.log 2>&1";
    if (std::system(install.c_str()) != 0) return;
    if (!start()) return;
    installed_ = client(
        "CREATE USER 'pool'@'127.0.0.1' IDENTIFIED BY 'pw'; GRANT ALL ON *.* TO "
        "'pool'@'127.0.0.1'; CREATE DATABASE d;");
  }
  ~PrivateMariaDb() {
    // The server is ended before its directory is removed, as it still writes there. The directory
    // name is empty when mkdtemp failed, and then nothing is deleted.
    process_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool ready() const { return installed_; }

  /// Starts the server on the data it already has; true once it answers.
  bool start() {
    std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + dir_ + "/data",
                                     "--socket=" + dir_ + "/sock",
                                     "--pid-file=" + dir_ + "/pid",
                                     "--bind-address=127.0.0.1",
                                     "--port=" + std::to_string(port_),
                                     "--skip-name-resolve",
                                     "--skip-log-bin",
                                     "--innodb-buffer-pool-size=32M"};
    if (::getuid() == 0) argv.push_back("--user=root");
    process_ = std::make_unique<testing::ChildProcess>(argv, dir_);
    // Up to 600 tries with 50 ms between them, so about 30 seconds or somewhat more with the time
    // of the client calls.
    for (int i = 0; i < 600; ++i) {
      if (client("SELECT 1")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Needs a process from start(), so it must not be called when the constructor gave up before
  // that.
  void stop() { process_->stop(std::chrono::seconds(30)); }

  PoolSettings settings(int64_t max_idle) const {
    PoolSettings s;
    s.host_port = "127.0.0.1:" + std::to_string(port_);
    s.database = "d";
    s.user = "pool";
    s.password = "pw";
    s.max_idle = max_idle;
    return s;
  }

 private:
  // The statement is put between double quotes in a shell command, so it must not contain double
  // quotes, dollar signs or backticks. The output is dropped; the exit status is the answer.
  bool client(const std::string& sql) const {
    const std::string cmd = "mariadb --no-defaults --protocol=socket --socket=" + dir_ +
                            "/sock -uroot -e \"" + sql + "\" >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  int port_;
  std::string dir_;
  bool installed_ = false;
  std::unique_ptr<testing::ChildProcess> process_;
};

TEST(PoolRestart, RequestsAfterTheServerIsBackSucceed) {
  VELMORA_REQUIRE_STACK();
  PrivateMariaDb server;
  ASSERT_TRUE(server.ready());
  ASSERT_FALSE(open_pool(server.settings(4)));
  // Runs n statements at once. Each holds its connection for 200 ms, so they overlap and need n
  // connections, not one used n times.
  auto concurrent_sleeps = [](int n) {
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < n; ++i) {
      callers.emplace_back([&] {
        std::error_code error = query("SELECT SLEEP(0.2)", {}, {Column::integer}, {});
        if (error) {
          ++failures;
          ADD_FAILURE() << error.value() << " " << error.message();
        }
      });
    }
    for (auto& t : callers) t.join();
    return failures.load();
  };
  ASSERT_EQ(concurrent_sleeps(4), 0);
  // All four connections must be idle in the pool before the restart; otherwise some later callers
  // would open new ones and never meet a dropped connection.
  ASSERT_EQ(pool_stats().idle, 4);

  server.stop();
  ASSERT_TRUE(server.start());
  // Each caller draws one of the four connections the old server dropped.
  EXPECT_EQ(concurrent_sleeps(4), 0);
  // The second round runs on the connections that replaced the dropped ones and shows that they
  // went back to the pool in working order.
  EXPECT_EQ(concurrent_sleeps(4), 0);
}

}  // namespace
}  // namespace velmora::store
