#include "web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "text/ascii.hpp"
#include "web/url.hpp"

namespace velmora::web {
namespace {

// Files up to this size are read into the response so header and body leave
// in one write; larger ones are streamed from the descriptor.
constexpr uint64_t kInlineLimit = uint64_t{256} * 1024;
constexpr size_t kMaxRanges = 32;

struct Range {
  uint64_t first;
  uint64_t last;  // inclusive
};

using text::iequals;
using text::trim_blanks;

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
  header = trim_blanks(header);
  if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return std::nullopt;
  header.remove_prefix(6);
  std::vector<Range> out;
  size_t count = 0;
  const bool understood = text::for_each_item(header, ',', [&](std::string_view range) {
    if (++count > kMaxRanges) return false;
    size_t dash = range.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view a = trim_blanks(range.substr(0, dash));
    std::string_view b = trim_blanks(range.substr(dash + 1));
    if (a.empty()) {
      auto n = parse_u64(b);
      if (!n) return false;
      if (*n == 0 || size == 0) return true;
      uint64_t len = std::min(*n, size);
      out.push_back({size - len, size - 1});
      return true;
    }
    auto first = parse_u64(a);
    if (!first) return false;
    uint64_t last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
      auto l = parse_u64(b);
      if (!l || *l < *first) return false;
      last = std::min(*l, last);
    }
    if (*first < size) out.push_back({*first, last});
    return true;
  });
  if (!understood || count == 0) return std::nullopt;
  // Overlapping ranges that ask for more than the file would make the
  // multipart answer (held in memory) many times its size: send it whole.
  uint64_t total = 0;
  for (const Range& r : out) total += r.last - r.first + 1;
  if (out.size() > 1 && total > size) return std::nullopt;
  return out;
}

// Entity tags compared by their opaque text; `weak` ignores the W/ prefix.
bool etag_listed(std::string_view list, std::string_view etag, bool weak) {
  if (trim_blanks(list) == "*") return true;
  auto strip = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
  return !text::for_each_item(list, ',', [&](std::string_view t) {
    return !(weak ? strip(t) == strip(etag) : (!t.starts_with("W/") && t == etag));
  });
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
  std::string text(trim_blanks(s));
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
  // Only a request that itself ends in "/" asks for a directory's index;
  // cleaning would also turn "/sub/." into "/sub/".
  const bool wants_index = path.ends_with('/');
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
    if (!wants_index) return StaticOutcome::forbidden;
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
    std::string_view if_range = trim_blanks(field(request, http::field::if_range));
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
