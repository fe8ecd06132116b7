#pragma once

// The operator console's server side on the real stack: the device tests'
// database, the account and token caches under key prefixes of the test's
// own, two signed-in operators of companies 7 and 99 and a server over the
// routes the test adds.

#include <chrono>
#include <memory>
#include <string>

#include "device_server_fixture.hpp"
#include "models/Account/account.hpp"

namespace device_test {

inline constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr const char* kOtherToken = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const std::string kRefused =
    "{\n  \"Code\": 201,\n  \"Msg\": \"User_tokey Err!\",\n  \"Data\": null\n}";
inline const std::string kOkNull = "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\",\n  \"Data\": null\n}";

class ConsoleTest : public DeviceServerTest {
 protected:
  void SetUp() override {
    DeviceServerTest::SetUp();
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

  static std::string redis_address() {
    return "127.0.0.1:" + std::to_string(vt::stack().redis_port);
  }

  /// POSTs the form `body` with the cookie `User_tokey` when given; the
  /// standard error and output written meanwhile go to `err` and `out` when
  /// given.
  vt::Response post(const std::string& path, const std::string& body,
                    const std::string& cookie = "", const std::string& extra_headers = "",
                    std::string* err = nullptr, std::string* out = nullptr) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!cookie.empty()) req += "Cookie: User_tokey=" + cookie + "\r\n";
    req += extra_headers;
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
    Capture output(1);
    Capture error(2);
    vt::Connection c(server_->port());
    vt::Response r = c.roundtrip(req);
    if (err) *err = error.text();
    if (out) *out = output.text();
    return r;
  }

  std::string tokey_prefix_;
};

}  // namespace device_test
