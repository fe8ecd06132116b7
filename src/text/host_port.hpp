#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// "host:port" as every setting, peer entry and address in the service writes
// it: "[v6]:port" for IPv6, the port optional only where a caller says so.
namespace velmora::text {

enum class HostPortErrc {
  empty = 1,     // no text at all
  bad_brackets,  // "[::1", "[::1]x", "[host]:1" (brackets hold an IPv6 address only)
  bare_ipv6,     // "::1" or "::1:80": an IPv6 host needs brackets
  no_host,       // ":80" where the caller gives no host for it
  bad_host,      // a blank, control byte, '/', '@' or bracket in the host
  no_port,       // "host" or "host:" where a port is required
  bad_port,      // not 1-5 digits, or above 65535
  zero_port,     // port 0 where the caller does not take it
};
const std::error_category& host_port_category();
std::error_code make_error_code(HostPortErrc e);

/// What a caller takes besides "host:port".
struct HostPortRule {
  bool port_optional = false;  // "host" alone is taken, with `default_port`
  uint16_t default_port = 0;
  bool zero_port = false;         // ":0" is taken (a listener's "any free port")
  std::string_view empty_host{};  // what ":port" stands for ("127.0.0.1"); empty: refused
};

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

/// Splits `text` under `rule` into `out`; returns the HostPortErrc that says
/// what is wrong (its message reads after the address: "has no port").
[[nodiscard]] std::error_code parse_host_port(std::string_view text, HostPort& out,
                                              const HostPortRule& rule = {});

/// Splits a comma-separated list of "host:port" under `rule` into `out`, in
/// order; blanks around an item and empty items are ignored. Returns the
/// first item's HostPortErrc with that item in `bad_item`, or
/// HostPortErrc::empty when there is no item.
[[nodiscard]] std::error_code parse_host_port_list(std::string_view text,
                                                   std::vector<HostPort>& out,
                                                   const HostPortRule& rule = {},
                                                   std::string* bad_item = nullptr);

/// Whether `host` is an IPv4 or IPv6 literal (without brackets, no zone).
bool is_ip_literal(std::string_view host);

}  // namespace velmora::text

template <>
struct std::is_error_code_enum<velmora::text::HostPortErrc> : std::true_type {};
