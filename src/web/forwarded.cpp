/*
 * Works out a request's client address from the connection's peer and the X-Forwarded-For header.
 * client_address only cuts text and checks nothing, while source_address parses each entry it
 * visits and goes on past an address only if it is a trusted proxy. Both come down to the peer
 * when the header is absent, and neither keeps state between calls.
 */
#include "web/forwarded.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <vector>

#include "text/ascii.hpp"

namespace velmora::web {
namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;

// Ports are decimal, 1 to 5 digits, at most 65535.
bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // At most five digits get here, so stoul can neither throw nor overflow.
  return std::stoul(std::string(s)) <= 65535;
}

// Takes "[v6]", "[v6]:port", "v4:port" or a bare address and drops the port, which must still be
// valid; a bad one makes the whole entry unreadable.
std::optional<ip::address> parse_address(std::string_view entry) {
  boost::system::error_code ec;
  ip::address addr;
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
    addr = ip::make_address_v6(std::string(entry.substr(1, close - 1)), ec);
  } else if (const size_t colon = entry.find(':');
             colon != std::string_view::npos &&
             entry.find(':', colon + 1) == std::string_view::npos) {
    // One colon: IPv4 with a port; an IPv6 address has at least two.
    if (!is_port(entry.substr(colon + 1))) return std::nullopt;
    addr = ip::make_address_v4(std::string(entry.substr(0, colon)), ec);
  } else {
    addr = ip::make_address(std::string(entry), ec);
  }
  if (ec) return std::nullopt;
  // An IPv4 address in its IPv6-mapped form becomes plain IPv4; otherwise it would never equal the
  // same proxy written as IPv4 in the trusted list.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  return addr;
}

bool is_trusted(const ip::address& addr, std::span<const std::string> trusted) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const std::string& t) {
    // A trusted entry that does not parse matches nothing.
    const auto proxy = parse_address(t);
    return proxy && *proxy == addr;
  });
}

}  // namespace

std::string client_address(const http::fields& headers, std::string_view peer) {
  auto it = headers.find("X-Forwarded-For");
  if (it == headers.end()) return std::string(peer);
  std::string_view v(it->value().data(), it->value().size());
  v = v.substr(0, v.find(','));
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty()) return std::string(peer);
  if (v.front() == '[') {
    size_t close = v.find(']');
    if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
  }
  // Only a single colon marks a port; with two or more the text is taken as a bare IPv6 address
  // and stays whole.
  size_t colon = v.find(':');
  if (colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos) {
    v = v.substr(0, colon);
  }
  return std::string(v);
}

std::string source_address(const http::fields& headers, std::string_view peer,
                           std::span<const std::string> trusted) {
  const auto from = parse_address(peer);
  if (!from || !is_trusted(*from, trusted)) return std::string(peer);
  std::vector<std::string_view> entries;
  const auto [first, end] = headers.equal_range("X-Forwarded-For");
  for (auto line = first; line != end; ++line) {
    text::for_each_item(std::string_view(line->value().data(), line->value().size()), ',',
                        [&](std::string_view entry) {
                          entries.push_back(entry);
                          return true;
                        });
  }
  // Each proxy appends the address it was reached from, so only the entries
  // right of the first untrusted one were written by proxies we trust.
  ip::address last = *from;
  // With A and B trusted, peer A and entries "X, Y, B", the walk passes B, stops at Y and answers
  // Y; X is never read.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    // Nothing left of a malformed entry was checked by a trusted proxy.
    const auto addr = parse_address(*it);
    if (!addr) break;
    last = *addr;
    if (!is_trusted(last, trusted)) break;
  }
  return last.to_string();
}

}  // namespace velmora::web
