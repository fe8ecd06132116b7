#pragma once

#include <system_error>

// What a failure means to the caller, whatever module reported it. Each
// module keeps its own error enum and category and maps its codes onto these
// kinds (default_error_condition), so the web layer can answer an outage with
// 503 without knowing which store failed.
namespace velmora::error {

enum class Kind {
  outage = 1,  // a server could not be reached or stopped answering: retry later
  rejected,    // the server answered and refused (a statement, a command)
  bad_input,   // what the client sent cannot be served
  internal,    // a fault of this process or its host (no randomness, no memory)
};

}  // namespace velmora::error

template <>
struct std::is_error_condition_enum<velmora::error::Kind> : std::true_type {};

namespace velmora::error {

const std::error_category& kind_category();
std::error_condition make_error_condition(Kind k);

/// True when `ec` is a failure of a server this process depends on.
inline bool is_outage(const std::error_code& ec) { return ec == Kind::outage; }

}  // namespace velmora::error
