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

}  // namespace velmora::text
