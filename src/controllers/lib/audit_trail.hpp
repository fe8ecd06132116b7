#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "models/Account/admin.hpp"

namespace velmora::controllers::lib {

/// Appends `event` by `account` (its company, uuid and name) from `address`
/// to the audit trail with `detail` (a JSON object's text, empty: {}).
/// Returns the failure, unprinted: the caller decides whether the action waits on it.
[[nodiscard]] std::error_code audit(const models::Account::Admin& account, std::string_view address,
                                    std::string_view event, std::string detail = {});

/// Appends a failed sign-in for the name as typed (cut to 256 bytes) to the
/// chain of `company` (0 when the name is no account's), without an account.
/// A failure is printed: the refusal does not wait on it.
void audit_failed_sign_in(int64_t company, std::string_view typed, std::string_view address);

/// Prints that the audit row of `event` could not be written.
void print_audit_failure(std::string_view event, const std::error_code& ec);

}  // namespace velmora::controllers::lib
