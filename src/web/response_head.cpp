#include "web/response_head.hpp"

#include <charconv>

namespace velmora::web {

// One flat buffer instead of the serializer's four buffers per field: the
// scatter list of those is what a small answer spends most of its user time
// walking.
void append_response_head(const http::response_header<>& res, std::string& out) {
  size_t need = 32 + res.reason().size();
  for (const auto& f : res) need += f.name_string().size() + f.value().size() + 4;
  out.reserve(out.size() + need);
  out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  char code[8];
  auto [end, ec] = std::to_chars(code, code + sizeof code, res.result_int());
  out.append(code, end);
  out += ' ';
  const auto reason = res.reason();
  const auto phrase = reason.empty() ? http::obsolete_reason(res.result()) : reason;
  out.append(phrase.data(), phrase.size());
  out += "\r\n";
  for (const auto& f : res) {
    out.append(f.name_string().data(), f.name_string().size());
    out += ": ";
    out.append(f.value().data(), f.value().size());
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace velmora::web
