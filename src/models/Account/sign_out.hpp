#pragma once

#include <string_view>

#include <system_error>

namespace velmora::models::Account {

/// Removes `Tokey` from the token cache, so that it resolves no more; a token
/// that is not live is no failure. Returns the cache's failure.
[[nodiscard]] std::error_code Redis_Tokey_Del(std::string_view Tokey);

}  // namespace velmora::models::Account
