/*
 * Hands two table descriptions to the store, the excursion reviews' before the audit trail's.
 */
#include "models/Audit/audit_init.hpp"

#include "models/schema.hpp"
#include "store/schema.hpp"

namespace velmora::models::Audit {

void init() {
  store::register_record(schema::ExcursionReview());
  store::register_record(schema::Audit());
}

}  // namespace velmora::models::Audit
