#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

#include "web/body_budget.hpp"
#include "web/context.hpp"

namespace velmora::web {

/// How reading a request body ended.
struct BodyRead {
  enum class Outcome {
    ok,           // read; its form values (if any) are in the context
    too_large,    // past the limit for its kind: 413
    over_budget,  // more than the memory budget has left: 503
    failed,       // not parsable as its content type says: 500
    unreadable,   // the framing broke or the connection failed
    closed,       // the connection failed before the body was asked for
  };
  Outcome outcome = Outcome::ok;
  std::string error;                    // failed: the text for the log
  bool consumed = true;                 // failed: the whole body was read
  boost::beast::error_code read_error;  // unreadable: what the read gave
};

/// Reads the body announced by the head in `parser`: a multipart form (up to
/// 1 GiB, 64 MiB of it in memory) or any other body (up to 64 MiB), parsed
/// into `ctx.form` when it is a URL-encoded form of POST, PUT or PATCH. The
/// bytes held in memory are taken from `reservation`. Afterwards the head
/// lives in `head` and `ctx.request_headers` points at it.
boost::asio::awaitable<BodyRead> read_body(boost::beast::tcp_stream& stream,
                                           boost::beast::flat_buffer& buffer,
                                           http::request_parser<http::empty_body>& parser,
                                           Context& ctx, BodyBudget::Reservation& reservation,
                                           std::optional<http::request_header<>>& head);

}  // namespace velmora::web
