/*
 * Drives an in-process web server over real loopback sockets and parses what comes back.
 * Connection sends raw bytes, and read() cuts one response at a time out of buf_, which keeps
 * surplus bytes for the next. ServerFixture prepares temporary directories, starts the server over
 * router_ and gathers its log lines under a mutex. start() has to come before port(), get() and
 * request(), since they use server_, which is null until then.
 */
#pragma once

// In-process server and a raw HTTP/1.1 client for the http tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/router.hpp"
#include "web/server.hpp"

namespace velmora::testing {

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values other than EOF, and a plain char above 0x7f may
    // be negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct Response {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it

  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (iequals(k, name)) return true;
    }
    return false;
  }
  // Gives the first match when a header is repeated, and an empty string when it is absent; has()
  // tells absent from empty.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (iequals(k, name)) return v;
    }
    return {};
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
    return n;
  }
};

/// One client connection speaking raw bytes.
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A receive that gets nothing for 10 seconds fails, so a silent server does not hang the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect failed";
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  /// Reads one response; `head` when it answers a HEAD (no body follows).
  Response read(bool head = false) {
    Response r;
    size_t end;
    // The buffer is searched before any receive, so a response that arrived together with the
    // previous one is found without waiting.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        // A stream that ends before a full head yields status 0 with closed set.
        r.closed = true;
        return r;
      }
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    r.status_line = head_text.substr(0, eol);
    // "HTTP/1.1 200" has 12 characters with the code at offset 9; a shorter line leaves the status
    // at 0.
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
    size_t i = eol == std::string::npos ? head_text.size() : eol + 2;
    while (i < head_text.size()) {
      size_t j = head_text.find("\r\n", i);
      if (j == std::string::npos) j = head_text.size();
      std::string line = head_text.substr(i, j - i);
      i = j + 2;
      size_t colon = line.find(':');
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    // These responses have no body even when they carry a Content-Length, so waiting for one would
    // last until the time-out.
    bool no_body = head || r.status == 304 || r.status == 204 || r.status / 100 == 1;
    if (!no_body) {
      if (r.has("Content-Length")) {
        size_t len = std::stoull(r.header("Content-Length"));
        while (buf_.size() < len) {
          if (!fill()) break;
        }
        // If the stream ended early, the body is shorter than announced, and the erase below is
        // limited to what is there.
        r.body = buf_.substr(0, len);
        buf_.erase(0, std::min(len, buf_.size()));
      } else {
        // Without a Content-Length everything up to the end of the stream is the body. Chunked
        // framing is not decoded and stays in it as received.
        while (fill()) {
        }
        r.body = std::move(buf_);
        buf_.clear();
        r.closed = true;
      }
    }
    // The header alone is not taken as proof: closed becomes true only if the server really closes
    // the connection.
    if (iequals(r.header("Connection"), "close")) r.closed = peer_closed();
    return r;
  }

  /// True once the server has closed its side (waits up to the timeout).
  bool peer_closed() {
    for (;;) {
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n == 0) return true;
      // A reset counts as closed; a time-out also returns a negative value but gives false.
      if (n < 0) return errno == ECONNRESET;
      buf_.append(c, static_cast<size_t>(n));
    }
  }

  int fd() const { return fd_; }

  Response roundtrip(std::string_view request, bool head = false) {
    send(request);
    return read(head);
  }

 private:
  bool fill() {
    char c[65536];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

/// A fresh directory under /tmp, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmora-http-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The overload with an error code reports failures without throwing, as an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

  // Creates missing parent directories, so a path such as a/b.txt works at once, and replaces an
  // existing file.
  void write(const std::filesystem::path& rel, std::string_view text) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

 private:
  std::filesystem::path path_;
};

/// A server on 127.0.0.1 without access log, whose pages and work directory
/// are `dir` and whose static files are under dir/static.
inline web::ServerSettings quiet_settings(const TempDir& dir) {
  web::ServerSettings s;
  s.address = "127.0.0.1";
  s.views_dir = dir.path();
  s.static_dir = dir.path() / "static";
  s.work_dir = dir.path();
  s.access_log = false;
  return s;
}

/// A server over the test's own route table with views/, static/ and a work
/// directory in a temporary directory; log lines are kept for inspection.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "views");
    std::filesystem::create_directories(dir_.path() / "static");
    std::filesystem::create_directories(dir_.path() / "work");
  }

  void TearDown() override {
    // Null when the test never started a server. Members are destroyed in reverse order, so log_
    // and log_mutex_ go before server_; stopping here comes while the log hook can still use both.
    if (server_) server_->stop();
  }

  web::ServerSettings settings() const {
    web::ServerSettings s;
    s.views_dir = dir_.path() / "views";
    s.static_dir = dir_.path() / "static";
    s.work_dir = dir_.path() / "work";
    s.io_threads = 2;
    s.workers = 4;
    return s;
  }

  /// Starts the server; failures of the listener fail the test.
  void start() { start(settings()); }
  void start(const web::ServerSettings& s) {
    server_ = std::make_unique<web::Server>(s, router_);
    // Installed before start(), so that lines logged during start-up are kept too. The hook copies
    // the view into a string, which can outlive the call.
    server_->set_log_hook([this](console::Level level, std::string_view line) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(level, std::string(line));
    });
    auto ec = server_->start();
    // A failed ASSERT returns from this function only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_FALSE(ec) << ec.message();
  }

  uint16_t port() const { return server_->port(); }

  // Opens a connection for this one request and closes it on return. Each line in extra_headers
  // must bring its own CRLF, because only the blank line that ends the head is added here.
  Response get(std::string_view target, std::string_view extra_headers = "") {
    Connection c(port());
    return c.roundtrip("GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
                       std::string(extra_headers) + "\r\n");
  }

  Response request(std::string_view method, std::string_view target,
                   std::string_view extra_headers = "", std::string_view body = "") {
    Connection c(port());
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
                      std::string(extra_headers);
    // A POST states its length even when the body is empty, as "Content-Length: 0"; other methods
    // do so only with a body.
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    // A HEAD answer may announce a length that no body follows, so read() has to be told.
    return c.roundtrip(req, method == "HEAD");
  }

  std::vector<std::pair<console::Level, std::string>> log_lines() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  bool logged(std::string_view text) {
    // log_lines() returns a copy, so the search runs without holding the lock.
    for (const auto& [level, line] : log_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Declared first and so destroyed last: the directory outlives the server that uses it.
  TempDir dir_;
  web::Router router_;
  std::unique_ptr<web::Server> server_;
  std::mutex log_mutex_;
  std::vector<std::pair<console::Level, std::string>> log_;
};

}  // namespace velmora::testing
