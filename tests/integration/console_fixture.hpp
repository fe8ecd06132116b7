#pragma once

// The operator console's server side on the real stack: the device tests'
// database, the account and token caches under key prefixes of the test's
// own, two signed-in operators of companies 7 and 99 and a server over the
// routes the test adds.

#include <chrono>
#include <memory>
#include <string>

#include "device_fixture.hpp"
#include "support/http_harness.hpp"
#include "models/Account/account.hpp"
#include "models/Account/admin.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace device_test {

inline constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kOtherToken = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kRefused =
    "{\n  \"Code\": 201,\n  \"Msg\": \"User_tokey Err!\",\n  \"Data\": null\n}";
inline const std::string kOkNull = "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\",\n  \"Data\": null\n}";

class ConsoleTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    namespace account = velmora::models::Account;
    tokey_prefix_ = vt::unique_name("cont") + "_redis_Cold_User_Tokey";
    {
      Capture quiet(1);
      account::redisCache_Admin = velmora::store::Cache::open(
          {vt::unique_name("cona") + "_redis_Cold_User_Admin", redis_address(), "0", ""});
      account::redisCache_Tokey =
          velmora::store::Cache::open({tokey_prefix_, redis_address(), "0", ""});
    }
    sign_in(kToken, "uuid-company-7", 7);
    sign_in(kOtherToken, "uuid-company-99", 99);
  }

  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    velmora::models::Account::redisCache_Admin.reset();
    velmora::models::Account::redisCache_Tokey.reset();
    DeviceTest::TearDown();
  }

  static std::string redis_address() {
    return "127.0.0.1:" + std::to_string(vt::stack().redis_port);
  }

  void sign_in(const std::string& token, const std::string& uuid, int64_t pid) {
    namespace account = velmora::models::Account;
    account::Admin a;
    a.Id = pid;
    a.T_uuid = uuid;
    a.T_pid = pid;
    a.T_name = "operator " + std::to_string(pid);
    a.T_State = 1;
    ASSERT_FALSE(account::Redis_Admin_Set(a));
    ASSERT_FALSE(account::redisCache_Tokey->put(token, uuid, std::chrono::seconds(600)));
  }

  /// Starts the server once the test has added its routes.
  void start() {
    velmora::web::ServerSettings settings;
    settings.address = "127.0.0.1";
    settings.views_dir = views_.path();
    settings.static_dir = views_.path() / "static";
    settings.work_dir = views_.path();
    settings.access_log = false;
    server_ = std::make_unique<velmora::web::Server>(settings, router_);
    Capture quiet(1);
    ASSERT_FALSE(server_->start());
  }

  /// POSTs the form `body` with the cookie `User_tokey` when given.
  vt::Response post(const std::string& path, const std::string& body,
                    const std::string& cookie = "", const std::string& extra_headers = "") {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: User_tokey=" + cookie + "\r\n";
    req += extra_headers;
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
    Capture out(1);
    Capture err(2);
    vt::Connection c(server_->port());
    return c.roundtrip(req);
  }

  std::string tokey_prefix_;
  vt::TempDir views_;
  velmora::web::Router router_;
  std::unique_ptr<velmora::web::Server> server_;
};

}  // namespace device_test
