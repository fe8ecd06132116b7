#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::web {

/// The HTML error page of status 403, 404, 405, 408, 413, 500 or 503.
std::string error_page(int status);

/// The application error page shown when a request's handling failed.
std::string failure_page(std::string_view app_name, std::string_view failure,
                         std::string_view method, std::string_view url, std::string_view remote,
                         const std::vector<std::string>& stack);

/// A duration as "1.234ms", "567.8µs", "12ns" or "1.5s".
std::string format_duration(std::chrono::nanoseconds d);

/// `text` with every control byte (below 0x20, and 0x7f) written as %XX, so
/// request input cannot split a log line or forge one.
std::string log_safe(std::string_view text);

/// The access log line of one request; `pattern` null when no route matched.
std::string access_line(std::string_view client, int status, std::chrono::nanoseconds elapsed,
                        std::string_view method, std::string_view path, const std::string* pattern);

}  // namespace velmora::web
