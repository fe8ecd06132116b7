// The audit trail and excursion reviews through the web layer: the row each
// event writes, a sign-in the trail cannot hold, reviews under signature and
// the two trail endpoints.
#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "console_fixture.hpp"
#include "controllers/AdminController.hpp"
#include "controllers/AuditController.hpp"
#include "controllers/DataController.hpp"
#include "controllers/ReviewController.hpp"
#include "models/Account/sign_in_throttle.hpp"
#include "models/schema.hpp"
#include "store/schema.hpp"

namespace device_test {
namespace {

namespace json = boost::json;
namespace account = velmora::models::Account;
using velmora::controllers::AdminController;
using velmora::controllers::AuditController;
using velmora::controllers::DataController;
using velmora::controllers::ReviewController;

// One excursion above 8 °C at 10:01 on SUM01,1 (company 7).
constexpr const char* kStartWall = "2024-05-01+10:01:00";
// The same moment with its offset. The plus sign is sent as %2B, since a bare + in a form body
// decodes to a space.
constexpr const char* kStartIso = "2024-05-01T10:01:00%2B08:00";
// Begins with & because it is appended to other fields. The five minutes cover all four samples of
// the fixture.
constexpr const char* kPeriod = "&Time_start=2024-05-01+10:00:00&Time_end=2024-05-01+10:05:00";

// Runs the controllers behind a live server and checks each answer against what the tables and
// Redis then hold. Company 7 owns the sensor and the account "op"; "other" of company 99 is there
// to show that trails stay apart. Requests go through post(), while db_->admin() reads rows
// directly or breaks them on purpose.
class AuditHttp : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function, so it has
    // to be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(velmora::store::sync_schema({&velmora::models::schema::Admin()}, "InnoDB",
                                            [](std::string_view) {}));
    sql("INSERT INTO admin (t_uuid, t_pid, t_user, t_pass, t_name, t__state) VALUES "
        "('uuid-op', 7, 'op', 'pw', 'Operator', 1), ('uuid-other', 99, 'other', 'pw2', 'Other', "
        "1)");
    add(Sensor{.sn = "SUM01", .id = 1, .pid = 7});
    // Temperature may run from 2 to 8. The humidity limits are both 0, and the samples' 50 still
    // yields no RH excursion, which the other_quantity case relies on.
    const int64_t on = add(LimitSet{.sn = "SUM01", .id = 1, .tl = 2, .tu = 8, .rhl = 0, .rhu = 0});
    data_table("SUM01");
    // Only 9.5 and 10 lie above 8. The excursion starts at 10:01, peaks at 10 and ends with the
    // sample at 10:03, which makes the 120 seconds, peak 10 and limit 8 that a stored review must
    // show.
    for (const auto& [t, hm] : std::vector<std::pair<double, const char*>>{
             {5, "10:00:00"}, {9.5, "10:01:00"}, {10, "10:02:00"}, {5, "10:03:00"}}) {
      add("SUM01", {1, on, t, 50, "", std::string("2024-05-01 ") + hm});
    }
    // A prefix of its own keeps failure counts left by other tests out of failures_counted() and
    // out of the throttle.
    fail_prefix_ = vt::unique_name("audf");
    {
      Capture quiet(1);
      account::redisCache_SignInFail =
          velmora::store::Cache::open({fail_prefix_, redis_address(), "0", ""});
    }
    // The Data/ routes are registered without a leading slash, yet the tests request them with
    // one.
    router_.add("/Login_verification", "post", &AdminController::Login_verification);
    router_.add("/Logout", "post", &AdminController::Logout);
    router_.add("Data/Device_Sensor_Summary", "post", &DataController::Device_Sensor_Summary);
    router_.add("Data/Audit_List", "post", &AuditController::Audit_List);
    router_.add("Data/Audit_Verify", "post", &AuditController::Audit_Verify);
    router_.add("Data/Excursion_Review", "post", &ReviewController::Excursion_Review);
    start_server();
  }

  void TearDown() override {
    // The cache pointer is global and would outlive the test, so it is dropped before the base
    // fixture is taken down.
    account::redisCache_SignInFail.reset();
    ConsoleTest::TearDown();
  }

  // A body that is not JSON is reported with its text and comes back as a null value, on which a
  // later at() throws.
  static json::value parsed(const vt::Response& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }

  /// Signs in and returns the token; empty when refused.
  std::string sign_in_as(const std::string& user, const std::string& pass) {
    // Name and password go into the form body as they are, so they must need no percent-encoding.
    const json::value v =
        parsed(post("/Login_verification", "vorn_username=" + user + "&vorn_password=" + pass));
    // Tested for an object first, since at() throws on any other kind of value.
    if (!v.is_object() || v.at("Code").as_int64() != 200) return {};
    return std::string(v.at("Data").as_string());
  }

  // `fields` has to supply Start, as the defaults hold none. Sending "Start=...&Quantity=RH" puts
  // RH ahead of the default T, so RH is what the controller reads. The password has its own
  // parameter because most callers need the right one.
  vt::Response review(const std::string& token, const std::string& fields,
                      const std::string& password = "pw") {
    return post("/Data/Excursion_Review",
                // The first value of a name counts: `fields` override the rest.
                fields +
                    "&T_sn=SUM01&T_id=1&Quantity=T&Reason=door_open&Impact=none&Comment=closed" +
                    "&Password=" + password + kPeriod,
                token);
  }

  /// The newest audit row of `company`: event, account, detail.
  std::vector<std::string> last_row(int company) {
    // Ordered by sequence, not by time, so that rows written within the same millisecond keep
    // their order. Company 0 can be asked for too: failed sign-ins under unknown names are kept
    // there.
    auto rows =
        db_->admin().rows("SELECT t_event, t_uuid, t_detail FROM velmora_audit WHERE t_pid = " +
                          std::to_string(company) + " ORDER BY t_seq DESC LIMIT 1");
    return rows.empty() ? std::vector<std::string>{} : rows.front();
  }

  /// The first excursion of SUM01,1 as the summary shows it, and the sensor's Unreviewed
  /// (the list padded to the 10 bytes that name a sensor).
  std::pair<json::value, int64_t> excursion(const std::string& token) {
    const vt::Response r = post("/Data/Device_Sensor_Summary",
                                std::string("T_snid=SUM01,1%7C%7C%7C") + kPeriod, token);
    const json::value v = parsed(r);
    // Does not stop the test; it puts the answer's text in the log before the next at() throws.
    if (!v.at("Data").is_object()) ADD_FAILURE() << r.body;
    const json::value& sensor = v.at("Data").at("Sensors").at(0);
    return {sensor.at("Excursions").at(0), sensor.at("Unreviewed").as_int64()};
  }

  // Reads the throttle's counter straight from Redis, under the prefix chosen in SetUp. An absent
  // key means that no failure was counted.
  int64_t failures_counted(const std::string& uuid) {
    const vt::RespValue r = vt::redis_command({"GET", fail_prefix_ + ":user:" + uuid});
    return r.nil || r.text.empty() ? 0 : std::stoll(r.text);
  }

  std::string fail_prefix_;
};

