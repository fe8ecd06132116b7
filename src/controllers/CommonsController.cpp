/*
 * Gives the controllers their shared answers for a store that is down and for a request without a
 * valid sign-in. Both outage answers print the store and its error to the console, then send 503
 * with Retry-After; signed_in uses the JSON one when the sign-in itself cannot be checked.
 */
#include "controllers/CommonsController.hpp"

#include <string>

#include "console/console.hpp"
#include "controllers/lib/jsons.hpp"
#include "controllers/lib/verification.hpp"
#include "web/pages.hpp"

namespace velmora::controllers {
namespace {

void print_outage(std::string_view store, const std::error_code& ec) {
  console::out("store unavailable: " + std::string(store) + ": " + ec.message());
}

// The store is expected back soon: clients may ask again in a second.
constexpr std::string_view kRetryAfter = "1";

}  // namespace

void CommonsController::ServeOutageJSON(std::string_view store, const std::error_code& ec) {
  print_outage(store, ec);
  AddHeader("Retry-After", kRetryAfter);
  const lib::JSONS j{503, "service unavailable", {}};
  ServeJSON(503, [&j](json::Writer& w) { lib::write_json(w, j); });
}

void CommonsController::ServeOutagePage(std::string_view store, const std::error_code& ec) {
  print_outage(store, ec);
  AddHeader("Retry-After", kRetryAfter);
  ServeText(503, "text/html; charset=utf-8", web::error_page(503));
}

// `admin` is written only when this returns true. On false an answer has been served, so the
// caller must return without serving another.
bool CommonsController::signed_in(models::Account::Admin& admin) {
  lib::Verified v = lib::Verification(GetCookie("User_tokey"), GetString("User_tokey"));
  switch (v.verdict) {
    case lib::Verdict::signed_in:
      admin = std::move(v.admin);
      return true;
    case lib::Verdict::outage:
      ServeOutageJSON(v.store, v.error);
      return false;
    case lib::Verdict::refused:
      break;
  }
  // No HTTP status is passed here; 201 is the envelope's Code.
  const lib::JSONS j{201, "User_tokey Err!", {}};
  ServeJSON([&j](json::Writer& w) { lib::write_json(w, j); });
  return false;
}

}  // namespace velmora::controllers
