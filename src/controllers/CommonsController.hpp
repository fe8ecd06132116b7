#pragma once

#include <string_view>
#include <system_error>

#include "models/Account/admin.hpp"
#include "web/controller.hpp"

namespace velmora::controllers {

/// Base of the service's controllers.
class CommonsController : public web::Controller {
 protected:
  /// Answers 503 with Retry-After: 1 and the envelope Code 503 "service
  /// unavailable", and prints which store failed ("store unavailable:
  /// <store>: <error>").
  void ServeOutageJSON(std::string_view store, const std::error_code& ec);

  /// ServeOutageJSON for pages: the 503 error page as text/html.
  void ServeOutagePage(std::string_view store, const std::error_code& ec);

  /// The signed-in account into `admin`; otherwise answers the refusal (201
  /// "User_tokey Err!") or the outage (503) and returns false.
  bool signed_in(models::Account::Admin& admin);
};

}  // namespace velmora::controllers
