#pragma once

namespace velmora::models::Audit {

/// Registers the audit record for the schema synchronisation.
void init();

}  // namespace velmora::models::Audit
