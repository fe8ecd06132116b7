#include "web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "web/url.hpp"

namespace velmora::web {
namespace {

// Files up to this size are read into the response so header and body leave
// in one write; larger ones are streamed from the descriptor.
constexpr uint64_t kInlineLimit = 256 * 1024;
constexpr size_t kMaxRanges = 32;

struct Range {
  uint64_t first;
  uint64_t last;  // inclusive
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view field(const http::fields& f, http::field name) {
  auto it = f.find(name);
  if (it == f.end()) return {};
  return {it->value().data(), it->value().size()};
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Nothing when the header is not a byte-range set we understand; an empty
// list when none of its ranges can be satisfied.
std::optional<std::vector<Range>> parse_ranges(std::string_view header, uint64_t size) {
  header = trim(header);
  if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::vector<Range> out;
  size_t count = 0;
  size_t i = 0;
  while (i <= header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string_view::npos) j = header.size();
    std::string_view spec = trim(header.substr(i, j - i));
    i = j + 1;
    if (spec.empty()) continue;
    if (++count > kMaxRanges) return std::nullopt;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(spec.substr(0, dash));
    std::string_view b = trim(spec.substr(dash + 1));
    if (a.empty()) {
      auto n = parse_u64(b);
      if (!n) return std::nullopt;
      if (*n == 0 || size == 0) continue;
      uint64_t len = std::min(*n, size);
      out.push_back({size - len, size - 1});
      continue;
    }
    auto first = parse_u64(a);
    if (!first) return std::nullopt;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = parse_u64(b);
      if (!l || *l < *first) return std::nullopt;
      last = std::min(*l, last);
    }
    if (*first >= size) continue;
    out.push_back({*first, last});
  }
  if (count == 0) return std::nullopt;
  return out;
}

// Entity tags compared by their opaque text; `weak` ignores the W/ prefix.
bool etag_listed(std::string_view list, std::string_view etag, bool weak) {
  list = trim(list);
  if (list == "*") return true;
  auto strip = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view t = trim(list.substr(i, j - i));
    i = j + 1;
    if (t.empty()) continue;
    if (weak ? strip(t) == strip(etag) : (!t.starts_with("W/") && t == etag)) return true;
  }
  return false;
}

bool read_at(int fd, uint64_t offset, uint64_t length, std::string& out) {
  size_t base = out.size();
  out.resize(base + length);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pread(fd, out.data() + base + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

std::string random_boundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

std::string_view content_type_for(std::string_view name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = name.substr(dot);
  for (const auto& e : kTypes) {
    if (iequals(e.ext, ext)) return e.type;
  }
  return "application/octet-stream";
}

std::string http_date(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

time_t parse_http_date(std::string_view s) {
  std::string text(trim(s));
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), fmt, &tm);
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return -1;
}

StaticOutcome serve_static(const StaticDirs& dirs, std::string_view raw_path,
                           const http::fields& request, Context& ctx) {
  std::string path(raw_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.find('\0') != std::string::npos) return StaticOutcome::not_found;
  // Cleaning the absolute path first means ".." (however it was spelled
  // before decoding) can never leave the directory joined below. Symbolic
  // links inside the static directory are followed: that directory is
  // deployment data under the operator's control.
  path = clean_path(path);

  std::vector<std::filesystem::path> candidates;
  if (path == "/favicon.ico" || path == "/robots.txt") {
    candidates.push_back(dirs.work_dir / path.substr(1));
    candidates.push_back(dirs.static_dir / path.substr(1));
  } else if (path == "/static" || path.starts_with("/static/")) {
    std::string rel = path.substr(7);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    candidates.push_back(rel.empty() ? dirs.static_dir : dirs.static_dir / rel);
  } else {
    return StaticOutcome::not_found;
  }

  std::string file;
  struct stat st {};
  bool found = false;
  for (const auto& c : candidates) {
    if (::stat(c.c_str(), &st) == 0) {
      file = c.string();
      found = true;
      break;
    }
  }
  if (!found) return StaticOutcome::not_found;
  if (S_ISDIR(st.st_mode)) {
    if (!path.ends_with('/')) return StaticOutcome::forbidden;
    file += "/index.html";
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return StaticOutcome::forbidden;
  } else if (!S_ISREG(st.st_mode)) {
    return StaticOutcome::forbidden;
  }

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? StaticOutcome::not_found : StaticOutcome::forbidden;
  FileRegion owned(fd, 0, 0);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return StaticOutcome::forbidden;

  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const time_t mtime = st.st_mtim.tv_sec;
  char etag_buf[64];
  std::snprintf(etag_buf, sizeof etag_buf, "\"%llx-%lx-%llx\"",
                static_cast<unsigned long long>(mtime), static_cast<long>(st.st_mtim.tv_nsec),
                static_cast<unsigned long long>(size));
  const std::string etag = etag_buf;
  const std::string_view type = content_type_for(file);

  auto& res = ctx.response;
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::last_modified, http_date(mtime));
  res.set(http::field::etag, etag);
  ctx.written = true;
  ctx.status_set = true;

  // Preconditions in the order of RFC 9110 section 13.2.2.
  std::string_view if_match = field(request, http::field::if_match);
  std::string_view if_unmodified = field(request, http::field::if_unmodified_since);
  bool precondition_failed = false;
  if (!if_match.empty()) {
    precondition_failed = !etag_listed(if_match, etag, false);
  } else if (!if_unmodified.empty()) {
    time_t t = parse_http_date(if_unmodified);
    precondition_failed = t >= 0 && mtime > t;
  }
  if (precondition_failed) {
    res.result(http::status::precondition_failed);
    res.content_length(0);
    return StaticOutcome::served;
  }
  std::string_view if_none = field(request, http::field::if_none_match);
  std::string_view if_modified = field(request, http::field::if_modified_since);
  bool not_modified = false;
  if (!if_none.empty()) {
    not_modified = etag_listed(if_none, etag, true);
  } else if (!if_modified.empty()) {
    time_t t = parse_http_date(if_modified);
    not_modified = t >= 0 && mtime <= t;
  }
  if (not_modified) {
    res.result(http::status::not_modified);
    res.erase(http::field::content_length);
    return StaticOutcome::served;
  }

  std::optional<std::vector<Range>> ranges;
  std::string_view range_header = field(request, http::field::range);
  if (!range_header.empty()) {
    std::string_view if_range = trim(field(request, http::field::if_range));
    bool current =
        if_range.empty() ||
        (if_range.starts_with('"') ? if_range == etag : parse_http_date(if_range) == mtime);
    if (current) ranges = parse_ranges(range_header, size);
  }

  if (ranges && ranges->empty()) {
    res.result(http::status::range_not_satisfiable);
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "invalid range: failed to overlap\n";
    res.content_length(res.body().size());
    return StaticOutcome::served;
  }
  auto content_range = [size](const Range& r) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
           std::to_string(size);
  };
  if (ranges && ranges->size() == 1) {
    const Range& r = ranges->front();
    uint64_t len = r.last - r.first + 1;
    res.result(http::status::partial_content);
    res.set(http::field::content_type, type);
    res.set(http::field::content_range, content_range(r));
    if (len <= kInlineLimit) {
      if (!read_at(fd, r.first, len, res.body())) return StaticOutcome::forbidden;
    } else {
      ctx.body_file = FileRegion(owned.release(), r.first, len);
    }
    res.content_length(len);
    return StaticOutcome::served;
  }
  if (ranges) {
    const std::string boundary = random_boundary();
    std::string& body = res.body();
    for (const Range& r : *ranges) {
      body += "--" + boundary + "\r\nContent-Type: " + std::string(type) +
              "\r\nContent-Range: " + content_range(r) + "\r\n\r\n";
      if (!read_at(fd, r.first, r.last - r.first + 1, body)) return StaticOutcome::forbidden;
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.content_length(body.size());
    return StaticOutcome::served;
  }

  res.result(http::status::ok);
  res.set(http::field::content_type, type);
  if (size <= kInlineLimit) {
    if (!read_at(fd, 0, size, res.body())) return StaticOutcome::forbidden;
  } else {
    ctx.body_file = FileRegion(owned.release(), 0, size);
  }
  res.content_length(size);
  return StaticOutcome::served;
}

}  // namespace velmora::web
