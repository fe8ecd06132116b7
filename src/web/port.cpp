/*
 * Turns port text into a number, without checking its range.
 */
#include "web/port.hpp"

#include "text/integer.hpp"

namespace velmora::web {

int64_t port_setting(std::string_view text) { return text::parse_int64(text, false).value_or(0); }

}  // namespace velmora::web
