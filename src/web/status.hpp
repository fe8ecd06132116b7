#pragma once

#include <system_error>

namespace velmora::web {

/// The HTTP status that answers a failure `ec`: 503 for an outage of a
/// server this process depends on, 400 for input that cannot be served,
/// 500 for anything else.
int status_of(const std::error_code& ec);

}  // namespace velmora::web
