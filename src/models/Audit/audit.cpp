#include "models/Audit/audit.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "digest/sha256.hpp"
#include "error/kind.hpp"
#include "models/zone.hpp"
#include "store/db.hpp"
#include "store/error.hpp"

namespace velmora::models::Audit {
namespace {

// Enough for many writers at once; each lost round costs one statement.
constexpr int kAttempts = 100;

// Another writer got to the chain's end first: the server broke the wait
// (a deadlock, 1213, or a lock waited for too long, 1205), or the sequence
// number is taken (1062). The next round reads the end again.
bool taken(const std::error_code& ec) {
  return ec == store::statement_error(1062) || ec == store::statement_error(1213) ||
         ec == store::statement_error(1205);
}

// Writers that lost a round wait a random time up to a limit that doubles
// with each loss (to 10 ms), so that they stop meeting at one sequence number.
void back_off(int attempt) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  const unsigned cap_us = 50u << std::min(attempt, 8);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % std::min(cap_us, 10000u)));
}

const std::string& service_zone() {
  static const std::string zone = local_zone_name();
  return zone;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr auto kInsertColumns =
    record::select(kAuditTable, &AuditRow::T_pid, &AuditRow::T_seq, &AuditRow::T_at,
                   &AuditRow::T_zone, &AuditRow::T_uuid, &AuditRow::T_name, &AuditRow::T_addr,
                   &AuditRow::T_event, &AuditRow::T_detail, &AuditRow::T_hash);

class AuditCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "audit"; }
  std::string message(int ev) const override {
    switch (static_cast<AuditErrc>(ev)) {
      case AuditErrc::contended:
        return "the audit trail is contended: no sequence number could be taken";
    }
    return "audit error " + std::to_string(ev);
  }
  // Contention passes: the caller answers as for a store that is busy.
  std::error_condition default_error_condition(int /*ev: one code only*/) const noexcept override {
    return error::Kind::outage;
  }
};

}  // namespace

const std::error_category& audit_category() {
  static const AuditCategory category;
  return category;
}

std::error_code make_error_code(AuditErrc e) { return {static_cast<int>(e), audit_category()}; }

std::string detail_json(const std::function<void(json::Writer&)>& members) {
  json::Writer w(false);
  w.begin_object();
  members(w);
  w.end_object();
  return w.take();
}

std::pair<std::string, std::string> canonical_parts(const AuditRow& r) {
  json::Writer w(false);
  w.begin_array();
  w.integer(r.T_pid);
  std::string before = w.str() + ",";
  // The rest as a second array, whose opening bracket gives way to the comma.
  json::Writer rest(false);
  rest.begin_array();
  rest.string(utc_ms_text(r.T_at));
  rest.string(r.T_zone);
  rest.string(r.T_uuid);
  rest.string(r.T_name);
  rest.string(r.T_addr);
  rest.string(r.T_event);
  rest.string(r.T_detail);
  rest.end_array();
  std::string after = rest.take();
  after[0] = ',';
  return {std::move(before), std::move(after)};
}

std::string canonical_text(const AuditRow& r) {
  auto [before, after] = canonical_parts(r);
  return before + std::to_string(r.T_seq) + after;
}

std::string chain_hash(std::string_view previous_hash, const AuditRow& r) {
  digest::Sha256 h;
  h.update(previous_hash);
  h.update("\n");
  h.update(canonical_text(r));
  return digest::hex(h.finish());
}

std::error_code Add_Audit_Event(const AuditEvent& event, AuditRow* appended) {
  // One statement: the server takes the chain's end and writes the row after
  // it, hashing the previous hash and the canonical text around the sequence
  // number it chose. Writers at one chain's end wait on each other there
  // rather than read an end that is gone by the time they write. SHA2 is the
  // same SHA-256 the verification computes with libcrypto.
  static const std::string kAppend =
      "INSERT INTO velmora_audit (" + kInsertColumns.columns() +
      ") SELECT ?, last.seq, ?, ?, ?, ?, ?, ?, ?, "
      "SHA2(CONCAT(last.hash, CHAR(10 USING utf8mb4), ?, last.seq, ?), 256) "
      "FROM ((SELECT t_seq + 1 AS seq, t_hash AS hash FROM velmora_audit WHERE t_pid = ? "
      "ORDER BY t_seq DESC LIMIT 1) UNION ALL (SELECT 1, '" +
      std::string(kChainStart) +
      "') ORDER BY seq DESC LIMIT 1) AS last "
      "RETURNING t_seq, t_hash";
  AuditRow r;
  r.T_pid = event.T_pid;
  r.T_at = now_ms();
  r.T_zone = service_zone();
  r.T_uuid = event.T_uuid;
  r.T_name = event.T_name;
  r.T_addr = event.T_addr;
  r.T_event = event.T_event;
  r.T_detail = event.T_detail.empty() ? "{}" : event.T_detail;
  const auto [before, after] = canonical_parts(r);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::error_code err = store::query(
        kAppend,
        {r.T_pid, r.T_at, std::string_view(r.T_zone), std::string_view(r.T_uuid),
         std::string_view(r.T_name), std::string_view(r.T_addr), std::string_view(r.T_event),
         std::string_view(r.T_detail), std::string_view(before), std::string_view(after), r.T_pid},
        {store::Column::integer, store::Column::text}, [&](const store::Row& row) {
          r.T_seq = row.integer(0);
          r.T_hash = row.text(1);
        });
    if (!err) {
      if (appended != nullptr) *appended = std::move(r);
      return {};
    }
    if (!taken(err)) return err;
    back_off(attempt);
  }
  return AuditErrc::contended;
}

}  // namespace velmora::models::Audit
