#pragma once

#include "controllers/CommonsController.hpp"

namespace velmora::controllers {

/// The audit page and the trail's two JSON endpoints: the listing and the
/// chain's verification, each of the signed-in account's company only.
class AuditController : public CommonsController {
 public:
  void Audit_html();
  void Audit_List();
  void Audit_Verify();
};

}  // namespace velmora::controllers
