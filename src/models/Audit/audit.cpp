#include "models/Audit/audit.hpp"

#include <chrono>
#include <random>
#include <thread>

#include "digest/sha256.hpp"
#include "error/kind.hpp"
#include "models/zone.hpp"
#include "store/db.hpp"
#include "store/error.hpp"

namespace velmora::models::Audit {
namespace {

// Enough for many writers at once; each lost round costs two statements.
constexpr int kAttempts = 64;

// A taken sequence number (1062) or a lock the server gave up (1213, 1205)
// means another writer got there first: read the chain's end again.
bool taken(const std::error_code& ec) {
  return ec == store::statement_error(1062) || ec == store::statement_error(1213) ||
         ec == store::statement_error(1205);
}

// Writers that lost a round wait a little, each a different time, so that
// they do not meet again at the same sequence number.
void back_off(int attempt) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  const auto cap = static_cast<unsigned>(100 * (attempt + 1));
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % cap));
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

std::string utc_text(int64_t at_ms) {
  int64_t seconds = at_ms / 1000;
  int64_t ms = at_ms % 1000;
  if (ms < 0) {
    ms += 1000;
    seconds -= 1;
  }
  std::string out = civil_text(seconds, 'T');
  const std::string fraction = std::to_string(1000 + ms);  // "1042" for 42 ms
  out += '.';
  out += fraction.substr(1);
  out += 'Z';
  return out;
}

std::string detail_json(const std::function<void(json::Writer&)>& members) {
  json::Writer w(false);
  w.begin_object();
  members(w);
  w.end_object();
  return w.take();
}

std::string canonical_text(const AuditRow& r) {
  json::Writer w(false);
  w.begin_array();
  w.integer(r.T_pid);
  w.integer(r.T_seq);
  w.string(utc_text(r.T_at));
  w.string(r.T_zone);
  w.string(r.T_uuid);
  w.string(r.T_name);
  w.string(r.T_addr);
  w.string(r.T_event);
  w.string(r.T_detail);
  w.end_array();
  return w.take();
}

std::string chain_hash(std::string_view previous_hash, const AuditRow& r) {
  digest::Sha256 h;
  h.update(previous_hash);
  h.update("\n");
  h.update(canonical_text(r));
  return digest::hex(h.finish());
}

std::error_code Add_Audit_Event(const AuditEvent& event, AuditRow* appended) {
  static const std::string kLast =
      "SELECT t_seq, t_hash FROM velmora_audit WHERE t_pid = ? ORDER BY t_seq DESC LIMIT 1";
  static const std::string kInsert = "INSERT INTO velmora_audit (" + kInsertColumns.columns() +
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  AuditRow r;
  r.T_pid = event.T_pid;
  r.T_at = now_ms();
  r.T_zone = service_zone();
  r.T_uuid = event.T_uuid;
  r.T_name = event.T_name;
  r.T_addr = event.T_addr;
  r.T_event = event.T_event;
  r.T_detail = event.T_detail.empty() ? "{}" : event.T_detail;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int64_t last_seq = 0;
    std::string last_hash(kChainStart);
    if (std::error_code err =
            store::query(kLast, {r.T_pid}, {store::Column::integer, store::Column::text},
                         [&](const store::Row& row) {
                           last_seq = row.integer(0);
                           last_hash = row.text(1);
                         })) {
      return err;
    }
    r.T_seq = last_seq + 1;
    r.T_hash = chain_hash(last_hash, r);
    const std::error_code err = store::query(
        kInsert,
        {r.T_pid, r.T_seq, r.T_at, std::string_view(r.T_zone), std::string_view(r.T_uuid),
         std::string_view(r.T_name), std::string_view(r.T_addr), std::string_view(r.T_event),
         std::string_view(r.T_detail), std::string_view(r.T_hash)},
        {}, {});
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
