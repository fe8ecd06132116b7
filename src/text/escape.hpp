#pragma once

#include <string>
#include <string_view>

namespace velmora::text {

/// `text` with every control byte (below 0x20, and 0x7f) written as %XX, so
/// input cannot split a console line or forge one.
std::string escape_controls(std::string_view text);

}  // namespace velmora::text
