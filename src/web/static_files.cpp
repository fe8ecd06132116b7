#include "web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "console/console.hpp"
#include "text/ascii.hpp"
#include "text/integer.hpp"
#include "web/compression.hpp"
#include "web/pages.hpp"
#include "web/url.hpp"

namespace velmora::web {
namespace {

// Files up to this size are read into the response so header and body leave
// in one write; larger ones are streamed from the descriptor.
constexpr uint64_t kInlineLimit = uint64_t{256} * 1024;
constexpr size_t kMaxRanges = 32;
// Text files up to this size get a gzip copy, made once per file version;
// the copy always fits a cache shard, so it is never made twice in a row.
constexpr uint64_t kGzipLimit = uint64_t{2} * 1024 * 1024;
// How long a cached file is trusted before it is stat()ed again; an edited
// file shows after at most this long.
constexpr auto kRevalidateAfter = std::chrono::seconds(1);
constexpr size_t kCacheEntries = 1024;
constexpr size_t kCacheBytes = size_t{64} * 1024 * 1024;
constexpr size_t kCacheShards = 16;
static_assert(kGzipLimit + kInlineLimit < kCacheBytes / kCacheShards);
constexpr std::string_view kLongLived = "public, max-age=31536000";
// Everything but the vendored libraries changes with a deployment.
constexpr std::string_view kRevalidate = "no-cache";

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

// Digits only: a sign is no part of a byte position.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  auto v = text::parse_int64(s, false);
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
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

// The errno of a failed read; ENODATA when the file ends before `length`
// (it shrank since it was described).
int read_at(int fd, uint64_t offset, uint64_t length, std::string& out) {
  size_t base = out.size();
  out.resize(base + length);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pread(fd, out.data() + base + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENODATA;
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

// A file that is there but cannot be used is the host's fault, not the
// client's: one line, then the 500 page.
StaticOutcome failure(std::string_view file, std::string_view step, int err) {
  console::log(console::Level::error, "static file " + log_safe(file) + ": " + std::string(step) +
                                          ": " + std::system_category().message(err));
  return StaticOutcome::failed;
}

// Errors of a lookup that mean "no such file" rather than a broken one.
bool absent(int err) { return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG; }

std::string random_boundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

using Clock = std::chrono::steady_clock;

// One served file as it was when it was opened. Immutable once cached.
// Larger files keep no descriptor: entries are per spelling of a path, and
// descriptors must not be what a client can make the cache hoard.
struct StaticEntry {
  std::string file;  // file system path
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  timespec mtime{};
  std::string etag;
  std::string gzip_etag;
  std::string last_modified;
  std::string_view type;
  std::string_view cache_control;
  bool compressible = false;
  bool inline_body = false;  // `body` holds the whole file
  std::string body;
  std::string gzip;  // empty: no compressed copy

  size_t cost() const { return sizeof *this + file.size() + body.size() + gzip.size() + 128; }

  bool same_file(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && static_cast<uint64_t>(st.st_size) == size &&
           st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec;
  }
};

using EntryPtr = std::shared_ptr<const StaticEntry>;

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Keyed by the request path as it came, so a hit costs no cleaning, no
// allocation and no system call; spellings of one file are entries of their
// own, bounded like any other.
class StaticCache {
 public:
  struct Found {
    EntryPtr entry;
    bool stale = false;  // to be checked against the file system
  };

  Found find(std::string_view key, Clock::time_point now) {
    Shard& sh = shard(key);
    std::lock_guard lock(sh.mutex);
    auto it = sh.map.find(key);
    if (it == sh.map.end()) return {};
    it->second.used = now;
    return {it->second.entry, now - it->second.checked > kRevalidateAfter};
  }

  void confirm(std::string_view key, const EntryPtr& entry, Clock::time_point now) {
    Shard& sh = shard(key);
    std::lock_guard lock(sh.mutex);
    auto it = sh.map.find(key);
    if (it != sh.map.end() && it->second.entry == entry) it->second.checked = now;
  }

  void drop(std::string_view key) {
    Shard& sh = shard(key);
    std::lock_guard lock(sh.mutex);
    auto it = sh.map.find(key);
    if (it == sh.map.end()) return;
    sh.bytes -= it->second.entry->cost() + key.size();
    sh.map.erase(it);
  }

  void put(std::string_view key, EntryPtr entry, Clock::time_point now) {
    const size_t cost = entry->cost() + key.size();
    if (cost > kShardBytes) return;
    Shard& sh = shard(key);
    std::lock_guard lock(sh.mutex);
    auto it = sh.map.find(key);
    if (it != sh.map.end()) {
      sh.bytes -= it->second.entry->cost() + key.size();
      sh.map.erase(it);
    }
    // Least recently used first; the scan runs only when a shard is full.
    while (!sh.map.empty() && (sh.map.size() >= kShardEntries || sh.bytes + cost > kShardBytes)) {
      auto oldest = sh.map.begin();
      for (auto i = sh.map.begin(); i != sh.map.end(); ++i) {
        if (i->second.used < oldest->second.used) oldest = i;
      }
      sh.bytes -= oldest->second.entry->cost() + oldest->first.size();
      sh.map.erase(oldest);
    }
    sh.bytes += cost;
    sh.map.emplace(std::string(key), Slot{std::move(entry), now, now});
  }

 private:
  static constexpr size_t kShardEntries = kCacheEntries / kCacheShards;
  static constexpr size_t kShardBytes = kCacheBytes / kCacheShards;

  struct Slot {
    EntryPtr entry;
    Clock::time_point checked;
    Clock::time_point used;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::string, Slot, Hash, std::equal_to<>> map;
    size_t bytes = 0;
  };

  Shard& shard(std::string_view key) { return shards_[Hash{}(key) % kCacheShards]; }

  std::array<Shard, kCacheShards> shards_;
};

std::shared_ptr<StaticCache> make_static_cache() { return std::make_shared<StaticCache>(); }

namespace {

// The file a request path names, opened and described; not_found, forbidden
// or failed otherwise. A file too large to hold leaves its descriptor in
// `large` for the answer.
StaticOutcome open_entry(const StaticDirs& dirs, std::string_view raw_path, EntryPtr& out,
                         FileRegion& large) {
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
    if (const int err = errno; !absent(err)) return failure(c.native(), "stat", err);
  }
  if (!found) return StaticOutcome::not_found;
  if (S_ISDIR(st.st_mode)) {
    if (!wants_index) return StaticOutcome::forbidden;
    file += "/index.html";
    if (::stat(file.c_str(), &st) != 0) {
      return absent(errno) ? StaticOutcome::forbidden : failure(file, "stat", errno);
    }
    if (!S_ISREG(st.st_mode)) return StaticOutcome::forbidden;
  } else if (!S_ISREG(st.st_mode)) {
    return StaticOutcome::forbidden;
  }

  FileRegion fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC), 0, 0);
  if (!fd.open()) return errno == ENOENT ? StaticOutcome::not_found : failure(file, "open", errno);
  if (::fstat(fd.fd(), &st) != 0) return failure(file, "fstat", errno);
  if (!S_ISREG(st.st_mode)) return StaticOutcome::forbidden;
  auto e = std::make_shared<StaticEntry>();
  e->file = std::move(file);
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->size = static_cast<uint64_t>(st.st_size);
  e->mtime = st.st_mtim;
  // Seconds and size in hexadecimal, and the compressed copy under the weak
  // form of the same tag: what nginx sends for a file it serves and
  // compresses, so a deployment that lets nginx serve /static/ keeps every
  // validator a browser already holds.
  char etag_buf[64];
  std::snprintf(etag_buf, sizeof etag_buf, "\"%llx-%llx\"",
                static_cast<unsigned long long>(e->mtime.tv_sec),
                static_cast<unsigned long long>(e->size));
  e->etag = etag_buf;
  e->gzip_etag = "W/" + e->etag;
  e->last_modified = http_date(e->mtime.tv_sec);
  e->type = content_type_for(e->file);
  e->cache_control = path.starts_with("/static/vendor/") ? kLongLived : kRevalidate;
  e->compressible = compressible(e->type);

  const bool gzip_worthy = e->compressible && e->size >= kCompressMin && e->size <= kGzipLimit;
  if (e->size <= kInlineLimit || gzip_worthy) {
    std::string content;
    if (int err = read_at(fd.fd(), 0, e->size, content)) return failure(e->file, "read", err);
    if (gzip_worthy) {
      std::string packed;
      // Without a copy the file is still served, in identity coding.
      if (auto ec = gzip(content, kAnswerLevel, packed)) {
        console::log(console::Level::error, "gzip: " + log_safe(e->file) + ": " + ec.message());
      } else if (packed.size() < content.size()) {
        e->gzip = std::move(packed);
      }
    }
    if (e->size <= kInlineLimit) {
      e->body = std::move(content);
      e->inline_body = true;
    }
  }
  if (!e->inline_body) large = std::move(fd);
  out = std::move(e);
  return StaticOutcome::served;
}

// The entry's file opened for one answer; closed when it is no longer the
// file the entry describes (its length and tags would be wrong).
FileRegion open_same(const StaticEntry& e) {
  FileRegion fd(::open(e.file.c_str(), O_RDONLY | O_CLOEXEC), 0, 0);
  struct stat st {};
  if (fd.open() && (::fstat(fd.fd(), &st) != 0 || !e.same_file(st))) fd.reset();
  return fd;
}

// The errno of a failed read, as read_at.
int append_range(const StaticEntry& e, int fd, uint64_t offset, uint64_t length, std::string& out) {
  if (e.inline_body) {
    out.append(e.body, offset, length);
    return 0;
  }
  return read_at(fd, offset, length, out);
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
  const auto now = Clock::now();
  StaticCache& cache = *dirs.cache;
  auto [entry, stale] = cache.find(raw_path, now);
  if (entry && stale) {
    struct stat st {};
    if (::stat(entry->file.c_str(), &st) == 0 && entry->same_file(st)) {
      cache.confirm(raw_path, entry, now);
    } else {
      cache.drop(raw_path);
      entry.reset();
    }
  }
  FileRegion owned;
  if (entry && !entry->inline_body) {
    owned = open_same(*entry);
    if (!owned.open()) {
      cache.drop(raw_path);
      entry.reset();
    }
  }
  if (!entry) {
    const StaticOutcome outcome = open_entry(dirs, raw_path, entry, owned);
    if (outcome != StaticOutcome::served) return outcome;
    cache.put(raw_path, entry, now);
  }
  const StaticEntry& e = *entry;
  const uint64_t size = e.size;
  const time_t mtime = e.mtime.tv_sec;

  // Ranges are of the identity bytes; everything else may go compressed.
  std::string_view range_header = field(request, http::field::range);
  const bool use_gzip = !e.gzip.empty() && negotiate_encoding(request) == Coding::gzip;
  const std::string& etag = use_gzip ? e.gzip_etag : e.etag;

  auto& res = ctx.response;
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::last_modified, e.last_modified);
  res.set(http::field::etag, etag);
  res.set(http::field::cache_control, e.cache_control);
  if (!e.gzip.empty()) add_vary_accept_encoding(res);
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
  if (!range_header.empty()) {
    std::string_view if_range = trim_blanks(field(request, http::field::if_range));
    bool current =
        if_range.empty() ||
        (if_range.starts_with('"') ? if_range == e.etag : parse_http_date(if_range) == mtime);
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
  if (ranges) {
    // A partial answer is always of the identity bytes, under their tag.
    res.set(http::field::etag, e.etag);
  }
  auto content_range = [size](const Range& r) {
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
           std::to_string(size);
  };
  if (ranges && ranges->size() == 1) {
    const Range& r = ranges->front();
    uint64_t len = r.last - r.first + 1;
    res.result(http::status::partial_content);
    res.set(http::field::content_type, e.type);
    res.set(http::field::content_range, content_range(r));
    if (len <= kInlineLimit) {
      if (int err = append_range(e, owned.fd(), r.first, len, res.body())) {
        return failure(e.file, "read", err);
      }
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
      body += "--" + boundary + "\r\nContent-Type: " + std::string(e.type) +
              "\r\nContent-Range: " + content_range(r) + "\r\n\r\n";
      if (int err = append_range(e, owned.fd(), r.first, r.last - r.first + 1, body)) {
        return failure(e.file, "read", err);
      }
      body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    res.result(http::status::partial_content);
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    res.content_length(body.size());
    return StaticOutcome::served;
  }

  res.result(http::status::ok);
  res.set(http::field::content_type, e.type);
  // The cached bytes are sent as they are: the entry outlives the answer.
  if (use_gzip) {
    res.set(http::field::content_encoding, "gzip");
    ctx.shared_body = std::shared_ptr<const std::string>(entry, &e.gzip);
    res.content_length(e.gzip.size());
  } else if (e.inline_body) {
    ctx.shared_body = std::shared_ptr<const std::string>(entry, &e.body);
    res.content_length(size);
  } else {
    ctx.body_file = FileRegion(owned.release(), 0, size);
    res.content_length(size);
  }
  return StaticOutcome::served;
}

}  // namespace velmora::web
