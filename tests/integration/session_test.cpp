#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "account_fixture.hpp"
#include "console_fixture.hpp"
#include "controllers/AdminController.hpp"
#include "controllers/DataController.hpp"
#include "models/Account/sign_in_throttle.hpp"
#include "web/context.hpp"

namespace {

namespace account = velmora::models::Account;
using account::SignInAttempt;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FailureDelay, DoublesFromOneSecondUpToThirtyAfterTheFreeFailures) {
  struct Case {
    int64_t failures;
    int64_t free;
    milliseconds delay;
  };
  for (const Case& c : std::vector<Case>{{0, 5, milliseconds{0}},
                                         {4, 5, milliseconds{0}},
                                         {5, 5, seconds{1}},
                                         {6, 5, seconds{2}},
                                         {7, 5, seconds{4}},
                                         {9, 5, seconds{16}},
                                         {10, 5, seconds{30}},
                                         {1'000'000, 5, seconds{30}},
                                         {19, 20, milliseconds{0}},
                                         {20, 20, seconds{1}},
                                         {21, 20, seconds{2}}}) {
    EXPECT_EQ(account::failure_delay(c.failures, c.free), c.delay)
        << c.failures << " failures, " << c.free << " free";
  }
}

TEST(UserCountKey, FollowsTheLookupsComparison) {
  EXPECT_EQ(account::user_count_key("alice"), "user:alice");
  EXPECT_EQ(account::user_count_key("Alice  "), "user:alice");
  EXPECT_EQ(account::user_count_key(std::string(300, 'a')), "user:" + std::string(256, 'a'));
}

// The counts on a Redis database of the test's own, the account lookup on a
// database of its own.
class Throttle : public account_test::AccountStack {
 protected:
  void SetUp() override {
    AccountStack::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    account_test::Capture quiet(STDOUT_FILENO);
    account::redisCache_SignInFail = open_cache(std::string(account::kSignInFailPrefix));
  }
  void TearDown() override {
    account::redisCache_SignInFail.reset();
    AccountStack::TearDown();
  }

  static void fail(const std::string& user, const std::string& address, int times) {
    for (int i = 0; i < times; ++i) SignInAttempt(user, address).failed();
  }

  // Drives the sign-in endpoint on a context of its own.
  std::pair<int64_t, milliseconds> sign_in(const std::string& user, const std::string& pass,
                                           const std::string& address = "10.0.0.1") {
    velmora::web::Context ctx;
    ctx.client_address = address;
    ctx.source_address = address;
    ctx.form = {{"vorn_username", user}, {"vorn_password", pass}};
    velmora::controllers::AdminController c;
    c.attach(ctx);
    {
      account_test::Capture quiet(STDERR_FILENO);
      c.Login_verification();
    }
    const boost::json::value v = boost::json::parse(ctx.response.body());
    return {v.at("Code").as_int64(), ctx.answer_delay};
  }
};

TEST_F(Throttle, UserNameCountsSlowOnlyThatName) {
  struct Case {
    int failures;
    milliseconds delay;
  };
  for (const Case& c : std::vector<Case>{{4, milliseconds{0}},
                                         {5, seconds{1}},
                                         {6, seconds{2}},
                                         {10, seconds{30}},
                                         {14, seconds{30}}}) {
    const std::string user = "user" + std::to_string(c.failures);
    const std::string address = "10.0." + std::to_string(c.failures) + ".1";
    fail(user, address, c.failures);
    EXPECT_EQ(SignInAttempt(user, "10.1.1.1").delay(), c.delay) << c.failures << " failures";
    // One person's typos behind a shared address leave the others alone.
    EXPECT_EQ(SignInAttempt("someone-else", address).delay(), milliseconds{0});
  }
}

TEST_F(Throttle, AddressCountsAcrossNames) {
  for (int i = 0; i < 19; ++i) fail("name" + std::to_string(i), "192.0.2.7", 1);
  EXPECT_EQ(SignInAttempt("fresh", "192.0.2.7").delay(), milliseconds{0});
  fail("name19", "192.0.2.7", 1);
  EXPECT_EQ(SignInAttempt("fresh", "192.0.2.7").delay(), seconds{1});
  EXPECT_EQ(SignInAttempt("fresh", "192.0.2.8").delay(), milliseconds{0});
}

