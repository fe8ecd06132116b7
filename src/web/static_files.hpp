#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace velmora::web {

class StaticCache;

/// An empty cache of open static files with their validators and, for text
/// files, a gzip copy; bounded in entries and bytes.
std::shared_ptr<StaticCache> make_static_cache();

struct StaticDirs {
  std::filesystem::path static_dir;  // served under "/static"
  std::filesystem::path work_dir;    // favicon.ico and robots.txt first
  std::shared_ptr<StaticCache> cache = make_static_cache();
};

enum class StaticOutcome {
  not_found,
  served,
  forbidden,  // a directory without index, or no regular file
  failed,     // the file is there but cannot be opened or read: 500
};

/// Answers a GET/HEAD for a static file into `ctx.response` (and
/// `ctx.body_file`), with conditional and range handling, gzip for text
/// files when the request accepts it, and Cache-Control. not_found when the
/// path names no static file; forbidden for a directory without index;
/// failed, after a log line naming the file and the error, when the file
/// system fails (the response is then partly written and to be replaced).
/// A file's state is taken from the cache for up to a second before it is
/// checked against the file system again.
StaticOutcome serve_static(const StaticDirs& dirs, std::string_view path,
                           const http::fields& request, Context& ctx);

/// The Content-Type of a file name by its extension.
std::string_view content_type_for(std::string_view name);

/// An IMF-fixdate such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(time_t t);

/// Seconds since the epoch of an HTTP date; -1 when unreadable.
time_t parse_http_date(std::string_view s);

}  // namespace velmora::web
