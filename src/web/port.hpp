#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::web {

/// HTTPPort text as a decimal integer; missing or not a number gives 0.
int64_t port_setting(std::string_view text);

}  // namespace velmora::web
