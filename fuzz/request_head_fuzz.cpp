// The request head as the server reads it: Beast's request_parser over an
// empty body with the server's header limit and no body limit, fed the way
// a read loop feeds it (a growing window of what has arrived). The first
// byte sets how much arrives at a time.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.hpp"

namespace http = boost::beast::http;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;  // the listener's limit

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  ++data;
  --size;

  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  size_t used = 0;
  size_t arrived = 0;
  while (!parser.is_header_done()) {
    if (arrived == size) return 0;  // the client stopped mid-head
    arrived = std::min(size, arrived + step);
    for (;;) {
      const size_t n = parser.put(boost::asio::buffer(data + used, arrived - used), ec);
      used += n;
      FUZZ_CHECK(used <= arrived);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return 0;
      if (parser.is_header_done() || n == 0) break;
    }
  }
  const auto& req = parser.get();
  (void)req.method_string();
  (void)req.target();
  (void)req.keep_alive();
  (void)parser.content_length();
  (void)parser.chunked();
  for (const auto& field : req) {
    (void)field.name_string();
    (void)field.value();
  }
  return 0;
}
