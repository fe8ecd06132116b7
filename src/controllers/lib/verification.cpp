/*
 * Resolves a request's token to an account and builds the cookie that carries a token.
 * Verification goes from token to uuid in the token cache, then from uuid to admin, and stops at
 * the first step that fails. The verdict starts as refused, so the early returns need to set
 * fields only for an outage.
 */
#include "controllers/lib/verification.hpp"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Account/tokey.hpp"
#include "text/escape.hpp"

namespace velmora::controllers::lib {

using models::Account::Admin;

Verified Verification(std::string_view GetCookie, std::string_view GetString) {
  Verified v;
  // A cookie that is not empty wins outright; GetString is not tried when the cookie's token turns
  // out to be unknown.
  std::string_view token = GetCookie.empty() ? GetString : GetCookie;
  if (token.empty()) return v;
  std::optional<std::string> uuid;
  // Here every error counts as an outage, while an unknown token comes back as success without a
  // uuid.
  if (std::error_code err = models::Account::Redis_Tokey_Get(token, uuid)) {
    v.verdict = Verdict::outage;
    v.error = err;
    v.store = "redis (token cache)";
    return v;
  }
  if (!uuid) return v;
  auto [admin, err] = models::Account::Read_Admin_ByUuid(*uuid);
  // Only outages are reported as such; the other errors of this lookup fall through to a refusal
  // below.
  if (error::is_outage(err)) {
    v.verdict = Verdict::outage;
    v.error = err;
    v.store = "mysql (admin)";
    return v;
  }
  if (err) return v;
  console::stdlog("登录 Admin_name 为： " + text::escape_controls(admin.T_name));
  v.verdict = Verdict::signed_in;
  v.admin = std::move(admin);
  return v;
}

std::string sign_in_cookie(std::string_view token, std::chrono::system_clock::time_point now) {
  // Fixed English names keep the date independent of the process locale; the tables follow
  // tm_wday, where 0 is Sunday, and tm_mon, where 0 is January.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr int kMaxAge = 3600;
  std::time_t expires = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(kMaxAge));
  std::tm tm{};
  gmtime_r(&expires, &tm);
  char date[40];
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d UTC", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  std::string out = "User_tokey=";
  out += token;
  out += "; Expires=";
  out += date;
  out += "; Max-Age=" + std::to_string(kMaxAge);
  out += "; Path=/";
  return out;
}

}  // namespace velmora::controllers::lib
