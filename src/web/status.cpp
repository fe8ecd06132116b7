/*
 * Tests for an outage first, so 503 wins over the other statuses.
 */
#include "web/status.hpp"

#include "error/kind.hpp"

namespace velmora::web {

int status_of(const std::error_code& ec) {
  if (error::is_outage(ec)) return 503;
  if (ec == error::Kind::bad_input) return 400;
  return 500;
}

}  // namespace velmora::web
