// The audit chain on the real database: appends, the unique sequence per
// company, and tampering found at the row it touched.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "models/Audit/audit.hpp"
#include "models/schema.hpp"
#include "models/zone.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"
#include "support/stack.hpp"

namespace {

namespace audit = velmora::models::Audit;
namespace vt = velmora::testing;

// Writes audit rows through the model, reads them back and checks that verification names the
// first row whose hash no longer fits. Every test gets a database of its own with an empty trail,
// so sequences start at 1 and the same company numbers can serve in each test. append() and
// verify() go through the audit model, while admin() runs plain SQL on the same database, to read
// what was stored or to change rows without the model knowing. The tamper cases join the three:
// build a chain, alter it by SQL, verify.
class AuditChain : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_REQUIRE_STACK();
    database_ = std::make_unique<vt::TestDatabase>();
    // As many connections as ConcurrentWritersKeepOneChain has writer threads.
    database_->open_pool(4);
    ASSERT_TRUE(velmora::store::sync_schema({&velmora::models::schema::Audit()}, "InnoDB",
                                            [](std::string_view) {}));
  }

  // Returns the row as Add_Audit_Event filled it in, with its sequence and hash. Static, so the
  // writer threads can call it from a lambda that captures nothing. It returns a value, which
  // rules out ASSERT_ macros here; a failed append is reported and the test goes on.
  static audit::AuditRow append(int64_t company, std::string event, std::string detail = {}) {
    audit::AuditEvent e;
    e.T_pid = company;
    e.T_uuid = "9f0c2d4e-6a1b-4c3d-8e5f-a1b2c3d4e5f6";
    e.T_name = "Alice";
    e.T_addr = "127.0.0.1";
    e.T_event = std::move(event);
    e.T_detail = std::move(detail);
    audit::AuditRow r;
    const std::error_code err = audit::Add_Audit_Event(e, &r);
    EXPECT_FALSE(err) << err.message();
    return r;
  }

  // A failed read and a broken chain are different results: the first shows as an error here, the
  // second only in the returned check.
  static audit::ChainCheck verify(int64_t company) {
    audit::ChainCheck c;
    const std::error_code err = audit::Read_Audit_Verify(company, c);
    EXPECT_FALSE(err) << err.message();
    return c;
  }

  vt::AdminConnection& admin() { return database_->admin(); }

 private:
  std::unique_ptr<vt::TestDatabase> database_;
};

TEST_F(AuditChain, AppendsNumberEachCompanyAndChainFromTheRowBefore) {
  // Company 4 appends between the two rows of company 3, so a2 getting number 2 and chaining from
  // a1 shows that neither the count nor the hash crosses companies.
  const audit::AuditRow a1 = append(3, "sign_in");
  const audit::AuditRow b1 = append(4, "sign_in");
  const audit::AuditRow a2 = append(3, "review", R"({"Reason":"door_open"})");
  EXPECT_EQ(a1.T_seq, 1);
  EXPECT_EQ(b1.T_seq, 1);
  EXPECT_EQ(a2.T_seq, 2);
  EXPECT_EQ(a1.T_hash, audit::chain_hash(audit::kChainStart, a1));
  EXPECT_EQ(a2.T_hash, audit::chain_hash(a1.T_hash, a2));
  // No detail was passed for a1; the stored text is an empty JSON object, not an empty string.
  EXPECT_EQ(a1.T_detail, "{}");
  EXPECT_EQ(admin().value("SELECT t_hash FROM velmora_audit WHERE t_pid = 3 AND t_seq = 2"),
            a2.T_hash);
  const audit::ChainCheck c = verify(3);
  EXPECT_EQ(c.Rows, 2);
  EXPECT_TRUE(c.intact());
  // A company without rows has an intact chain of length 0, not an error.
  EXPECT_EQ(verify(5).Rows, 0);
  EXPECT_TRUE(verify(5).intact());
  // The chain's uniqueness is the server's: a second row 2 of company 3 is refused.
  EXPECT_NE(admin().exec("INSERT INTO velmora_audit (t_pid, t_seq) VALUES (3, 2)"), "");
}

TEST_F(AuditChain, CanonicalTextNamesEveryColumnButTheHash) {
  audit::AuditRow r;
  r.T_pid = 3;
  r.T_seq = 7;
  r.T_at = 1799014405123;  // 2027-01-03T22:13:25.123Z
  r.T_zone = "Asia/Shanghai";
  r.T_uuid = "u";
  r.T_name = "A \"B\"";
  r.T_addr = "::1";
  r.T_event = "sign_in_failed";
  // The detail enters the canonical text as a JSON string with its quotes escaped, not as a nested
  // object, so its exact bytes are what gets hashed.
  r.T_detail = R"({"User":"x"})";
  r.T_hash = "ignored";
  EXPECT_EQ(audit::canonical_text(r),
            R"([3,7,"2027-01-03T22:13:25.123Z","Asia/Shanghai","u","A \"B\"","::1",)"
            R"("sign_in_failed","{\"User\":\"x\"}"])");
  // Times before 1970 must round down: -1 ms is second -1 plus 999 ms. Division that truncates
  // toward zero would give second 0 and -1 ms.
  EXPECT_EQ(velmora::models::utc_ms_text(-1), "1969-12-31T23:59:59.999Z");
}

struct Tamper {
  const char* name;
  const char* sql;  // statements separated by "; ", on company 3's chain of rows 1..5
  // What verify(3) must report after the statements ran: the rows left, and the t_seq of the first
  // one that fails.
  int64_t rows;
  int64_t first_broken;
  friend void PrintTo(const Tamper& t, std::ostream* os) { *os << t.name; }
};

class AuditTamper : public AuditChain, public ::testing::WithParamInterface<Tamper> {};

