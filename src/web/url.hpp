#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::web {

using Values = std::vector<std::pair<std::string, std::string>>;

/// Decodes %XX escapes (and '+' as a blank when `plus_is_space`); nothing when
/// an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

/// Appends the name=value pairs of an application/x-www-form-urlencoded text
/// to `out`. Returns false on a malformed escape when `strict`; otherwise such
/// a pair is kept undecoded.
[[nodiscard]] bool parse_urlencoded(std::string_view text, Values& out, bool strict);

/// The path-and-query part of a request target: an absolute-form target
/// ("http://host/p?q") loses its scheme and authority ("/p?q"; "/" when no
/// path follows them); any other target is returned as is.
std::string origin_form(std::string_view target);

/// Resolves "." and ".." segments and repeated slashes of an absolute path;
/// the result starts with "/" and keeps a trailing slash. ".." never climbs
/// above the root.
std::string clean_path(std::string_view path);

/// Text safe inside HTML element content and attribute values.
std::string html_escape(std::string_view s);

/// Percent-encodes bytes outside printable ASCII (for a Location header).
std::string encode_non_ascii(std::string_view s);

/// The media type of a Content-Type value, lower case, parameters dropped.
std::string media_type(std::string_view content_type);

/// The value of parameter `name` of a header value such as a Content-Type or
/// a Content-Disposition (quoted values unquoted); nothing when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view name);

}  // namespace velmora::web
