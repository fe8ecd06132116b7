#pragma once

#include <boost/beast/http/fields.hpp>
#include <span>
#include <string>
#include <string_view>

// The two client addresses of a request: the one shown in logs and on the
// failure page, and the one decisions about the client (sign-in throttling)
// are made on.
namespace velmora::web {

/// The first entry of the first X-Forwarded-For line without its port, else
/// `peer`: what the client says it is, for logs only.
[[nodiscard]] std::string client_address(const boost::beast::http::fields& headers,
                                         std::string_view peer);

/// `peer` unless it is one of `trusted`; then the X-Forwarded-For entries of
/// every line, in order, walked from the right past trusted proxies: the first
/// untrusted entry, else the leftmost. A malformed entry ends the walk with
/// the address to its right (the last one a trusted proxy wrote).
[[nodiscard]] std::string source_address(const boost::beast::http::fields& headers,
                                         std::string_view peer,
                                         std::span<const std::string> trusted);

}  // namespace velmora::web
