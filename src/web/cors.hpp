#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// The cross-origin answer for one request.
struct CorsDecision {
  bool preflight = false;  // answer 200 with an empty body and stop
  HeaderList headers;      // added to the response either way
};

/// Applies the service's cross-origin policy (all origins, methods "*",
/// request headers Origin/Authorization/Access-Control-Allow-Origin, exposed
/// Content-Length/Access-Control-Allow-Origin, credentials, no max age).
CorsDecision cors_decide(std::string_view method, std::string_view request_method,
                         std::string_view request_headers);

/// Installs the cross-origin filter for `pattern` before routing.
void install_cors_filter(std::string_view pattern);

/// Whether the installed filter covers `path`; false when none is installed.
bool cors_applies(std::string_view path);

}  // namespace velmora::web
