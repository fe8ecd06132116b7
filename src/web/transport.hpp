#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <string_view>

#include "web/context.hpp"

namespace velmora::web {

namespace asio = boost::asio;
namespace beast = boost::beast;

/// How long one read or write on a connection may wait.
inline constexpr auto kIoTimeout = std::chrono::seconds(60);

/// Completion token of the connection coroutines: errors come back as values.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// Whether `ec` is a protocol error of the HTTP parser (not of the socket).
bool is_http_error(const beast::error_code& ec);

/// Sends the answer in `ctx` (from its file region when set, headers only for
/// HEAD). Returns false when the connection failed and must be closed.
asio::awaitable<bool> send_response(beast::tcp_stream& stream, Context& ctx, bool head,
                                    bool keep_alive);

/// Writes `bytes` as they are. Returns false when the write failed.
asio::awaitable<bool> send_raw(beast::tcp_stream& stream, std::string_view bytes);

/// Reads and drops what the peer still sends, for up to `limit` or until it
/// closes, so that closing does not reset the connection before the peer
/// has read the answer. Call after shutting down the sending side.
asio::awaitable<void> linger(beast::tcp_stream& stream, std::chrono::milliseconds limit);

}  // namespace velmora::web
