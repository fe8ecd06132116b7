#pragma once

// A device test with the service's web layer in front: the test adds its
// routes to `router_` and starts the server; the caches the requests open go
// with the test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "device_fixture.hpp"
#include "models/Account/account.hpp"
#include "models/Account/admin.hpp"
#include "support/http_harness.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace device_test {

class DeviceServerTest : public DeviceTest {
 protected:
  /// Serves `router_` quietly on a free loopback port.
  void start_server() {
    server_ = std::make_unique<velmora::web::Server>(vt::quiet_settings(views_), router_);
    Capture quiet(1);
    ASSERT_FALSE(server_->start());
  }

  /// Puts a signed-in operator of company `pid` into the account and token
  /// caches.
  static void sign_in(const std::string& token, const std::string& uuid, int64_t pid) {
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

  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
    velmora::models::Account::redisCache_Admin.reset();
    velmora::models::Account::redisCache_Tokey.reset();
    DeviceTest::TearDown();
  }

  vt::TempDir views_;
  velmora::web::Router router_;
  std::unique_ptr<velmora::web::Server> server_;
};

}  // namespace device_test