TEST_P(AuditTamper, IsFoundAtTheRowItTouched) {
  // Row n holds {"N":n-1}, so edited_detail turns row 3 from 2 into 9.
  for (int i = 0; i < 5; ++i) append(3, "sign_in", "{\"N\":" + std::to_string(i) + "}");
  // An untouched chain as the control: the last check expects it to stay intact.
  append(4, "sign_in");
  const std::string all = GetParam().sql;
  // Sends the statements one by one. For the last one `end` is the text's size, so `pos` lands
  // past it and the loop ends. No SQL literal in a case may contain "; ".
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find("; ", pos);
    if (end == std::string::npos) end = all.size();
    ASSERT_EQ(admin().exec(all.substr(pos, end - pos)), "");
    pos = end + 2;
  }
  const audit::ChainCheck c = verify(3);
  EXPECT_EQ(c.Rows, GetParam().rows);
  // Asserted because the next line dereferences First_broken.
  ASSERT_FALSE(c.intact());
  EXPECT_EQ(*c.First_broken, GetParam().first_broken);
  EXPECT_TRUE(verify(4).intact());
}

// The renumbering runs in ascending order so that each number is free before it is taken (3 to 2,
// then 4 to 3, then 5 to 4); the swap parks row 4 at -4 for the same unique key. Afterwards the
// first misplaced row sits at 2 and at 4. The rehashed case takes the last row, where no later row
// could give the change away.
INSTANTIATE_TEST_SUITE_P(
    Rows, AuditTamper,
    ::testing::Values(
        Tamper{"edited_detail",
               "UPDATE velmora_audit SET t_detail = '{\"N\":9}' WHERE t_pid = 3 AND t_seq = 3", 5,
               3},
        Tamper{"edited_name",
               "UPDATE velmora_audit SET t_name = 'Mallory' WHERE t_pid = 3 AND t_seq = 1", 5, 1},
        // The row after the gap chains from a hash no row before it has.
        Tamper{"deleted", "DELETE FROM velmora_audit WHERE t_pid = 3 AND t_seq = 2", 4, 3},
        Tamper{"deleted_and_renumbered",
               "DELETE FROM velmora_audit WHERE t_pid = 3 AND t_seq = 2; "
               "UPDATE velmora_audit SET t_seq = t_seq - 1 WHERE t_pid = 3 AND t_seq > 2 "
               "ORDER BY t_seq",
               4, 2},
        Tamper{"swapped",
               "UPDATE velmora_audit SET t_seq = -4 WHERE t_pid = 3 AND t_seq = 4; "
               "UPDATE velmora_audit SET t_seq = 4 WHERE t_pid = 3 AND t_seq = 5; "
               "UPDATE velmora_audit SET t_seq = 5 WHERE t_pid = 3 AND t_seq = -4",
               5, 4},
        Tamper{"rehashed_without_the_chain",
               "UPDATE velmora_audit SET t_hash = SHA2('x', 256) WHERE t_pid = 3 AND t_seq = 5", 5,
               5}),
    [](const auto& info) { return std::string(info.param.name); });

// With 200 rows and a highest sequence of 200, the unique sequence leaves no room for gaps. A
// writer that lost a race and got an error would already fail inside append().
TEST_F(AuditChain, ConcurrentWritersKeepOneChain) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < kEach; ++i) append(3, "sign_in");
    });
  }
  for (std::thread& w : writers) w.join();
  const audit::ChainCheck c = verify(3);
  EXPECT_EQ(c.Rows, kThreads * kEach);
  EXPECT_TRUE(c.intact());
  EXPECT_EQ(admin().value("SELECT MAX(t_seq) FROM velmora_audit WHERE t_pid = 3"),
            std::to_string(kThreads * kEach));
}

TEST_F(AuditChain, ListsNewestFirstWithFilters) {
  append(3, "sign_in");
  append(3, "sign_in_failed", R"({"User":"mallory"})");
  append(3, "sign_out");
  append(4, "sign_in");
  struct Case {
    std::string event, user;
    std::optional<int64_t> from, to;
    std::vector<int64_t> seqs;
  };
  // "sign_in" must not match "sign_in_failed". The user filter finds a name in the detail
  // ("mallory") as well as the account's own name ("Alice"). The range 0 to 1 ms lies in 1970 and
  // so leaves nothing.
  const Case cases[] = {
      {"", "", {}, {}, {3, 2, 1}},      {"sign_in", "", {}, {}, {1}}, {"", "mallory", {}, {}, {2}},
      {"", "Alice", {}, {}, {3, 2, 1}}, {"", "", 0, 1, {}},
  };
  for (const Case& c : cases) {
    audit::AuditFilter filter;
    filter.Event = c.event;
    filter.User = c.user;
    filter.From_ms = c.from;
    filter.To_ms = c.to;
    audit::AuditPage page;
    ASSERT_FALSE(audit::Read_Audit_List(3, filter, 1, 10, page));
    std::vector<int64_t> seqs;
    for (const audit::AuditRow& r : page.list) seqs.push_back(r.T_seq);
    EXPECT_EQ(seqs, c.seqs) << c.event << "/" << c.user;
    EXPECT_EQ(page.cnt, static_cast<int64_t>(c.seqs.size()));
  }
  audit::AuditPage second;
  // Page 2 of size 2 over sequences 3, 2, 1 holds only 1, while cnt still counts all three
  // matches.
  ASSERT_FALSE(audit::Read_Audit_List(3, {}, 2, 2, second));
  ASSERT_EQ(second.list.size(), 1u);
  EXPECT_EQ(second.list[0].T_seq, 1);
  EXPECT_EQ(second.cnt, 3);
}

}  // namespace
