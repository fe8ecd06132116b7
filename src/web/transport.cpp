#include "web/transport.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "web/response_head.hpp"

namespace velmora::web {

using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kFileChunk = size_t{64} * 1024;
constexpr size_t kSendfileChunk = size_t{16} * 1024 * 1024;
constexpr uint64_t kLingerBytes = uint64_t{4} * 1024 * 1024;

// Sends `left` bytes of `fd` from `offset` inside the kernel. Returns false
// on a failure that must close the connection; leaves `left` above 0 when the
// file system or socket cannot do that and the caller must copy the rest.
awaitable<bool> send_file_in_kernel(tcp::socket& socket, int fd, uint64_t& offset, uint64_t& left) {
  beast::error_code blocking;
  socket.native_non_blocking(true, blocking);
  while (left > 0 && !blocking) {
    auto from = static_cast<off_t>(offset);
    const auto want = static_cast<size_t>(std::min<uint64_t>(left, kSendfileChunk));
    const ssize_t sent = ::sendfile(socket.native_handle(), fd, &from, want);
    if (sent > 0) {
      offset += static_cast<uint64_t>(sent);
      left -= static_cast<uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return false;  // the file is shorter than promised
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    asio::steady_timer timer(socket.get_executor(), kIoTimeout);
    auto ready =
        co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
    if (ready.index() != 0) co_return false;  // the client stopped reading
    if (auto [wec] = std::get<0>(ready); wec) co_return false;
  }
  co_return true;
}

// The copying path for the rest of the file region.
awaitable<bool> copy_file(beast::tcp_stream& stream, int fd, uint64_t offset, uint64_t left) {
  std::vector<char> chunk(kFileChunk);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    ssize_t got = ::pread(fd, chunk.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) co_return false;  // the length is promised: only closing is honest now
    stream.expires_after(kIoTimeout);
    auto [wec, wn] = co_await asio::async_write(
        stream, asio::buffer(chunk.data(), static_cast<size_t>(got)), kTuple);
    if (wec) co_return false;
    offset += static_cast<uint64_t>(got);
    left -= static_cast<uint64_t>(got);
  }
  co_return true;
}

}  // namespace

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

awaitable<bool> send_response(beast::tcp_stream& stream, Context& ctx, bool head, bool keep_alive) {
  auto& res = ctx.response;
  res.keep_alive(keep_alive);
  stream.expires_after(kIoTimeout);
  if (!head && !ctx.body_file.open()) {
    // One flat head beside the body: walking Beast's field list for each
    // write was a large part of a small answer's cost.
    std::string wire;
    append_response_head(res, wire);
    const std::string& body = ctx.shared_body ? *ctx.shared_body : res.body();
    const std::array<asio::const_buffer, 2> parts{asio::buffer(wire), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(stream, parts, kTuple);
    co_return !ec;
  }
  // Header alone, then the body (if any) from the file.
  http::response<http::empty_body> header(std::move(res.base()));
  http::response_serializer<http::empty_body> sr(header);
  auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
  if (ec) co_return false;
  if (head || !ctx.body_file.open()) co_return true;
  uint64_t offset = ctx.body_file.offset();
  uint64_t left = ctx.body_file.length();
  if (!co_await send_file_in_kernel(stream.socket(), ctx.body_file.fd(), offset, left)) {
    co_return false;
  }
  if (left == 0) co_return true;
  co_return co_await copy_file(stream, ctx.body_file.fd(), offset, left);
}

awaitable<bool> send_raw(beast::tcp_stream& stream, std::string_view bytes) {
  stream.expires_after(kIoTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !ec;
}

ReadDeadline::ReadDeadline(beast::tcp_stream& stream)
    : state_(std::make_shared<State>(State{&stream})), timer_(stream.get_executor()) {}

void ReadDeadline::arm(std::chrono::steady_clock::time_point at) {
  state_->passed = false;
  const uint64_t round = ++state_->round;
  timer_.expires_at(at);
  timer_.async_wait([weak = std::weak_ptr<State>(state_), round](const beast::error_code& ec) {
    const auto state = weak.lock();
    // A handler already queued when the deadline was disarmed sees no error.
    if (ec || !state || state->round != round) return;
    state->passed = true;
    beast::error_code ignored;
    state->stream->socket().cancel(ignored);
  });
}

bool ReadDeadline::disarm() {
  ++state_->round;
  timer_.cancel();
  return std::exchange(state_->passed, false);
}

awaitable<bool> wait_while_connected(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     std::chrono::milliseconds delay, size_t limit) {
  tcp::socket& socket = stream.socket();
  asio::steady_timer timer(socket.get_executor(), delay);
  for (;;) {
    if (buffer.size() >= limit) {
      co_await timer.async_wait(kTuple);
      co_return true;
    }
    // Looked at before waiting: the reactor reports a socket turning readable
    // once, and that may have been while nothing waited for it.
    char byte;
    const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) co_return false;  // the peer's end
    if (peeked < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return false;
      auto woke =
          co_await (socket.async_wait(tcp::socket::wait_read, kTuple) || timer.async_wait(kTuple));
      if (woke.index() == 1) co_return true;
      if (auto [wec] = std::get<0>(woke); wec) co_return false;
      continue;
    }
    // A next request: kept for when this answer has gone.
    beast::error_code rec;
    const size_t n = socket.read_some(buffer.prepare(beast::read_size(buffer, limit)), rec);
    if (rec) co_return false;
    buffer.commit(n);
  }
}

awaitable<void> linger(beast::tcp_stream& stream, std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  std::vector<char> sink(size_t{16} * 1024);
  uint64_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
}

}  // namespace velmora::web
