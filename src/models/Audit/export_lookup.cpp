#include "models/Audit/export_lookup.hpp"

#include <string>

#include "store/db.hpp"

namespace velmora::models::Audit {

std::error_code Read_Audit_Export_ByDigest(std::string_view digest, std::optional<AuditRow>& out) {
  static constexpr auto kAll = record::select_all(kAuditTable);
  out.reset();
  const store::Param params[] = {kExport, digest};
  const std::error_code err = store::query_list(
      "SELECT " + kAll.columns() +
          " FROM velmora_audit WHERE t_event = ? AND JSON_VALUE(t_detail, '$.Digest') = ? "
          "ORDER BY t_pid, t_seq LIMIT 1",
      params, kAll.kinds, [&](const store::Row& row) { kAll.read(row, out.emplace()); });
  if (err) out.reset();
  return err;
}

}  // namespace velmora::models::Audit
