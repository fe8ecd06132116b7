/*
 * Splits and decodes the text parts of HTTP messages, such as forms, request targets, paths and
 * header values, and escapes text for output. The functions share no state: each reads a view and
 * builds its result in new strings. Form parsing cuts the raw text at '&' and '=' first and only
 * then passes each half to percent_decode, so an escaped separator stays data. Malformed escapes
 * come back as an empty optional, which parse_urlencoded turns into false or raw text.
 */
#include "web/url.hpp"

#include "text/ascii.hpp"

namespace velmora::web {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // For "%4" the size is 2 and i + 2 is 2, so a cut-off escape is refused before s[i + 2] is
      // read.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a '+'. Output is not scanned again, so that plus stays a
      // plus and "%2541" becomes "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool parse_urlencoded(std::string_view text, Values& out, bool strict) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('&', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view pair = text.substr(i, j - i);
    // Without a further '&' this puts i one past the size and ends the loop. After a trailing '&'
    // i equals the size, and the empty pair found there breaks out.
    i = j + 1;
    if (pair.empty()) {
      if (j == text.size()) break;
      continue;
    }
    size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    auto name = percent_decode(raw_name, true);
    auto value = percent_decode(raw_value, true);
    if (!name || !value) {
      // Pairs appended before the bad one stay in `out`.
      if (strict) return false;
      // Each half falls back on its own: "a+b=%zz" yields "a b" and the raw "%zz".
      out.emplace_back(name ? *name : std::string(raw_name),
                       value ? *value : std::string(raw_value));
      continue;
    }
    out.emplace_back(std::move(*name), std::move(*value));
  }
  return true;
}

std::string origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::string(target);
  const std::string scheme = text::to_lower(target.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::string(target);
  const size_t rest = target.find_first_of("/?", scheme_end + 3);
  if (rest == std::string_view::npos) return "/";
  if (target[rest] == '?') return "/" + std::string(target.substr(rest));
  return std::string(target.substr(rest));
}

std::string clean_path(std::string_view path) {
  std::vector<std::string_view> stack;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // "/a/b/../c/" pushes a and b, drops b and pushes c, giving "/a/c/".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string out;
  for (auto seg : stack) {
    out.push_back('/');
    out.append(seg);
  }
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" and not "/a".
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") ||
                                    path.ends_with("/..") || path == "." || path == "..");
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string encode_non_ascii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // Where char is signed, a byte above 0x7f would be negative and index kHex out of range.
    auto u = static_cast<unsigned char>(c);
    // Blanks and control bytes are encoded too, but '%' is not, so existing escapes survive.
    if (u <= 0x20 || u >= 0x7f) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string media_type(std::string_view content_type) {
  return text::to_lower(text::trim_blanks(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  while (i != std::string_view::npos) {
    ++i;
    // The value may be quoted and hold ';', so scan rather than split.
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key = text::to_lower(text::trim_blanks(value.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
    std::string parsed;
    size_t next;
    if (v < value.size() && value[v] == '"') {
      size_t k = v + 1;
      while (k < value.size() && value[k] != '"') {
        if (value[k] == '\\' && k + 1 < value.size()) ++k;
        parsed.push_back(value[k]);
        ++k;
      }
      // Searching from the closing quote skips any ';' inside the quoted value.
      next = value.find(';', k);
    } else {
      next = value.find(';', v);
      parsed = std::string(text::trim_blanks(
          value.substr(v, next == std::string_view::npos ? value.npos : next - v)));
    }
    // Only the key was lowered, so `name` must be given in lower case. The first match wins.
    if (key == name) return parsed;
    i = next;
  }
  return std::nullopt;
}

}  // namespace velmora::web
