#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora::models::Account {

/// Lifetime of a token entry, restarted by each resolution.
inline constexpr int64_t kTokeyCacheSeconds = 7200;

/// Fills the span with random bytes; returns the failure of the source.
using RandomSource = std::function<std::error_code(std::span<uint8_t>)>;

/// Bytes from getrandom(2), retried on EINTR and short reads; the errno of a
/// failure in system_category (a fault of this host, not of a store).
[[nodiscard]] std::error_code system_random(std::span<uint8_t> out);

/// Replaces the random source of new tokens (tests); an empty function
/// restores the system source.
void set_random_source(RandomSource source);

/// The version-4 UUID text of 16 bytes (version and variant bits applied).
[[nodiscard]] std::string format_token(std::array<uint8_t, 16> bytes);

/// A new token mapped to `Uuid` in the token cache for 7200 s; empty text and
/// the failure when the random source fails or the token cache cannot be
/// asked or written (then nothing was stored).
[[nodiscard]] std::pair<std::string, std::error_code> Add_Tokey_Set(std::string_view Uuid);

/// The account uuid behind a live token in `uuid`, renewing it for 7200 s;
/// nothing (without a Redis command for tokens under 10 bytes) when unknown.
/// Returns the token cache's failure, including one of the renewal.
[[nodiscard]] std::error_code Redis_Tokey_Get(std::string_view Tokey,
                                              std::optional<std::string>& uuid);

}  // namespace velmora::models::Account
