#pragma once

#include <optional>
#include <string_view>
#include <system_error>

#include "models/Audit/audit.hpp"

// Whether a file is one the service exported: its digest in the trail.
namespace velmora::models::Audit {

/// The first export row, of any company, whose detail's `Digest` is `digest`
/// (written as Repr-Digest writes it, "sha-256=:<base64>:") into `out`; none
/// when no row holds it. Returns the database's failure.
[[nodiscard]] std::error_code Read_Audit_Export_ByDigest(std::string_view digest,
                                                         std::optional<AuditRow>& out);

/// Read_Audit_Export_ByDigest within the chain of company `T_pid` only.
[[nodiscard]] std::error_code Read_Audit_Export_ByDigest(int64_t T_pid, std::string_view digest,
                                                         std::optional<AuditRow>& out);

}  // namespace velmora::models::Audit
