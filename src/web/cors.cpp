#include "web/cors.hpp"

#include <array>
#include <cctype>
#include <optional>

#include "web/server.hpp"

namespace velmora::web {
namespace {

constexpr std::array<std::string_view, 3> kAllowHeaders = {"Origin", "Authorization",
                                                           "Access-Control-Allow-Origin"};
constexpr std::string_view kAllowHeadersJoined = "Origin,Authorization,Access-Control-Allow-Origin";
constexpr std::string_view kExposeJoined = "Content-Length,Access-Control-Allow-Origin";

// Written once during start-up, before the listener opens.
std::optional<std::string>& filter_pattern() {
  static std::optional<std::string> p;
  return p;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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
    size_t i = 0;
    while (i <= request_headers.size()) {
      size_t j = request_headers.find(',', i);
      if (j == std::string_view::npos) j = request_headers.size();
      std::string_view name = trim(request_headers.substr(i, j - i));
      i = j + 1;
      for (auto a : kAllowHeaders) {
        if (!name.empty() && iequals(name, a)) {
          if (!allowed.empty()) allowed.push_back(',');
          allowed.append(name);
          break;
        }
      }
    }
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
