/*
 * Turns one signed-in request into a stored review of a sensor excursion, tied to a row of the
 * audit trail. The form fields are checked first, then the password, and only then is the
 * excursion looked up in a newly read summary, so the stored figures come from the measurements
 * and not from the request. The trail row is written before the review because the review carries
 * its sequence number. Input that is turned down goes through one path that records it and answers
 * 202, while an outage is answered as such and leaves no refusal in the trail.
 */
#include "controllers/ReviewController.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "conf/config.hpp"
#include "conf/settings.hpp"
#include "controllers/lib/audit_trail.hpp"
#include "controllers/lib/jsons.hpp"
#include "error/kind.hpp"
#include "models/Account/sign_in_throttle.hpp"
#include "models/Audit/audit.hpp"
#include "models/Device/device_summary.hpp"
#include "models/Device/excursion_review.hpp"
#include "models/gtime.hpp"

namespace velmora::controllers {
namespace {

namespace Device = models::Device;
namespace Audit = models::Audit;

// `j` lives on this stack frame and the writer holds it by reference, so the writer must have run
// by the time ServeJSON returns.
void answer(web::Controller& c, int16_t code, std::string msg,
            std::function<void(json::Writer&)> data = {}) {
  const lib::JSONS j{code, std::move(msg), std::move(data)};
  c.ServeJSON([&j](json::Writer& w) { lib::write_json(w, j); });
}

// The array's length is deduced from the argument. The match is exact, so a difference in case or
// a stray space counts as not listed.
template <size_t N>
bool listed(const std::string_view (&list)[N], std::string_view v) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

// The excursion of `s` with this quantity whose start is `start`: an ISO
// 8601 text with its offset names the instant, a wall-clock text (as the
// summary's "Start") the first excursion starting at that reading.
const Device::SummaryExcursion* find_excursion(const Device::DeviceSummary& s, bool humidity,
                                               const std::string& start) {
  const std::optional<models::Time> instant = models::Time::parse_rfc3339(start);
  for (const Device::SummaryExcursion& e : s.Excursions) {
    if (e.humidity != humidity) continue;
    // 2024-03-01T10:00:00+02:00 and 2024-03-01T08:00:00Z are the same second and find the same
    // excursion; a fraction such as 08:00:00.5Z matches none, since starts are compared as whole
    // seconds. A wall-clock reading can occur twice when clocks are set back, and only the form
    // with an offset tells those two apart.
    if (instant ? e.Start.at == instant->unix_seconds && instant->nanos == 0
                : Device::wall_text(e.Start.wall()) == start) {
      // Points into `s`, so the summary must outlive the result and its list must stay unchanged.
      return &e;
    }
  }
  return nullptr;
}

}  // namespace

void ReviewController::refuse(const models::Account::Admin& admin, std::string_view why,
                              std::string msg, const std::string& excursion) {
  // The trail gets the short code `why` and the client the readable `msg`. The excursion is
  // written as the request named it, because it may not exist.
  const std::string detail = Audit::detail_json([&](json::Writer& w) {
    w.member("Why", why);
    w.key("Excursion");
    w.string(excursion);
  });
  // A refusal stands whether or not the trail can hold it.
  if (std::error_code err = lib::audit(admin, source_address(), Audit::kReviewRefused, detail)) {
    lib::print_audit_failure(Audit::kReviewRefused, err);
  }
  answer(*this, 202, std::move(msg));
}

void ReviewController::Excursion_Review() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  const std::string T_sn = GetString("T_sn");
  const int64_t T_id = GetInt64("T_id");
  const std::string quantity = GetString("Quantity");
  const std::string start = GetString("Start");
  const std::string reason = GetString("Reason");
  const std::string impact = GetString("Impact");
  const std::string comment = GetString("Comment");
  const std::string password = GetString("Password");
  // What the trail names the excursion by, as it was asked for.
  const std::string excursion = T_sn + "," + std::to_string(T_id) + " " + quantity + " " + start;

  // The form checks run before the password is looked at, so a mistyped form does not count as a
  // sign-in attempt.
  if (quantity != "T" && quantity != "RH") {
    refuse(admin, "bad_input", "Quantity is T or RH", excursion);
    return;
  }
  if (!listed(Device::kReviewReasons, reason)) {
    refuse(admin, "bad_input", "Reason is not one of the list", excursion);
    return;
  }
  if (!listed(Device::kReviewImpacts, impact)) {
    refuse(admin, "bad_input", "Impact is not one of the list", excursion);
    return;
  }
  if (!Device::acceptable_review_comment(comment)) {
    refuse(admin, "bad_input", "Comment is 1 to 2000 characters of text", excursion);
    return;
  }

