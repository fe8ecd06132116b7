#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace velmora::web {

struct StaticDirs {
  std::filesystem::path static_dir;  // served under "/static"
  std::filesystem::path work_dir;    // favicon.ico and robots.txt first
};

enum class StaticOutcome { not_found, served, forbidden };

/// Answers a GET/HEAD for a static file into `ctx.response` (and
/// `ctx.body_file`), with conditional and range handling. not_found when the
/// path names no static file; forbidden for a directory without index.
StaticOutcome serve_static(const StaticDirs& dirs, std::string_view path,
                           const http::fields& request, Context& ctx);

/// The Content-Type of a file name by its extension.
std::string_view content_type_for(std::string_view name);

/// An IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(time_t t);

/// Seconds since the epoch of an HTTP date; -1 when unreadable.
time_t parse_http_date(std::string_view s);

}  // namespace velmora::web