TEST_F(AuditHttp, EachEventWritesItsRow) {
  std::string token;
  const std::string at = std::string("Start=") + kStartWall;
  // The steps run in the order listed and share `token`: the sign_in step fills it, and the
  // reviews and the sign-out after it depend on that.
  struct Step {
    const char* name;
    std::function<void()> act;
    int company;
    const char* event;
    bool account;
    const char* detail;  // a part of the row's detail
  };
  // A wrong password for a known name goes to that account's company, an unknown name to company
  // 0. Neither row carries an account id; the name that was typed stands in the detail. 10:02 lies
  // inside the excursion but is not its start, so that review is refused.
  const Step steps[] = {
      {"wrong_password", [&] { EXPECT_TRUE(sign_in_as("op", "nope").empty()); }, 7,
       "sign_in_failed", false, R"({"User":"op"})"},
      {"unknown_name", [&] { EXPECT_TRUE(sign_in_as("nobody", "pw").empty()); }, 0,
       "sign_in_failed", false, R"({"User":"nobody"})"},
      {"sign_in", [&] { token = sign_in_as("op", "pw"); }, 7, "sign_in", true, "{}"},
      {"review_wrong_password",
       [&] { EXPECT_EQ(parsed(review(token, at, "bad")).at("Code"), 202); }, 7, "review_refused",
       true, R"("Why":"password")"},
      {"review_no_excursion",
       [&] { EXPECT_EQ(parsed(review(token, "Start=2024-05-01+10:02:00")).at("Code"), 202); }, 7,
       "review_refused", true, R"("Why":"no_excursion")"},
      {"review", [&] { EXPECT_EQ(parsed(review(token, at)).at("Code"), 200); }, 7, "review", true,
       R"("Start":"2024-05-01T10:01:00+08:00")"},
      {"sign_out", [&] { EXPECT_EQ(post("/Logout", "", token).status, 200); }, 7, "sign_out", true,
       "{}"},
  };
  for (const Step& s : steps) {
    s.act();
    const std::vector<std::string> row = last_row(s.company);
    ASSERT_EQ(row.size(), 3u) << s.name;
    EXPECT_EQ(row[0], s.event) << s.name;
    // The operator's id is expected only on rows written for a signed-in account.
    EXPECT_EQ(row[1], s.account ? "uuid-op" : "") << s.name;
    EXPECT_NE(row[2].find(s.detail), std::string::npos) << s.name << ": " << row[2];
  }
  const json::value check = parsed(post("/Data/Audit_Verify", "", sign_in_as("op", "pw")));
  // Six of the seven steps wrote to company 7 (unknown_name went to company 0), and the sign-in
  // that fetches the token for this request adds the seventh.
  EXPECT_EQ(check.at("Data"), json::parse(R"({"Rows":7,"Intact":true,"First_broken":null})"));
}

