/*
 * Splits address text into a host and a numeric port, reporting refusals as std::error_code values
 * in a category of its own. The single-address parser works on views into its input and checks in
 * a fixed order: brackets and colons, host bytes, port, then an empty host, so the first fault met
 * decides the code. The list parser applies it item by item and stops at the first failure.
 * Returning a bare HostPortErrc works because the enum is registered as an error code and converts
 * through make_error_code.
 */
#include "text/host_port.hpp"

#include <arpa/inet.h>

#include "text/ascii.hpp"

namespace velmora::text {
namespace {

class HostPortCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "host:port"; }
  std::string message(int ev) const override {
    switch (static_cast<HostPortErrc>(ev)) {
      case HostPortErrc::empty:
        return "is empty";
      case HostPortErrc::bad_brackets:
        return "has misplaced brackets";
      case HostPortErrc::bare_ipv6:
        return "needs brackets around its IPv6 host ([::1]:port)";
      case HostPortErrc::no_host:
        return "has no host";
      case HostPortErrc::bad_host:
        return "has a blank, control byte, '/', '@' or bracket in its host";
      case HostPortErrc::no_port:
        return "has no port";
      case HostPortErrc::bad_port:
        return "has an invalid port";
      case HostPortErrc::zero_port:
        return "has port 0";
    }
    return "is not host:port";
  }
  // Lets a caller compare any code of this category with std::errc::invalid_argument without
  // knowing HostPortErrc.
  std::error_condition default_error_condition(int) const noexcept override {
    return std::errc::invalid_argument;
  }
};

bool bad_host_byte(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and count as control bytes; as
  // unsigned they pass.
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' || u == 0x7f || c == '/' || c == '@' || c == '[' || c == ']';
}

}  // namespace

const std::error_category& host_port_category() {
  // Error categories compare by address, so every code must refer to this one instance.
  static const HostPortCategory category;
  return category;
}

std::error_code make_error_code(HostPortErrc e) {
  return {static_cast<int>(e), host_port_category()};
}

std::error_code parse_host_port(std::string_view text, HostPort& out, const HostPortRule& rule) {
  if (text.empty()) return HostPortErrc::empty;
  std::string_view host;
  std::string_view rest;  // ":port", or empty when no port was written
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return HostPortErrc::bad_brackets;
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return HostPortErrc::bad_brackets;
    // Also refuses "[]", so a bracketed host is never empty further down.
    if (host.find(':') == std::string_view::npos) return HostPortErrc::bad_brackets;
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
      return HostPortErrc::bare_ipv6;
    }
    // Without a colon the count is npos, which takes the whole text as the host.
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  for (const char c : host) {
    if (bad_host_byte(c)) return HostPortErrc::bad_host;
  }

  uint32_t port = rule.default_port;
  if (rest.empty()) {
    if (!rule.port_optional) return HostPortErrc::no_port;
  } else {
    const std::string_view digits = rest.substr(1);
    // "host:" is refused even when the port is optional; only leaving out the colon selects the
    // default.
    if (digits.empty()) return HostPortErrc::no_port;
    // Five digits reach 99999 at most, so the sum below cannot overflow; leading zeros count, so
    // "000080" is refused.
    if (digits.size() > 5) return HostPortErrc::bad_port;
    port = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return HostPortErrc::bad_port;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return HostPortErrc::bad_port;
    if (port == 0 && !rule.zero_port) return HostPortErrc::zero_port;
  }

  if (host.empty()) {
    if (rule.empty_host.empty()) return HostPortErrc::no_host;
    host = rule.empty_host;
  }
  // `out` is written only here, so a refusal leaves it as it was.
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(port);
  return {};
}

std::error_code parse_host_port_list(std::string_view text, std::vector<HostPort>& out,
                                     const HostPortRule& rule, std::string* bad_item) {
  out.clear();
  std::error_code error;
  for_each_item(text, ',', [&](std::string_view item) {
    HostPort hp;
    error = parse_host_port(item, hp, rule);
    if (error) {
      // Items parsed before the bad one stay in `out`.
      if (bad_item != nullptr) *bad_item = std::string(item);
      return false;
    }
    out.push_back(std::move(hp));
    return true;
  });
  if (!error && out.empty()) error = HostPortErrc::empty;
  return error;
}

bool is_ip_literal(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string h(host);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace velmora::text
