/*
 * Computes the cross-origin response headers for a request and tells which paths get them.
 * install_cors_filter stores one pattern for the whole process, cors_applies tests a path against
 * it, and cors_decide builds the headers from its arguments alone, without looking at the pattern.
 * The pattern has no lock, so it must be stored before other threads start asking.
 */
#include "web/cors.hpp"

#include <array>
#include <optional>

#include "text/ascii.hpp"

namespace velmora::web {
namespace {

// The names a preflight may ask for; kAllowHeadersJoined must spell out the same list.
constexpr std::array<std::string_view, 3> kAllowHeaders = {"Origin", "Authorization",
                                                           "Access-Control-Allow-Origin"};
constexpr std::string_view kAllowHeadersJoined = "Origin,Authorization,Access-Control-Allow-Origin";
constexpr std::string_view kExposeJoined = "Content-Length,Access-Control-Allow-Origin";

// Written once during start-up, before the listener opens.
std::optional<std::string>& filter_pattern() {
  static std::optional<std::string> p;
  return p;
}

}  // namespace

void install_cors_filter(std::string_view pattern) { filter_pattern() = std::string(pattern); }

bool cors_applies(std::string_view path) {
  const auto& p = filter_pattern();
  if (!p) return false;
  if (*p == "*") return true;
  if (p->ends_with('*')) return path.starts_with(std::string_view(*p).substr(0, p->size() - 1));
  return path == *p;
}

CorsDecision cors_decide(std::string_view method, std::string_view request_method,
                         std::string_view request_headers) {
  CorsDecision d;
  if (method == "OPTIONS" && (!request_method.empty() || !request_headers.empty())) {
    d.preflight = true;
    d.headers.emplace_back("Access-Control-Allow-Origin", "*");
    d.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    if (request_method == "*") d.headers.emplace_back("Access-Control-Allow-Methods", "*");
    std::string allowed;
    text::for_each_item(request_headers, ',', [&](std::string_view name) {
      for (auto a : kAllowHeaders) {
        if (text::iequals(name, a)) {
          if (!allowed.empty()) allowed.push_back(',');
          // The name goes back as the client spelled it: "origin, X-Foo" gives "origin", and a
          // list with no known name gives no Allow-Headers at all.
          allowed.append(name);
          break;
        }
      }
      return true;
    });
    if (!allowed.empty()) d.headers.emplace_back("Access-Control-Allow-Headers", allowed);
    d.headers.emplace_back("Access-Control-Expose-Headers", std::string(kExposeJoined));
    return d;
  }
  d.headers.emplace_back("Access-Control-Allow-Origin", "*");
  d.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  d.headers.emplace_back("Access-Control-Allow-Methods", "*");
  d.headers.emplace_back("Access-Control-Allow-Headers", std::string(kAllowHeadersJoined));
  d.headers.emplace_back("Access-Control-Expose-Headers", std::string(kExposeJoined));
  return d;
}

}  // namespace velmora::web
