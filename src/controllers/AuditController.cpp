/*
 * Serves the audit page and answers its three JSON requests. Each JSON handler first calls
 * signed_in, which has already answered when it returns false, then queries with the account's own
 * T_pid, so the request does not choose the company. A store error becomes the 503 outage answer,
 * unusable input becomes Code 202, and a result goes out through answer() as Code 200. Two helpers
 * turn typed dates and pasted digests into the forms the look-ups take.
 */
#include "controllers/AuditController.hpp"

#include <optional>
#include <string>

#include "controllers/lib/jsons.hpp"
#include "digest/base64.hpp"
#include "digest/sha256.hpp"
#include "models/Audit/audit.hpp"
#include "models/Audit/export_lookup.hpp"
#include "models/gtime.hpp"
#include "models/zone.hpp"

namespace velmora::controllers {
namespace {

namespace Audit = models::Audit;

// The writers passed as `data` hold references to the handler's locals, as the lambda below does
// to `j`, so none of them may be kept after the handler returns.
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
  // An end of 12:00:05 becomes 12:00:05.999, the last millisecond of that second; an end with a
  // fraction stays as given.
  return last_ms && t->nanos == 0 ? ms + 999 : ms;
}

// A digest as the trail holds it ("sha-256=:<base64>:") of what a user
// pastes: that form, its bare base64, or the 64 hexadecimal digits that
// sha256sum prints; nothing for any other text.
std::optional<std::string> trail_digest(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // Length alone picks the hexadecimal form: the full trail form has 9 + 44 + 1 = 54 characters
  // and bare base64 has 44.
  if (text.size() == 64) {
    digest::Sha256Value v{};
    for (size_t i = 0; i < 64; ++i) {
      const char c = text[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return std::nullopt;
      // Two digits make one byte, high half first: "a7" gives 10, then 10 * 16 + 7 = 167.
      v[i / 2] = static_cast<uint8_t>(v[i / 2] * 16 + d);
    }
    return "sha-256=:" + digest::base64(v) + ":";
  }
  // "sha-256=:" alone passes both the prefix and the suffix test with 9 characters; the size test
  // keeps size() - 10 from wrapping round. A full 54-character form leaves the 44 in the middle.
  if (text.starts_with("sha-256=:") && text.ends_with(":") && text.size() > 10)
    text = text.substr(9, text.size() - 10);
  // 32 bytes are 43 base64 digits and one padding sign.
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  for (char c : text.substr(0, 43)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return std::nullopt;
  }
  return "sha-256=:" + std::string(text) + ":";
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
  // Values below 1 become the first page and ten rows a page, so neither the query nor set_pages
  // gets zero or a negative.
  if (page < 1) page = 1;
  if (page_z < 1) page_z = 10;
  Audit::AuditFilter filter;
  filter.Event = GetString("Event");
  filter.User = GetString("User");
  for (const auto& [name, last] : {std::pair{"Time_start", false}, std::pair{"Time_end", true}}) {
    const std::string text = GetString(name);
    // An empty bound leaves its side of the filter as it was, which is not an error.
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
  r.Page = page;
  lib::set_pages(r, found.cnt, page, page_z);
  answer(*this, 200, "ok!", [&r](json::Writer& w) { lib::write_json(w, r); });
}

void AuditController::Audit_Verify() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  Audit::ChainCheck check;
  // Only an error from the call is an outage; whatever `check` holds is sent with Code 200.
  if (std::error_code err = Audit::Read_Audit_Verify(admin.T_pid, check)) {
    ServeOutageJSON("mysql (audit)", err);
    return;
  }
  answer(*this, 200, "ok!", [&check](json::Writer& w) { Audit::write_json(w, check); });
}

// The file is hashed as its upload streams by (web/multipart), never held;
// a digest pasted instead is looked up as given.
void AuditController::Audit_Export_Check() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  std::optional<std::string> digest;
  std::optional<int64_t> bytes;
  // An uploaded file wins over a Digest sent with it. Only a file has a known size, so a pasted
  // digest leaves `bytes` empty and Bytes null in the answer.
  if (const web::FilePart* file = GetFile("File")) {
    digest = "sha-256=:" + digest::base64(file->sha256) + ":";
    bytes = static_cast<int64_t>(file->bytes);
  } else {
    digest = trail_digest(GetString("Digest"));
    if (!digest) {
      answer(*this, 202,
             "a file (File) or its SHA-256 (Digest, as sha-256=:…: or hexadecimal) is needed");
      return;
    }
  }
  std::optional<Audit::AuditRow> row;
  if (std::error_code err = Audit::Read_Audit_Export_ByDigest(admin.T_pid, *digest, row)) {
    ServeOutageJSON("mysql (audit)", err);
    return;
  }
  answer(*this, 200, "ok!", [&](json::Writer& w) {
    w.begin_object();
    w.member("Digest", *digest);
    w.key("Bytes");
    bytes ? w.integer(*bytes) : w.null();
    // With no row the answer is still Code 200, with Exported false and Export null.
    w.member("Exported", row.has_value());
    w.key("Export");
    row ? Audit::write_json(w, *row) : w.null();
    w.end_object();
  });
}

}  // namespace velmora::controllers
