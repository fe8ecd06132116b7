#pragma once

#include <boost/beast/http/message.hpp>
#include <string>

namespace velmora::web {

namespace http = boost::beast::http;

/// Appends the status line and the header fields of `res` as they go on the
/// wire, through the empty line that ends them, to `out`.
void append_response_head(const http::response_header<>& res, std::string& out);

}  // namespace velmora::web
