#pragma once

#include <boost/beast/http/message.hpp>
#include <string_view>

namespace velmora::web {

namespace http = boost::beast::http;

/// What makes a request head unservable. Each one lets this server and a
/// proxy in front of it disagree on where the message ends, so the answer is
/// 400 and the connection is closed.
enum class HeadFault {
  none,
  transfer_coding,      // a coding other than a single, final "chunked"
  coding_in_http10,     // Transfer-Encoding in an HTTP/1.0 message
  coding_and_length,    // Transfer-Encoding beside Content-Length
  repeated_length,      // more than one Content-Length field line
  bad_length,           // a Content-Length that is not one decimal number
  missing_host,         // an HTTP/1.1 request without Host
  repeated_host,        // more than one Host field line
  user_info_in_target,  // an absolute-form target with user@ in it
};

/// Checks the framing fields and the target of a parsed request head; none
/// when it may be served.
[[nodiscard]] HeadFault check_request_head(const http::request_header<>& head);

/// A short text naming `fault`, for the log.
std::string_view describe(HeadFault fault);

}  // namespace velmora::web
