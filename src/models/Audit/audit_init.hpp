#pragma once

namespace velmora::models::Audit {

/// Registers the tables the service writes, the excursion reviews and the
/// audit trail, for the schema synchronisation.
void init();

}  // namespace velmora::models::Audit
