#include "models/Audit/audit.hpp"
#include "store/db.hpp"

namespace velmora::models::Audit {

void ChainWalk::add(const AuditRow& r) {
  ++check_.Rows;
  // A row that does not follow the one before breaks the chain here; every
  // later row is then counted but not judged.
  if (!check_.First_broken && (r.T_seq != last_seq_ + 1 || r.T_hash != chain_hash(last_hash_, r))) {
    check_.First_broken = r.T_seq;
  }
  last_seq_ = r.T_seq;
  last_hash_ = r.T_hash;
}

void write_json(json::Writer& w, const ChainCheck& c) {
  w.begin_object();
  w.member("Rows", c.Rows);
  w.member("Intact", c.intact());
  w.key("First_broken");
  if (c.First_broken) {
    w.integer(*c.First_broken);
  } else {
    w.null();
  }
  w.end_object();
}

std::error_code Read_Audit_Verify(int64_t T_pid, ChainCheck& out) {
  static constexpr auto kAll = record::select_all(kAuditTable);
  static const std::string kSql =
      "SELECT " + kAll.columns() + " FROM velmora_audit WHERE t_pid = ? ORDER BY t_seq";
  ChainWalk walk;
  AuditRow r;
  const std::error_code err = record::query(kSql, {T_pid}, kAll, [&](const store::Row& row) {
    kAll.read(row, r);
    walk.add(r);
  });
  out = err ? ChainCheck{} : walk.result();
  return err;
}

}  // namespace velmora::models::Audit
