/*
 * Looks for request heads whose framing or target is ambiguous. One pass over the fields counts
 * Content-Length, Host and Transfer-Encoding entries, then the tests run in a fixed order and the
 * first that fails names the fault. The session loop calls this before it handles a request; on a
 * fault it logs the describe() text, answers 400 and closes the connection.
 */
#include "web/request_head.hpp"

#include "text/ascii.hpp"

namespace velmora::web {
namespace {

// A sign, a blank or a list such as "5, 5" fails here; the size of the number is not checked.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The authority of an absolute-form target ("http://a@b/x" gives "a@b"), or
// empty text for any other form.
std::string_view target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return {};
  size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = target.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

HeadFault check_request_head(const http::request_header<>& head) {
  size_t lengths = 0;
  size_t hosts = 0;
  size_t codings = 0;
  bool only_chunked = true;
  std::string_view length;
  for (const auto& f : head) {
    std::string_view value(f.value().data(), f.value().size());
    switch (f.name()) {
      case http::field::content_length:
        ++lengths;
        length = value;
        break;
      case http::field::host:
        ++hosts;
        break;
      case http::field::transfer_encoding:
        // Field lines of one name make one list; empty items do not count.
        text::for_each_item(value, ',', [&](std::string_view coding) {
          ++codings;
          if (!text::iequals(coding, "chunked")) only_chunked = false;
          return true;
        });
        break;
      default:
        break;
    }
  }
  // Presence is asked of the head, since an empty Transfer-Encoding leaves codings at 0 and must
  // still be refused.
  const bool has_coding = head.find(http::field::transfer_encoding) != head.end();
  if (has_coding) {
    if (head.version() < 11) return HeadFault::coding_in_http10;
    if (lengths > 0) return HeadFault::coding_and_length;
    // "gzip, chunked" fails on only_chunked; "chunked, chunked" gives codings 2 and fails on the
    // count.
    if (!only_chunked || codings != 1) return HeadFault::transfer_coding;
  }
  if (lengths > 1) return HeadFault::repeated_length;
  if (lengths == 1 && !all_digits(length)) return HeadFault::bad_length;
  if (hosts > 1) return HeadFault::repeated_host;
  if (hosts == 0 && head.version() >= 11) return HeadFault::missing_host;
  std::string_view target(head.target().data(), head.target().size());
  if (target_authority(target).find('@') != std::string_view::npos) {
    return HeadFault::user_info_in_target;
  }
  return HeadFault::none;
}

std::string_view describe(HeadFault fault) {
  switch (fault) {
    case HeadFault::none:
      return "none";
    case HeadFault::transfer_coding:
      return "unsupported transfer coding";
    case HeadFault::coding_in_http10:
      return "transfer coding in HTTP/1.0";
    case HeadFault::coding_and_length:
      return "transfer coding with content length";
    case HeadFault::repeated_length:
      return "repeated content length";
    case HeadFault::bad_length:
      return "malformed content length";
    case HeadFault::missing_host:
      return "missing host";
    case HeadFault::repeated_host:
      return "repeated host";
    case HeadFault::user_info_in_target:
      return "user info in target";
  }
  return "unknown";
}

}  // namespace velmora::web
