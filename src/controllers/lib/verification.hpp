#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "models/Account/admin.hpp"

namespace velmora::controllers::lib {

/// Whether the request's token (the cookie when not empty, else the request
/// value) belongs to a signed-in account, and that account; false and an
/// empty account otherwise.
[[nodiscard]] std::pair<bool, models::Account::Admin> Verification(std::string_view GetCookie,
                                                                   std::string_view GetString);

/// The Set-Cookie value carrying `token` for one hour from `now`.
[[nodiscard]] std::string sign_in_cookie(std::string_view token,
                                         std::chrono::system_clock::time_point now);

}  // namespace velmora::controllers::lib