TEST_F(Throttle, CountsExpireFifteenMinutesAfterTheFirstFailure) {
  fail("alice", "10.0.0.1", 1);
  EXPECT_EQ(redis({"TTL", "velmora_signin_fail:user:alice"}).integer, 900);
  EXPECT_EQ(redis({"TTL", "velmora_signin_fail:addr:10.0.0.1"}).integer, 900);
  redis({"EXPIRE", "velmora_signin_fail:user:alice", "100"});
  fail("ALICE ", "10.0.0.1", 1);
  // A later failure neither restarts the period nor starts a count of its own.
  EXPECT_LE(redis({"TTL", "velmora_signin_fail:user:alice"}).integer, 100);
  EXPECT_EQ(redis({"GET", "velmora_signin_fail:user:alice"}).text, "2");
}

TEST_F(Throttle, SignInAnswersStayTheSameAndSuccessClearsTheName) {
  seed(alice());
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{0}));
  EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{seconds{1}}));
  EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{seconds{2}}));
  EXPECT_EQ(sign_in("alice", "pw-alice"), std::pair(int64_t{200}, milliseconds{seconds{4}}));
  EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{0}));
  // The address keeps its count.
  EXPECT_EQ(redis({"GET", "velmora_signin_fail:addr:10.0.0.1"}).text, "8");
}

TEST_F(Throttle, RedisOutageNeverDelaysSignIn) {
  seed(alice());
  fail("alice", "10.0.0.1", 9);
  account::redisCache_SignInFail = unavailable_cache(std::string(account::kSignInFailPrefix));
  account_test::Capture out(STDOUT_FILENO);
  EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{0}));
  EXPECT_EQ(sign_in("alice", "pw-alice").first, 200);
  const std::string lines = out.text();
  EXPECT_NE(lines.find("sign-in throttle count"), std::string::npos) << lines;
  EXPECT_NE(lines.find("sign-in throttle clear"), std::string::npos) << lines;
}

}  // namespace

namespace device_test {
namespace {

using velmora::controllers::AdminController;
using velmora::controllers::DataController;

class Logout : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    router_.add("/Logout", "post", &AdminController::Logout);
    router_.add("Data/Device_Sensor_Summary", "post", &DataController::Device_Sensor_Summary);
    start_server();
  }

  bool signed_in(const std::string& token) {
    return post("/Data/Device_Sensor_Summary", "T_snid=NOSENSOR01,1", token).body != kRefused;
  }
};

const std::string kLoggedOut = "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\",\n  \"Data\": null\n}";

TEST_F(Logout, EndsTheTokenEverywhereAndClearsTheCookie) {
  ASSERT_TRUE(signed_in(kToken));
  const vt::Response r = post("/Logout", "", kToken);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kLoggedOut);
  EXPECT_EQ(r.header("Set-Cookie"), "User_tokey=; Max-Age=0; Path=/");
  EXPECT_FALSE(signed_in(kToken));
  EXPECT_TRUE(vt::redis_command({"EXISTS", tokey_prefix_ + ":" + kToken}).integer == 0);
  // The other operator's session lives on.
  EXPECT_TRUE(signed_in(kOtherToken));
}

TEST_F(Logout, TakesTheRequestValueAndIsIdempotent) {
  const vt::Response by_value = post("/Logout", std::string("User_tokey=") + kOtherToken);
  EXPECT_EQ(by_value.body, kLoggedOut);
  EXPECT_FALSE(signed_in(kOtherToken));
  for (const std::string& cookie :
       {std::string(kOtherToken), std::string("short"), std::string()}) {
    const vt::Response again = post("/Logout", "", cookie);
    EXPECT_EQ(again.status, 200) << cookie;
    EXPECT_EQ(again.body, kLoggedOut) << cookie;
  }
  EXPECT_TRUE(signed_in(kToken));
}

}  // namespace
}  // namespace device_test
