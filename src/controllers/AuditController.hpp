#pragma once

#include "controllers/CommonsController.hpp"

namespace velmora::controllers {

/// The audit page and the trail's JSON endpoints: the listing, the chain's
/// verification and the look-up of an exported file, each of the signed-in
/// account's company only.
class AuditController : public CommonsController {
 public:
  void Audit_html();
  void Audit_List();
  void Audit_Verify();
  void Audit_Export_Check();
};

}  // namespace velmora::controllers
