#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "models/Account/admin.hpp"

namespace velmora::controllers::lib {

/// What a request's token says about its caller.
enum class Verdict {
  signed_in,
  refused,  // no token, an unknown or expired one, or no active account
  outage,   // the token cache or the account's store could not answer
};

struct Verified {
  Verdict verdict = Verdict::refused;
  models::Account::Admin admin;  // only when signed in
  std::error_code error;         // the failure of an outage
  const char* store = "";        // which store failed: "redis (token cache)", ...
};

/// Resolves the request's token (the cookie when not empty, else the request
/// value) to its account. Writes the sign-in trace when signed in.
[[nodiscard]] Verified Verification(std::string_view GetCookie, std::string_view GetString);

/// The Set-Cookie value carrying `token` for one hour from `now`.
[[nodiscard]] std::string sign_in_cookie(std::string_view token,
                                         std::chrono::system_clock::time_point now);

}  // namespace velmora::controllers::lib
