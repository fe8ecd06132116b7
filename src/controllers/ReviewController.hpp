#pragma once

#include <string>
#include <string_view>

#include "controllers/CommonsController.hpp"

namespace velmora::controllers {

/// Reviews of excursions under the reviewer's signature (the password
/// entered again).
class ReviewController : public CommonsController {
 public:
  void Excursion_Review();

 private:
  /// Answers the refusal (202 with `msg`) and records it in the trail.
  void refuse(const models::Account::Admin& admin, std::string_view why, std::string msg,
              const std::string& excursion);
};

}  // namespace velmora::controllers
