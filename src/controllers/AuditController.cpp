#include "controllers/AuditController.hpp"

#include <optional>
#include <string>

#include "controllers/lib/jsons.hpp"
#include "models/Audit/audit.hpp"
#include "models/gtime.hpp"
#include "models/zone.hpp"

namespace velmora::controllers {
namespace {

namespace Audit = models::Audit;

void answer(web::Controller& c, int16_t code, std::string msg,
            std::function<void(json::Writer&)> data = {}) {
  const lib::JSONS j{code, std::move(msg), std::move(data)};
  c.ServeJSON([&j](json::Writer& w) { lib::write_json(w, j); });
}

// Milliseconds of an RFC 3339 text or a local wall-clock text; nothing for
// any other text. `last_ms` adds the rest of a whole second, for an end.
std::optional<int64_t> bound_ms(const std::string& text, bool last_ms) {
  std::optional<models::Time> t = models::Time::parse_rfc3339(text);
  if (!t) t = models::Time::parse_local_text(text);
  if (!t) return std::nullopt;
  const int64_t ms = t->unix_seconds * 1000 + t->nanos / 1000000;
  return last_ms && t->nanos == 0 ? ms + 999 : ms;
}

}  // namespace

void AuditController::Audit_html() {
  SetData("Zone", models::local_zone_name());
  SetTplName("Data/Audit.html");
}

void AuditController::Audit_List() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  int64_t page = GetInt64("page");
  int64_t page_z = GetInt64("page_z");
  if (page < 1) page = 1;
  if (page_z < 1) page_z = 10;
  Audit::AuditFilter filter;
  filter.Event = GetString("Event");
  filter.User = GetString("User");
  for (const auto& [name, last] : {std::pair{"Time_start", false}, std::pair{"Time_end", true}}) {
    const std::string text = GetString(name);
    if (text.empty()) continue;
    const std::optional<int64_t> ms = bound_ms(text, last);
    if (!ms) {
      answer(*this, 202, std::string(name) + " is not a date and time");
      return;
    }
    (last ? filter.To_ms : filter.From_ms) = ms;
  }
  Audit::AuditPage found;
  if (std::error_code err = Audit::Read_Audit_List(admin.T_pid, filter, page, page_z, found)) {
    ServeOutageJSON("mysql (audit)", err);
    return;
  }
  lib::R_JSONS r;
  r.list_name = "Events";
  r.list = [&found](json::Writer& w) {
    w.begin_array();
    for (const Audit::AuditRow& row : found.list) Audit::write_json(w, row);
    w.end_array();
  };
  r.Num = found.cnt;
  r.Page = page;
  r.Page_size = lib::page_count(found.cnt, page_z);
  r.Pages = lib::Func_page(page, r.Page_size);
  answer(*this, 200, "ok!", [&r](json::Writer& w) { lib::write_json(w, r); });
}

void AuditController::Audit_Verify() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  Audit::ChainCheck check;
  if (std::error_code err = Audit::Read_Audit_Verify(admin.T_pid, check)) {
    ServeOutageJSON("mysql (audit)", err);
    return;
  }
  answer(*this, 200, "ok!", [&check](json::Writer& w) { Audit::write_json(w, check); });
}

}  // namespace velmora::controllers