struct AuditFault {
  const char* name;
  const char* sql;  // makes the trail refuse rows
  friend void PrintTo(const AuditFault& f, std::ostream* os) { *os << f.name; }
};

// Each fault starts from a fresh fixture and is applied after the server is up, so only the
// requests that follow meet it.
class AuditRefusesRows : public AuditHttp, public ::testing::WithParamInterface<AuditFault> {};

// The credentials are right, so the trail alone stands in the way. No token may then exist
// anywhere: not in a cookie and not in the cache.
TEST_P(AuditRefusesRows, SignInAnswers503WithoutAToken) {
  // The token cache's keys before and after (a recycled process id may have
  // left some under the fixture's prefix).
  const auto tokens = [&] {
    std::vector<std::string> names;
    for (const vt::RespValue& k : vt::redis_command({"KEYS", tokey_prefix_ + "*"}).elements) {
      names.push_back(k.text);
    }
    // KEYS returns names in no fixed order; sorting makes the two lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = tokens();
  ASSERT_EQ(db_->admin().exec(GetParam().sql), "");
  const vt::Response r = post("/Login_verification", "vorn_username=op&vorn_password=pw");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("Retry-After"), "1");
  EXPECT_FALSE(r.has("Set-Cookie"));
  EXPECT_EQ(tokens(), before);
  // A refused sign-in is refused still.
  EXPECT_EQ(parsed(post("/Login_verification", "vorn_username=op&vorn_password=x")).at("Code"),
            202);
}

