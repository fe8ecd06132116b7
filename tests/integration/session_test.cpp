/*
 * Tests signing out over HTTP against a running server with two signed-in operators. The fixture
 * adds the logout route and one data route, and signed_in uses the data route as a probe: a body
 * other than the refusal means that the token still counts. Each test signs out one operator and
 * checks that the other stays signed in.
 */
#include <string>

#include "console_fixture.hpp"
#include "controllers/AdminController.hpp"
#include "controllers/DataController.hpp"

namespace device_test {
namespace {

using velmora::controllers::AdminController;
using velmora::controllers::DataController;

class Logout : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // A skip or failure in the base set-up does not stop this function by itself. The routes are
    // added before the server starts.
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
  // The stored key must be gone too, not just refused.
  EXPECT_TRUE(vt::redis_command({"EXISTS", tokey_prefix_ + ":" + kToken}).integer == 0);
  // The other operator's session lives on.
  EXPECT_TRUE(signed_in(kOtherToken));
}

TEST_F(Logout, TakesTheRequestValueAndIsIdempotent) {
  const vt::Response by_value = post("/Logout", std::string("User_tokey=") + kOtherToken);
  EXPECT_EQ(by_value.body, kLoggedOut);
  EXPECT_FALSE(signed_in(kOtherToken));
  // A token already ended, a malformed one and none at all get the same success answer.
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
