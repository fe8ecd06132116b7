// The multipart parser: the first line is the Content-Type, the rest the
// body. The body fed whole and fed in small chunks must give the same
// answer, since the network may split it anywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "web/multipart.hpp"

using velmora::web::MultipartParser;

namespace {

struct Outcome {
  MultipartParser::Status status;
  velmora::web::Values fields;
  uint64_t dropped;
};

Outcome run(const std::string& boundary, std::string_view body, size_t chunk) {
  // The memory counted includes the input not parsed yet, which depends on
  // how it arrives: a limit no input here reaches keeps the two runs alike.
  MultipartParser parser(boundary, uint64_t{64} << 20);
  auto status = MultipartParser::Status::ok;
  for (size_t at = 0; at < body.size() && status == MultipartParser::Status::ok; at += chunk) {
    status = parser.feed(body.substr(at, chunk));
  }
  if (status == MultipartParser::Status::ok) status = parser.finish();
  return {status, parser.fields(), parser.dropped_file_bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  if (eol == std::string_view::npos || input.empty()) return 0;
  const size_t chunk = 1 + static_cast<unsigned char>(input[0]) % 7;
  std::string boundary = velmora::web::multipart_boundary(input.substr(1, eol - 1));
  if (boundary.empty()) boundary = "xYz";
  const std::string_view body = input.substr(eol + 1);

  const Outcome whole = run(boundary, body, body.size() + 1);
  const Outcome split = run(boundary, body, chunk);
  FUZZ_CHECK(whole.status == split.status);
  if (whole.status == MultipartParser::Status::ok) {
    FUZZ_CHECK(whole.fields == split.fields);
    FUZZ_CHECK(whole.dropped == split.dropped);
  }
  return 0;
}