  // The signature: the password checked as sign-in checks it, and counted
  // by the same throttle, so a review cannot be used to guess it faster.
  auto [name_err, name] = models::Account::Read_AdminSignInName(admin.T_user);
  if (error::is_outage(name_err)) {
    ServeOutageJSON("mysql (admin)", name_err);
    return;
  }
  // Opened before the password is checked, so that the delay it asks for applies to this very
  // attempt.
  const models::Account::SignInAttempt attempt(name, admin.T_user, source_address());
  DelayAnswer(attempt.delay());
  auto [pass_err, signer] = models::Account::Read_AdminLogin_verification(admin.T_user, password);
  if (error::is_outage(pass_err)) {
    // An outage says nothing about the password, so the attempt is taken back.
    attempt.withdrawn();
    ServeOutageJSON("mysql (admin)", pass_err);
    return;
  }
  // A password that leads to an account other than the signed-in one is refused just like a wrong
  // one.
  if (pass_err || signer.T_uuid != admin.T_uuid) {
    refuse(admin, "password", "password wrong", excursion);
    return;
  }
  // Settled here, so a later refusal over a missing excursion does not weigh as a failed password.
  attempt.succeeded();

  // The excursion as its sensor's summary shows it over the period the
  // page asked for (none: the whole record).
  Device::SummarySettings settings;
  // The same two settings as the summary endpoint uses; with others, the excursion the reviewer
  // saw might not be found here. The offline limit is set in minutes and passed in seconds: 15
  // becomes 900.
  settings.activation_kJmol = conf::decimal("MKT_ActivationEnergy");
  settings.offline_after_s = conf::number("Status_OfflineMinutes") * 60;
  std::vector<Device::DeviceSummary> sensors;
  // A sensor list with a single entry: serial ABC123 and id 2 give "ABC123,2|".
  const std::string T_snid = T_sn + "," + std::to_string(T_id) + "|";
  if (std::error_code err = Device::Read_DeviceSensor_Summary(
          admin.T_pid, T_snid, GetString("Time_start"), GetString("Time_end"), sensors,
          std::time(nullptr), settings)) {
    ServeOutageJSON("mysql (measurements)", err);
    return;
  }
  const Device::SummaryExcursion* e =
      sensors.empty() ? nullptr : find_excursion(sensors.front(), quantity == "RH", start);
  if (e == nullptr) {
    refuse(admin, "no_excursion", "no such excursion in the sensor's summary", excursion);
    return;
  }

  Device::ExcursionReview r;
  r.T_pid = admin.T_pid;
  r.T_sn = sensors.front().T_sn;
  r.T_id = sensors.front().T_id;
  r.T_quantity = quantity;
  // The start is kept twice: as the instant, and as text with its offset, which preserves the
  // local reading.
  r.T_start = e->Start.at;
  r.T_start_at = models::iso_text(e->Start.wall(), e->Start.offset);
  r.T_kind = Device::state_name(e->Kind);
  r.T_duration = e->End.at - e->Start.at;
  r.T_peak = e->Peak;
  r.T_limit = e->Limit;
  r.T_reason = reason;
  r.T_impact = impact;
  r.T_comment = comment;
  r.T_meaning = Device::kReviewMeaning;
  r.T_uuid = admin.T_uuid;
  r.T_name = admin.T_name;
  r.T_at = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // Must run before the new review is added, or the latest one found could be the review itself.
  // Zero stands for no earlier review and is written as null below.
  if (std::error_code err = Device::Read_ExcursionReview_Latest(r, r.T_supersedes)) {
    ServeOutageJSON("mysql (reviews)", err);
    return;
  }
  // The trail first: a review it does not hold is not recorded.
  const std::string detail = Audit::detail_json([&](json::Writer& w) {
    w.member("T_sn", r.T_sn);
    w.member("T_id", r.T_id);
    w.member("Quantity", r.T_quantity);
    w.member("Start", r.T_start_at);
    w.member("Kind", r.T_kind);
    w.member("Duration_s", r.T_duration);
    w.member("Peak", r.T_peak);
    w.member("Limit", r.T_limit);
    w.member("Reason", r.T_reason);
    w.member("Impact", r.T_impact);
    w.member("Meaning", r.T_meaning);
    w.key("Supersedes");
    if (r.T_supersedes != 0) {
      w.integer(r.T_supersedes);
    } else {
      w.null();
    }
  });
  Audit::AuditEvent event;
  event.T_pid = admin.T_pid;
  event.T_uuid = admin.T_uuid;
  event.T_name = admin.T_name;
  event.T_addr = source_address();
  event.T_event = Audit::kReview;
  event.T_detail = detail;
  Audit::AuditRow row;
  if (std::error_code err = Audit::Add_Audit_Event(event, &row)) {
    ServeOutageJSON("mysql (audit)", err);
    return;
  }
  // The sequence number exists only once the trail row is written, so this link cannot be set
  // earlier.
  r.T_audit = row.T_seq;
  if (std::error_code err = Device::Add_ExcursionReview(r)) {
    ServeOutageJSON("mysql (reviews)", err);
    return;
  }
  answer(*this, 200, "ok!", [&r](json::Writer& w) {
    w.begin_object();
    w.member("Id", r.Id);
    w.member("Meaning", r.T_meaning);
    w.member("At", models::utc_ms_text(r.T_at));
    w.key("Supersedes");
    if (r.T_supersedes != 0) {
      w.integer(r.T_supersedes);
    } else {
      w.null();
    }
    w.member("Audit_seq", r.T_audit);
    w.end_object();
  });
}

}  // namespace velmora::controllers
