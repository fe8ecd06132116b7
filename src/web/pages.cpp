/*
 * Builds the HTML error pages and the coloured access log line as strings. error_page fills a
 * fixed layout from the kErrors table, failure_page lays out the details of one failed request
 * with the stack lines it is given, and access_line combines the cleaned request values, colour
 * codes and the text from format_duration. The functions share only constants, so they can be
 * called in any order.
 */
#include "web/pages.hpp"

#include <cstdio>

#include "text/escape.hpp"
#include "web/url.hpp"

namespace velmora::web {
namespace {

struct ErrorText {
  int status;
  std::string_view reason;
  std::string_view opening;
  std::string_view explanation;
};

// error_page picks the 500 entry by its index, 4, so an entry put above it would change the
// fallback. These texts reach the page unescaped and must be valid HTML as written.
constexpr ErrorText kErrors[] = {
    {403, "Forbidden", "The page you have requested is forbidden.",
     "You are not allowed to see what lies at this address."},
    {404, "Not Found", "The page you have requested has flown the coop.",
     "Perhaps you followed a stale link or mistyped the address."},
    {405, "Method Not Allowed", "The method you have requested Not Allowed.",
     "This address does not answer that kind of request."},
    {413, "Request Entity Too Large", "The page you have requested is unavailable.",
     "The data you sent is larger than this service accepts."},
    {500, "Internal Server Error", "The page you have requested is down right now.",
     "Something went wrong on our side; please try again later."},
    {503, "Service Unavailable", "The page you have requested is unavailable right now.",
     "A service it depends on is not answering; please try again in a moment."},
    {408, "Request Timeout", "The page you have requested was asked for too slowly.",
     "The request did not arrive in time; please send it again."},
};

constexpr std::string_view kStyle =
    "<style>body{font-family:sans-serif;margin:3em auto;max-width:40em;color:#333}"
    "h1{font-size:1.6em}pre{background:#f4f4f4;padding:1em;overflow:auto}"
    "td{padding:.2em 1em .2em 0}</style>";

// These ANSI sequences colour the text after them until access_line writes its reset. A status
// below 200 gets the same colour as 2xx.
std::string_view status_colour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  if (status >= 500) return "\x1b[97;41m";
  return "\x1b[97;42m";
}

std::string_view method_colour(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

// The fraction of `v` / `unit`, written without trailing zeros.
std::string with_fraction(int64_t v, int64_t unit, int digits) {
  std::string out = std::to_string(v / unit);
  int64_t frac = v % unit;
  if (frac != 0) {
    char buf[16];
    // Zero padding keeps the place value: 1050 over 1000 has the fraction 50, written "050" and
    // trimmed to "05", giving "1.05". So digits must equal the number of zeros in unit.
    std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string error_page(int status) {
  // A status missing from the table, such as 418, gets the whole 500 page.
  const ErrorText* e = &kErrors[4];
  for (const auto& t : kErrors) {
    if (t.status == status) e = &t;
  }
  std::string reason(e->reason);
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + reason +
                     "</title>\n" + std::string(kStyle) + "\n</head>\n<body>\n<h1>" + reason +
                     "</h1>\n<p>" + std::string(e->opening) + " " + std::string(e->explanation) +
                     "</p>\n<p><a href=\"/\">Back to the home page</a></p>\n</body>\n</html>\n";
  return page;
}

std::string failure_page(std::string_view app_name, std::string_view failure,
                         std::string_view method, std::string_view url, std::string_view remote,
                         const std::vector<std::string>& stack) {
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     html_escape(app_name) + "</title>\n" + std::string(kStyle) +
                     "\n</head>\n<body>\n<h1>" + html_escape(app_name) + ":" +
                     html_escape(failure) + "</h1>\n<table>\n";
  auto row = [&](std::string_view label, std::string_view value) {
    page += "<tr><td>" + std::string(label) + "</td><td>" + html_escape(value) + "</td></tr>\n";
  };
  row("Request Method: ", method);
  row("Request URL: ", url);
  row("RemoteAddr: ", remote);
  page += "</table>\n<h2>Stack</h2>\n<pre>\n";
  for (const auto& line : stack) page += html_escape(line) + "\n";
  page += "</pre>\n<p><a href=\"/\">Back to the home page</a></p>\n</body>\n</html>\n";
  return page;
}

// Picks the largest unit that leaves at least 1 and drops only trailing zeros: 1500000 ns becomes
// "1.5ms". Seconds are the top unit, so a minute shows as "60s".
std::string format_duration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 0) ns = 0;
  if (ns < 1000) return std::to_string(ns) + "ns";
  // The two bytes are the micro sign in UTF-8; snprintf widths count bytes, so in access_line this
  // column comes out one character narrower.
  if (ns < 1000000) return with_fraction(ns, 1000, 3) + "\xc2\xb5s";
  if (ns < 1000000000) return with_fraction(ns, 1000000, 6) + "ms";
  return with_fraction(ns, 1000000000, 9) + "s";
}

std::string log_safe(std::string_view text) { return text::escape_controls(text); }

std::string access_line(std::string_view client, int status, std::chrono::nanoseconds elapsed,
                        std::string_view method, std::string_view path,
                        const std::string* pattern) {
  // These values come from outside, so their control characters are escaped before they meet the
  // colour codes.
  std::string c = log_safe(client), m = log_safe(method), p = log_safe(path),
              e = format_duration(elapsed);
  std::string sc(status_colour(status)), mc(method_colour(method));
  const char* reset = "\x1b[0m";
  // This call only measures. The second must have the same format and arguments, or the line would
  // be cut or padded with zero bytes.
  int n = std::snprintf(nullptr, 0, "|%15s|%s %3d %s|%13s|%8s|%s %-7s %s %-3s", c.c_str(),
                        sc.c_str(), status, reset, e.c_str(), pattern ? "match" : "nomatch",
                        mc.c_str(), m.c_str(), reset, p.c_str());
  std::string out(static_cast<size_t>(n), '\0');
  // The extra byte is for snprintf's terminator, which lands on the string's own.
  std::snprintf(out.data(), out.size() + 1, "|%15s|%s %3d %s|%13s|%8s|%s %-7s %s %-3s", c.c_str(),
                sc.c_str(), status, reset, e.c_str(), pattern ? "match" : "nomatch", mc.c_str(),
                m.c_str(), reset, p.c_str());
  // A null pattern means no route matched, shown as "nomatch" above with no route at the end.
  if (pattern) out += "   r:" + *pattern;
  return out;
}

}  // namespace velmora::web