// The trigger fails every insert but leaves the table readable; the rename takes the table away
// altogether. The answer must be 503 in both cases.
INSTANTIATE_TEST_SUITE_P(
    Faults, AuditRefusesRows,
    ::testing::Values(AuditFault{"read_only",
                                 "CREATE TRIGGER audit_read_only BEFORE INSERT ON velmora_audit "
                                 "FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'read "
                                 "only'"},
                      AuditFault{"table_gone", "RENAME TABLE velmora_audit TO velmora_audit_away"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  const char* fields;
  const char* password;
  const char* msg;
  // Only a wrong password counts as a failure; a review refused for its contents leaves the
  // counter at 0.
  int64_t counted;  // failures the sign-in throttle holds afterwards
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class ReviewRefusals : public AuditHttp, public ::testing::WithParamInterface<Refusal> {};

// The account signs in properly first, so each refusal stems from the review itself. No review row
// may be stored, yet the refusal must appear as the newest row in the company's trail.
TEST_P(ReviewRefusals, AreRefusedAndNothingIsStored) {
  const std::string token = sign_in_as("op", "pw");
  ASSERT_FALSE(token.empty());
  const json::value v = parsed(review(token, GetParam().fields, GetParam().password));
  EXPECT_EQ(v.at("Code"), 202);
  EXPECT_EQ(v.at("Msg"), GetParam().msg);
  EXPECT_EQ(failures_counted("uuid-op"), GetParam().counted);
  EXPECT_EQ(db_->admin().value("SELECT COUNT(*) FROM velmora_excursion_review"), "0");
  EXPECT_EQ(last_row(7).at(0), "review_refused");
}

// Each case changes one thing in an otherwise acceptable review, by naming the field ahead of its
// default. RH is a valid quantity without an excursion and X is no quantity at all, hence their
// different messages.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReviewRefusals,
    ::testing::Values(Refusal{"wrong_password", "Start=2024-05-01+10:01:00", "bad",
                              "password wrong", 1},
                      Refusal{"no_such_start", "Start=2024-05-01+10:02:00", "pw",
                              "no such excursion in the sensor's summary", 0},
                      Refusal{"other_quantity", "Start=2024-05-01+10:01:00&Quantity=RH", "pw",
                              "no such excursion in the sensor's summary", 0},
                      Refusal{"not_a_quantity", "Start=2024-05-01+10:01:00&Quantity=X", "pw",
                              "Quantity is T or RH", 0},
                      Refusal{"not_a_reason", "Start=2024-05-01+10:01:00&Reason=bored", "pw",
                              "Reason is not one of the list", 0},
                      Refusal{"not_an_impact", "Start=2024-05-01+10:01:00&Impact=some", "pw",
                              "Impact is not one of the list", 0},
                      Refusal{"empty_comment", "Start=2024-05-01+10:01:00&Comment=", "pw",
                              "Comment is 1 to 2000 characters of text", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Reviews and sign-ins share one failure counter per account, so guessing a password through the
// review form is slowed as well.
TEST_F(AuditHttp, WrongReviewPasswordsAreDelayedAsSignInsAre) {
  // One failure is free, so the first bad review only raises the count to 1 and the second must
  // wait the 300 ms.
  account::sign_in_limits.user_free = 1;
  account::sign_in_limits.first_delay = std::chrono::milliseconds(300);
  const std::string token = sign_in_as("op", "pw");
  review(token, std::string("Start=") + kStartWall, "bad");
  // Started after the first bad review, so that only the second is timed.
  const auto started = std::chrono::steady_clock::now();
  const vt::Response r = review(token, std::string("Start=") + kStartWall, "bad");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(parsed(r).at("Code"), 202);
  EXPECT_EQ(failures_counted("uuid-op"), 2);
  // The limits are global to the process; default values are put back for the tests that follow.
  account::sign_in_limits = {};
}

TEST_F(AuditHttp, ALaterReviewSupersedesAndTheSummaryShowsIt) {
  const std::string token = sign_in_as("op", "pw");
  // The summary is read before any review: one excursion, unreviewed, with a null mark.
  auto [before, unreviewed_before] = excursion(token);
  EXPECT_TRUE(before.at("Review").is_null());
  EXPECT_EQ(unreviewed_before, 1);

  const json::value first = parsed(review(token, std::string("Start=") + kStartWall));
  ASSERT_EQ(first.at("Code"), 200) << first;
  // The answer says null where the t_supersedes column holds 0.
  EXPECT_TRUE(first.at("Data").at("Supersedes").is_null());
  const int64_t first_id = first.at("Data").at("Id").as_int64();
  // The second names the start as the summary's ISO twin does.
  const json::value second =
      parsed(post("/Data/Excursion_Review",
                  std::string("T_sn=SUM01&T_id=1&Quantity=T&Reason=defrost&Impact=product_assessed&"
                              "Comment=second+look&Password=pw&Start=") +
                      kStartIso + kPeriod,
                  token));
  ASSERT_EQ(second.at("Code"), 200) << second;
  // The ISO form and the wall-clock form must resolve to the same excursion, or this review would
  // stand alone instead of replacing the first.
  EXPECT_EQ(second.at("Data").at("Supersedes"), first_id);

  auto [after, unreviewed_after] = excursion(token);
  // Counts excursions, not reviews: two reviews of one excursion take the figure from 1 to 0.
  EXPECT_EQ(unreviewed_after, 0);
  const json::value& mark = after.at("Review");
  EXPECT_EQ(mark.at("Id"), second.at("Data").at("Id"));
  // The account's t_name, not the sign-in name "op".
  EXPECT_EQ(mark.at("By"), "Operator");
  EXPECT_EQ(mark.at("Reason"), "defrost");
  EXPECT_EQ(mark.at("Impact"), "product_assessed");
  EXPECT_EQ(mark.at("Comment"), "second look");
  EXPECT_EQ(mark.at("Supersedes"), first_id);
  // Both kept, with the figures as they were signed.
  EXPECT_EQ(
      db_->admin().rows("SELECT t_reason, t_supersedes, t_duration, t_peak, t_limit, "
                        "t_meaning, t_uuid, t_start_at FROM velmora_excursion_review "
                        "ORDER BY ID"),
      (std::vector<std::vector<std::string>>{
          {"door_open", "0", "120", "10", "8", "reviewed", "uuid-op", "2024-05-01T10:01:00+08:00"},
          {"defrost", std::to_string(first_id), "120", "10", "8", "reviewed", "uuid-op",
           "2024-05-01T10:01:00+08:00"}}));
}

// No request names a company; it follows from the token. Company 7 gets a sign_in as row 1 and a
// sign_in_failed as row 2, company 99 a single sign_in with a sequence of its own.
TEST_F(AuditHttp, TrailEndpointsShowTheAccountsCompanyOnly) {
  const std::string op = sign_in_as("op", "pw");
  const std::string other = sign_in_as("other", "pw2");
  // Returns no token; it is called for the failed row it leaves.
  sign_in_as("op", "wrong");
  const json::value mine = parsed(post("/Data/Audit_List", "page_z=10", op));
  const json::value& events = mine.at("Data").at("Events");
  ASSERT_EQ(events.as_array().size(), 2u) << mine;
  EXPECT_EQ(mine.at("Data").at("Num"), 2);
  EXPECT_EQ(events.at(0).at("Event"), "sign_in_failed");
  EXPECT_EQ(events.at(0).at("Seq"), 2);
  // The failure is filed under company 7 but tied to no account, since the password did not prove
  // who typed it.
  EXPECT_TRUE(events.at(0).at("Account").is_null());
  EXPECT_EQ(events.at(0).at("Detail"), json::parse(R"({"User":"op"})"));
  EXPECT_EQ(events.at(0).at("Address"), "127.0.0.1");
  EXPECT_EQ(events.at(0).at("Zone"), "Asia/Shanghai");
  EXPECT_EQ(events.at(1).at("Event"), "sign_in");
  EXPECT_EQ(events.at(1).at("Name"), "Operator");
  EXPECT_EQ(events.at(1).at("At").as_string().size(), 24u);  // 2027-01-03T22:13:25.123Z
  const json::value theirs = parsed(post("/Data/Audit_List", "Event=sign_in", other));
  EXPECT_EQ(theirs.at("Data").at("Num"), 1);
  EXPECT_EQ(theirs.at("Data").at("Events").at(0).at("Account"), "uuid-other");
  // An unreadable time is refused with 202 instead of being ignored; a request without a token
  // gets 201.
  EXPECT_EQ(parsed(post("/Data/Audit_List", "Time_start=soon", op)).at("Code"), 202);
  EXPECT_EQ(parsed(post("/Data/Audit_List", "", "")).at("Code"), 201);

  // Changes one hashed column of row 1 and leaves its hash alone, so verification must stop at 1.
  ASSERT_EQ(db_->admin().exec("UPDATE velmora_audit SET t_addr = '10.0.0.1' WHERE t_pid = 7 AND "
                              "t_seq = 1"),
            "");
  // Still two rows: reading the list did not write to the trail.
  EXPECT_EQ(parsed(post("/Data/Audit_Verify", "", op)).at("Data"),
            json::parse(R"({"Rows":2,"Intact":false,"First_broken":1})"));
  EXPECT_EQ(parsed(post("/Data/Audit_Verify", "", other)).at("Data"),
            json::parse(R"({"Rows":1,"Intact":true,"First_broken":null})"));
}

}  // namespace
}  // namespace device_test
