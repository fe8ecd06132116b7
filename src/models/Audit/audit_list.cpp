/*
 * Reads one page of a company's audit rows and writes a row as JSON. A single WHERE text and
 * parameter list, built from the filter, serve first the count and then the page, so both apply
 * the same conditions. Filter values travel as parameters; only fixed text is joined into the SQL.
 */
#include <string>
#include <vector>

#include "json/embed.hpp"
#include "models/Audit/audit.hpp"
#include "models/zone.hpp"
#include "store/db.hpp"

namespace velmora::models::Audit {
namespace {

// The conditions of `f` after "t_pid = ?", with their parameters appended.
std::string conditions(const AuditFilter& f, std::vector<store::Param>& params) {
  // The caller has already put the company in `params`; each condition below must append its
  // values in the order of its placeholders.
  std::string where = " WHERE t_pid = ?";
  if (!f.Event.empty()) {
    where += " AND t_event = ?";
    params.emplace_back(std::string_view(f.Event));
  }
  if (!f.User.empty()) {
    // A failed sign-in names no account, only what was typed.
    where += " AND (t_uuid = ? OR t_name = ? OR JSON_VALUE(t_detail, '$.User') = ?)";
    for (int i = 0; i < 3; ++i) params.emplace_back(std::string_view(f.User));
  }
  // Both bounds are inclusive: From_ms and To_ms of 1000 match the rows stamped exactly 1000.
  if (f.From_ms) {
    where += " AND t_at >= ?";
    params.emplace_back(*f.From_ms);
  }
  if (f.To_ms) {
    where += " AND t_at <= ?";
    params.emplace_back(*f.To_ms);
  }
  return where;
}

}  // namespace

std::error_code Read_Audit_List(int64_t T_pid, const AuditFilter& filter, int64_t page,
                                int64_t page_z, AuditPage& out) {
  static constexpr auto kAll = record::select_all(kAuditTable);
  out = AuditPage{};
  std::vector<store::Param> params{T_pid};
  const std::string where = conditions(filter, params);
  const store::Column count_kind[] = {store::Column::integer};
  if (std::error_code err =
          store::query_list("SELECT COUNT(*) FROM velmora_audit" + where, params, count_kind,
                            [&](const store::Row& row) { out.cnt = row.integer(0); })) {
    return err;
  }
  // Page 3 of 20 rows skips (3 - 1) * 20 = 40.
  int64_t offset = 0;
  // A page beyond any count the table could hold is empty.
  if (out.cnt == 0 || __builtin_mul_overflow(page - 1, page_z, &offset)) return {};
  // Added only after the count has run, whose statement has no placeholders for them.
  params.emplace_back(page_z);
  params.emplace_back(offset);
  const std::error_code err = store::query_list(
      "SELECT " + kAll.columns() + " FROM velmora_audit" + where +
          " ORDER BY t_seq DESC LIMIT ? OFFSET ?",
      params, kAll.kinds, [&](const store::Row& row) { kAll.read(row, out.list.emplace_back()); });
  // Drops the count and the rows read before the failure, so no partial page gets out.
  if (err) out = AuditPage{};
  return err;
}

void write_json(json::Writer& w, const AuditRow& r) {
  w.begin_object();
  w.member("Seq", r.T_seq);
  w.member("At", models::utc_ms_text(r.T_at));
  w.member("Zone", r.T_zone);
  w.key("Account");
  if (r.T_uuid.empty()) {
    w.null();
  } else {
    w.string(r.T_uuid);
  }
  w.key("Name");
  // Tests the account, not the name: an account with an empty name shows "", no account shows
  // null.
  if (r.T_uuid.empty()) {
    w.null();
  } else {
    w.string(r.T_name);
  }
  w.member("Address", r.T_addr);
  w.member("Event", r.T_event);
  w.key("Detail");
  if (!json::write_embedded(w, r.T_detail)) w.string(r.T_detail);
  w.member("Hash", r.T_hash);
  w.end_object();
}

}  // namespace velmora::models::Audit
