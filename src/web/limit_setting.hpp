#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::web {

/// A limit setting: `text` as a decimal integer from 1 to `max`; anything
/// else (missing, not a number, 0, negative, too large) gives `fallback`.
uint64_t limit_setting(std::string_view text, uint64_t fallback, uint64_t max);

/// A list setting: the comma-separated items of `text`, blanks around them
/// removed and empty ones dropped; `fallback` when none is left.
std::vector<std::string> list_setting(std::string_view text, std::vector<std::string> fallback);

}  // namespace velmora::web
