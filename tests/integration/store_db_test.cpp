#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/db.hpp"
#include "support/stack.hpp"

namespace velmora::store {
namespace {

using testing::TestDatabase;

// Must run before any test opens the pool.
TEST(PoolBeforeRegistration, QueryAnswersNotRegistered) {
  bool called = false;
  Error error = query("SELECT 1", {}, {Column::integer}, [&](const Row&) { called = true; });
  EXPECT_EQ(error.message, "database not registered");
  EXPECT_FALSE(called);
  EXPECT_EQ(exec("SELECT 1").message, "database not registered");
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    db_.emplace();
  }

  // Connections of this test's database as the server counts them.
  int server_connections() {
    testing::AdminConnection admin;
    return std::stoi(admin.value(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + db_->name() + "'"));
  }

  int64_t connection_id() {
    int64_t id = -1;
    Error error = query("SELECT CONNECTION_ID()", {}, {Column::integer},
                        [&](const Row& row) { id = row.integer(0); });
    EXPECT_FALSE(error) << error.message;
    return id;
  }

  std::optional<TestDatabase> db_;
};

TEST_F(Pool, ParametersAndColumnsRoundTrip) {
  db_->open_pool();
  ASSERT_FALSE(exec("CREATE TABLE v (i bigint, d double, s varchar(64), t datetime, l longtext)"));
  const std::string long_text(100000, 'x');
  const std::string medium_text(3000, 'm');
  struct Insert {
    Param i, d, s, t, l;
  };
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
    Error error =
        query("INSERT INTO v VALUES (?, ?, ?, ?, ?)", {in.i, in.d, in.s, in.t, in.l}, {}, {});
    ASSERT_FALSE(error) << error.message;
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
  Error error = query("SELECT i, d, s, t, l FROM v ORDER BY i IS NULL, i", {},
                      {Column::integer, Column::real, Column::text, Column::datetime, Column::text},
                      [&](const Row& r) {
                        rows.push_back({r.is_null(0), r.integer(0), r.real(1),
                                        std::string(r.text(2)), r.datetime(3), r.text(4).size()});
                      });
  ASSERT_FALSE(error) << error.message;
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
  ASSERT_FALSE(query("SELECT s FROM v WHERE i = ?", {int64_t{7}}, {Column::text},
                     [&](const Row& r) { text_after_long = r.text(0); }));
  EXPECT_EQ(text_after_long, std::string("a\0b", 3));
}

TEST_F(Pool, DatetimeWrittenByTheServerReadsAsItsText) {
  db_->open_pool();
  ASSERT_FALSE(exec("CREATE TABLE d (t datetime)"));
  ASSERT_EQ(db_->admin().exec("INSERT INTO d VALUES ('2023-07-01 00:15:00')"), "");
  std::string text;
  DateTime t;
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
}

TEST_F(Pool, StatementErrorsAreReturnedAndKeepTheConnection) {
  db_->open_pool(1);
  const int64_t before = connection_id();
  Error syntax = exec("SELEC 1");
  EXPECT_EQ(syntax.code, 1064);
  EXPECT_FALSE(syntax.message.empty());
  Error missing = query("SELECT * FROM nowhere", {}, {Column::integer}, {});
  EXPECT_EQ(missing.code, 1146);
  Error params = query("SELECT ?", {}, {Column::integer}, {});
  EXPECT_TRUE(params);
  Error columns = query("SELECT 1, 2", {}, {Column::integer}, {});
  EXPECT_TRUE(columns);
  EXPECT_FALSE(query("SELECT 1", {}, {Column::integer}, {}));
  // Server-side refusals leave the pooled connection in use.
  EXPECT_EQ(connection_id(), before);
}

TEST_F(Pool, LostConnectionIsRetriedOnAFreshOne) {
  db_->open_pool(1);
  const int64_t first = connection_id();
  ASSERT_EQ(db_->admin().exec("KILL " + std::to_string(first)), "");
  int64_t second = connection_id();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  // The server closing an idle connection by its own timeout.
  ASSERT_FALSE(exec("SET SESSION wait_timeout = 1"));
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
  int most = 0;
  std::thread watcher([&] {
    while (running) {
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
  running = false;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, 2);
  // Six sleeps two at a time take three rounds.
  EXPECT_GE(elapsed, std::chrono::milliseconds(550));
  EXPECT_EQ(pool_stats().open, 2);
  EXPECT_EQ(pool_stats().idle, 2);
  EXPECT_EQ(server_connections(), 2);
}

TEST_F(Pool, IdleLimitClosesTheSurplus) {
  struct Case {
    int64_t max_idle;
    int64_t kept;
  };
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

}  // namespace
}  // namespace velmora::store
