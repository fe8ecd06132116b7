#pragma once

#include <string_view>
#include <system_error>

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
};

}  // namespace velmora::controllers
