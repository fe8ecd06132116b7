#pragma once

#include "controllers/CommonsController.hpp"

namespace velmora::controllers {

/// The sign-in page, the sign-in endpoint and the two signed-in pages.
class AdminController : public CommonsController {
 public:
  /// The site's root: the error pages' "home page" link leads here.
  void Root();
  void Login();
  void Login_verification();
  void Index();
  void Home();
  void Logout();
};

}  // namespace velmora::controllers
