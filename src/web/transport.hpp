#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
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

/// A deadline for the reads of one connection that leaves the socket open
/// when it passes (the stream's own time-out closes it), so a late request can
/// still be answered. Pending reads end with operation_aborted then.
class ReadDeadline {
 public:
  explicit ReadDeadline(beast::tcp_stream& stream);
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  /// Cancels the stream's pending operations at `at` unless disarmed before.
  void arm(std::chrono::steady_clock::time_point at);
  /// Stops the deadline; returns whether it passed since arm().
  bool disarm();
  /// Whether the armed deadline has passed.
  bool passed() const { return state_->passed; }

 private:
  struct State {
    beast::tcp_stream* stream;
    uint64_t round = 0;  // a handler of an earlier arm() does nothing
    bool passed = false;
  };
  // Shared with the timer's handler, which may run after the connection ended.
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

/// Waits `delay`, or less when the peer closes the connection or it fails:
/// then returns false. Bytes the peer sends meanwhile (a next request) are
/// appended to `buffer`, up to `limit` bytes in it; beyond that only the
/// time is waited out.
asio::awaitable<bool> wait_while_connected(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                           std::chrono::milliseconds delay, size_t limit);

/// Reads and drops what the peer still sends, for up to `limit` or until it
/// closes, so that closing does not reset the connection before the peer
/// has read the answer. Call after shutting down the sending side.
asio::awaitable<void> linger(beast::tcp_stream& stream, std::chrono::milliseconds limit);

}  // namespace velmora::web
