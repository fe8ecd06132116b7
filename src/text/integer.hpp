#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::text {

/// Parses an optional sign followed by one or more decimal digits and nothing
/// else. Nothing when the text is not of that form; a value beyond the
/// signed 64-bit range is clamped to the nearest limit when `clamp` is set,
/// otherwise nothing.
std::optional<int64_t> parse_int64(std::string_view s, bool clamp);

/// parse_int64 with clamping, 0 when the text is no integer (the rule for
/// request and row texts).
int64_t to_int64(std::string_view s);

}  // namespace velmora::text
