#include "web/body_reader.hpp"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <memory>

#include "text/ascii.hpp"
#include "web/multipart.hpp"
#include "web/transport.hpp"
#include "web/url.hpp"

namespace velmora::web {

using asio::awaitable;
using Outcome = BodyRead::Outcome;

namespace {

constexpr uint64_t kMemoryBodyLimit = 67108864;       // 64 MiB
constexpr uint64_t kMultipartBodyLimit = 1073741824;  // 1 GiB
constexpr size_t kChunk = size_t{64} * 1024;

BodyRead ended(Outcome outcome) {
  BodyRead r;
  r.outcome = outcome;
  return r;
}

BodyRead failed(std::string text, bool consumed) {
  BodyRead r = ended(Outcome::failed);
  r.error = std::move(text);
  r.consumed = consumed;
  return r;
}

// A client that waits for "100 Continue" would stall before sending the body
// it announced; only a body that will be read gets the go-ahead.
awaitable<bool> expect_continue(beast::tcp_stream& stream, const Context& ctx, unsigned version) {
  if (version < 11 || !text::iequals(text::trim_blanks(ctx.header("Expect")), "100-continue")) {
    co_return true;
  }
  co_return co_await send_raw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
}

// Reads the body in chunks and hands each to `take`, which returns ok to go on.
template <class Take>
awaitable<BodyRead> read_chunks(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                http::request_parser<http::buffer_body>& bp, Take take) {
  // No larger than a body of known length, and not zeroed: a small form
  // post would otherwise clear 64 KiB it never uses.
  const auto length = bp.content_length();
  const size_t size =
      length ? static_cast<size_t>(std::clamp<uint64_t>(*length, 1, kChunk)) : kChunk;
  const auto chunk = std::make_unique_for_overwrite<char[]>(size);
  while (!bp.is_done()) {
    bp.get().body().data = chunk.get();
    bp.get().body().size = size;
    stream.expires_after(kIoTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, bp, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    size_t got = size - bp.get().body().size;
    if (ec == http::error::body_limit) co_return ended(Outcome::too_large);
    if (ec) {
      BodyRead r = ended(Outcome::unreadable);
      r.read_error = ec;
      co_return r;
    }
    BodyRead r = take(std::string_view(chunk.get(), got), bp.is_done());
    if (r.outcome != Outcome::ok) co_return r;
  }
  co_return ended(Outcome::ok);
}

awaitable<BodyRead> read_multipart(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   http::request_parser<http::buffer_body>& bp, Context& ctx,
                                   BodyBudget::Reservation& reservation,
                                   const std::string& boundary) {
  MultipartParser mp(boundary, kMemoryBodyLimit);
  auto r = co_await read_chunks(stream, buffer, bp, [&](std::string_view data, bool done) {
    auto st = mp.feed(data);
    if (st == MultipartParser::Status::too_large) return ended(Outcome::too_large);
    if (st == MultipartParser::Status::malformed) return failed(mp.error(), done);
    if (!reservation.grow_to(mp.held_bytes())) return ended(Outcome::over_budget);
    return ended(Outcome::ok);
  });
  if (r.outcome != Outcome::ok) co_return r;
  if (mp.finish() != MultipartParser::Status::ok) co_return failed(mp.error(), true);
  ctx.form = mp.fields();
  co_return r;
}

awaitable<BodyRead> read_in_memory(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   http::request_parser<http::buffer_body>& bp, Context& ctx,
                                   BodyBudget::Reservation& reservation,
                                   const std::string& content_type) {
  std::string body;
  auto r = co_await read_chunks(stream, buffer, bp, [&](std::string_view data, bool) {
    if (!reservation.grow_to(body.size() + data.size())) return ended(Outcome::over_budget);
    body.append(data);
    return ended(Outcome::ok);
  });
  if (r.outcome != Outcome::ok) co_return r;
  const auto& m = ctx.request_method;
  if ((m == "POST" || m == "PUT" || m == "PATCH") &&
      media_type(content_type) == "application/x-www-form-urlencoded" &&
      !parse_urlencoded(body, ctx.form, true)) {
    co_return failed("invalid URL escape in the request body", true);
  }
  co_return r;
}

}  // namespace

awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              http::request_parser<http::empty_body>& parser, Context& ctx,
                              BodyBudget::Reservation& reservation,
                              std::optional<http::request_header<>>& head) {
  const std::string content_type(parser.get()[http::field::content_type]);
  const unsigned version = parser.get().version();
  const auto length = parser.content_length();
  const bool multipart = content_type.find("multipart/form-data") != std::string::npos;
  const uint64_t limit = multipart ? kMultipartBodyLimit : kMemoryBodyLimit;
  if (length && *length > limit) co_return ended(Outcome::too_large);
  std::string boundary;
  if (multipart) {
    boundary = multipart_boundary(content_type);
    if (boundary.empty()) co_return failed("multipart: no boundary", false);
  } else if (length && !reservation.grow_to(*length)) {
    // Known ahead: refused before the client is told to send it.
    co_return ended(Outcome::over_budget);
  }
  if (!co_await expect_continue(stream, ctx, version)) co_return ended(Outcome::closed);

  http::request_parser<http::buffer_body> bp(std::move(parser));
  bp.body_limit(limit);
  ctx.request_headers = &bp.get();
  BodyRead r;
  if (multipart) {
    r = co_await read_multipart(stream, buffer, bp, ctx, reservation, boundary);
  } else {
    r = co_await read_in_memory(stream, buffer, bp, ctx, reservation, content_type);
  }
  head.emplace(std::move(bp.get().base()));
  ctx.request_headers = &*head;
  co_return r;
}

}  // namespace velmora::web
