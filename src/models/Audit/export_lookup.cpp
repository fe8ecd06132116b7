/*
 * Finds an export row by the digest in its detail. Both public overloads go through one query,
 * which differs only in whether it is bound to a company.
 */
#include "models/Audit/export_lookup.hpp"

#include <string>
#include <vector>

#include "store/db.hpp"

namespace velmora::models::Audit {

namespace {

// `company`: the company's chain only; none: every chain.
std::error_code read_by_digest(std::optional<int64_t> company, std::string_view digest,
                               std::optional<AuditRow>& out) {
  static constexpr auto kAll = record::select_all(kAuditTable);
  out.reset();
  const std::string where = company ? " AND t_pid = ?" : "";
  std::vector<store::Param> params = {kExport, digest};
  // Goes last, as its placeholder follows those of event and digest.
  if (company) params.emplace_back(*company);
  // Company order comes before sequence: with matches at company 2, sequence 9 and company 5,
  // sequence 1, the former is returned.
  const std::error_code err = store::query_list(
      "SELECT " + kAll.columns() +
          " FROM velmora_audit WHERE t_event = ? AND JSON_VALUE(t_detail, '$.Digest') = ?" + where +
          " ORDER BY t_pid, t_seq LIMIT 1",
      params, kAll.kinds, [&](const store::Row& row) { kAll.read(row, out.emplace()); });
  // The row is emplaced before it is filled, so a failure must clear it.
  if (err) out.reset();
  return err;
}

}  // namespace

std::error_code Read_Audit_Export_ByDigest(std::string_view digest, std::optional<AuditRow>& out) {
  return read_by_digest(std::nullopt, digest, out);
}

std::error_code Read_Audit_Export_ByDigest(int64_t T_pid, std::string_view digest,
                                           std::optional<AuditRow>& out) {
  return read_by_digest(T_pid, digest, out);
}

}  // namespace velmora::models::Audit
