/*
 * Fills audit events and hands them to Add_Audit_Event, either for a known account or for a
 * sign-in that failed. The two paths treat a failed write differently: audit returns the error to
 * its caller, while audit_failed_sign_in returns nothing and reports it through
 * print_audit_failure.
 */
#include "controllers/lib/audit_trail.hpp"

#include "console/console.hpp"
#include "models/Audit/audit.hpp"

namespace velmora::controllers::lib {
namespace {

// A typed name is kept as far as the account column could hold it.
constexpr size_t kTypedBytes = 256;

std::string_view cut_utf8(std::string_view s, size_t bytes) {
  if (s.size() <= bytes) return s;
  // Reading s[end] below stays in range because s is longer than bytes here. With a two-byte
  // character at offsets 255 and 256, end steps from 256 back to 255 and the whole character is
  // dropped.
  size_t end = bytes;
  // Not inside a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::error_code audit(const models::Account::Admin& account, std::string_view address,
                      std::string_view event, std::string detail) {
  models::Audit::AuditEvent e;
  e.T_pid = account.T_pid;
  e.T_uuid = account.T_uuid;
  e.T_name = account.T_name;
  e.T_addr = address;
  e.T_event = event;
  e.T_detail = std::move(detail);
  return models::Audit::Add_Audit_Event(e);
}

void audit_failed_sign_in(int64_t company, std::string_view typed, std::string_view address) {
  models::Audit::AuditEvent e;
  e.T_pid = company;
  e.T_addr = address;
  e.T_event = models::Audit::kSignInFailed;
  e.T_detail = models::Audit::detail_json(
      [&](json::Writer& w) { w.member("User", cut_utf8(typed, kTypedBytes)); });
  if (std::error_code err = models::Audit::Add_Audit_Event(e)) {
    print_audit_failure(models::Audit::kSignInFailed, err);
  }
}

void print_audit_failure(std::string_view event, const std::error_code& ec) {
  console::out("audit row of " + std::string(event) + " not written: " + ec.message());
}

}  // namespace velmora::controllers::lib
