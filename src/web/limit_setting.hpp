#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::web {

/// A limit setting: `text` as a decimal integer from 1 to `max`; anything
/// else (missing, not a number, 0, negative, too large) gives `fallback`.
uint64_t limit_setting(std::string_view text, uint64_t fallback, uint64_t max);

}  // namespace velmora::web
