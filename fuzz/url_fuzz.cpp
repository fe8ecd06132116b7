// URL decoding, form parsing and the header helpers of the web layer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "web/url.hpp"

using namespace velmora::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  for (bool plus : {false, true}) {
    if (auto decoded = percent_decode(s, plus)) FUZZ_CHECK(decoded->size() <= s.size());
  }
  Values strict, lax;
  const bool ok = parse_urlencoded(s, strict, true);
  FUZZ_CHECK(parse_urlencoded(s, lax, false));
  if (ok) FUZZ_CHECK(strict == lax);

  const std::string target = origin_form(s);
  FUZZ_CHECK(target.size() <= s.size() + 1);

  // A cleaned path is absolute, has no empty, "." or ".." segments, and
  // cleaning it again changes nothing.
  const std::string path = clean_path(s);
  FUZZ_CHECK(path.starts_with('/'));
  FUZZ_CHECK(path.find("//") == std::string::npos);
  FUZZ_CHECK(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos);
  FUZZ_CHECK(clean_path(path) == path);

  const std::string html = html_escape(s);
  FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos);
  const std::string location = encode_non_ascii(s);
  for (unsigned char c : location) FUZZ_CHECK(c > 0x20 && c < 0x7f);

  (void)media_type(s);
  (void)header_param(s, "boundary");
  (void)header_param(s, "filename");
  return 0;
}
