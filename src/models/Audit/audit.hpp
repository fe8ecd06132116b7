#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "models/record.hpp"

// The audit trail: who signed in, failed to, signed out, exported, printed or
// reviewed what. Rows are only ever appended; each company's rows form one
// hash chain, so an edited, deleted or reordered row shows.
namespace velmora::models::Audit {

/// One row of `velmora_audit`.
struct AuditRow {
  int64_t T_pid = 0;     // the company whose chain holds the row; 0: none known
  int64_t T_seq = 0;     // 1, 2, ... within the company, without gaps
  int64_t T_at = 0;      // milliseconds since the epoch (UTC)
  std::string T_zone;    // the service's zone when written
  std::string T_uuid;    // the account; empty: none
  std::string T_name;    // the account's name; empty: none
  std::string T_addr;    // the client address as the sign-in throttle sees it
  std::string T_event;   // "sign_in", "sign_in_failed", "sign_out", "review", ...
  std::string T_detail;  // the text of a JSON object
  std::string T_hash;    // SHA-256 over the previous row's hash and this row, hexadecimal

  friend bool operator==(const AuditRow&, const AuditRow&) = default;
};

/// The columns of `velmora_audit`.
inline constexpr auto kAuditTable = record::table<AuditRow>(
    "models/Audit", "Audit", "velmora_audit",
    record::not_null(record::integer("T_pid", &AuditRow::T_pid), "0"),
    record::not_null(record::bigint("T_seq", &AuditRow::T_seq), "0"),
    record::not_null(record::bigint("T_at", &AuditRow::T_at), "0"),
    record::text("T_zone", &AuditRow::T_zone, 64), record::text("T_uuid", &AuditRow::T_uuid, 64),
    record::text("T_name", &AuditRow::T_name, 256), record::text("T_addr", &AuditRow::T_addr, 64),
    record::indexed(record::text("T_event", &AuditRow::T_event, 32)),
    record::long_text("T_detail", &AuditRow::T_detail),
    record::text("T_hash", &AuditRow::T_hash, 64));
static_assert(record::well_formed(kAuditTable));

/// The unique index that keeps one chain per company: a second row with a
/// taken sequence number is refused, and its writer tries again. Over NOT
/// NULL columns it is also the table's clustered key: the table has no
/// counter of its own, which appends at the chain's end would contend for.
inline constexpr std::string_view kAuditSeqIndex = "velmora_audit_company_seq";

/// What a row of the first sequence number chains from: 64 zeros.
inline constexpr std::string_view kChainStart =
    "0000000000000000000000000000000000000000000000000000000000000000";

/// Event names.
inline constexpr std::string_view kSignIn = "sign_in";
inline constexpr std::string_view kSignInFailed = "sign_in_failed";
inline constexpr std::string_view kSignOut = "sign_out";
inline constexpr std::string_view kExport = "export";
inline constexpr std::string_view kReport = "report";
inline constexpr std::string_view kReview = "review";
inline constexpr std::string_view kReviewRefused = "review_refused";

/// What a caller records; the instant, zone, sequence and hash are added.
struct AuditEvent {
  int64_t T_pid = 0;
  std::string T_uuid;  // empty: no account
  std::string T_name;
  std::string T_addr;
  std::string T_event;
  std::string T_detail;  // a JSON object's text (detail_json); empty: {}
};

/// Why an append did not happen, when the database did not fail.
enum class AuditErrc {
  contended = 1,  // other writers took every sequence number tried
};
const std::error_category& audit_category();
std::error_code make_error_code(AuditErrc e);

/// Appends `event` to its company's chain in one statement (the server
/// takes the chain's end and hashes the row after it); a round lost to
/// another writer at the same end is run again, at most 100 times. Fills
/// `appended` when given. Returns the database's failure or
/// AuditErrc::contended; nothing is printed.
[[nodiscard]] std::error_code Add_Audit_Event(const AuditEvent& event,
                                              AuditRow* appended = nullptr);

/// The compact JSON object that `members` writes (members only, no braces).
[[nodiscard]] std::string detail_json(const std::function<void(json::Writer&)>& members);

/// The text a row's hash covers: its company, sequence, instant (ISO 8601
/// UTC), zone, account, name, address, event and detail as a compact JSON array.
[[nodiscard]] std::string canonical_text(const AuditRow& r);

/// canonical_text(r) before and after the sequence number, which the server
/// chooses when it appends: "[3," and ",\"2027-...\",...]".
[[nodiscard]] std::pair<std::string, std::string> canonical_parts(const AuditRow& r);

/// SHA-256 over `previous_hash`, a line feed and canonical_text(r), hexadecimal.
[[nodiscard]] std::string chain_hash(std::string_view previous_hash, const AuditRow& r);

/// The outcome of recomputing a chain.
struct ChainCheck {
  int64_t Rows = 0;
  std::optional<int64_t> First_broken;  // the first row whose sequence or hash does not follow
  [[nodiscard]] bool intact() const { return !First_broken; }
};

/// {"Rows": n, "Intact": true|false, "First_broken": seq|null}.
void write_json(json::Writer& w, const ChainCheck& c);

/// Walks a chain row by row, oldest first.
class ChainWalk {
 public:
  void add(const AuditRow& r);
  [[nodiscard]] const ChainCheck& result() const { return check_; }

 private:
  ChainCheck check_;
  int64_t last_seq_ = 0;
  std::string last_hash_{kChainStart};
};

/// Recomputes company `T_pid`'s chain, reading its rows in sequence order as
/// they stream. Returns the database's failure (`out` then not to be used).
[[nodiscard]] std::error_code Read_Audit_Verify(int64_t T_pid, ChainCheck& out);

/// Which rows a listing shows; empty members do not filter.
struct AuditFilter {
  std::string Event;
  std::string User;  // the account's uuid or name, or the name a failed sign-in typed
  std::optional<int64_t> From_ms;
  std::optional<int64_t> To_ms;
};

struct AuditPage {
  std::vector<AuditRow> list;  // newest first
  int64_t cnt = 0;             // every matching row
};

/// One page of company `T_pid`'s rows, newest first, and the count of all
/// that match. Returns the database's failure (`out` empty).
[[nodiscard]] std::error_code Read_Audit_List(int64_t T_pid, const AuditFilter& filter,
                                              int64_t page, int64_t page_z, AuditPage& out);

/// {Seq, At, Zone, Account, Name, Address, Event, Detail, Hash}: the detail
/// as the object it holds (a text that is no JSON as a string).
void write_json(json::Writer& w, const AuditRow& r);

}  // namespace velmora::models::Audit

template <>
struct std::is_error_code_enum<velmora::models::Audit::AuditErrc> : std::true_type {};
